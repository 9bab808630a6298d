"""Times measure_counts on a uniform superposition (h on every qubit), where every outcome is as
likely as any other and most draws land on a different index.

Run: python benchmarks/bench_measure.py [--qubits N] [--shots S] [--repeats R]"""
import argparse
import statistics
import time

from simulator_statevector import StateVecPy


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--shots", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    sv = StateVecPy(args.qubits, seed=0)
    for q in range(args.qubits):
        sv.h(q)

    def timed(shots):
        start = time.perf_counter()
        counts = sv.measure_counts(shots, seed=1)
        return time.perf_counter() - start, counts

    timed(args.shots)  # warm-up
    runs = [timed(args.shots) for _ in range(args.repeats)]
    empty = statistics.median(timed(0)[0] for _ in range(args.repeats))
    seconds = statistics.median(t for t, _ in runs)
    counts = runs[0][1]
    print(f"{args.qubits} qubits, {args.shots} shots, seed 1, median of {args.repeats} runs")
    print(f"  measure_counts       {seconds * 1e3:8.1f} ms  ({seconds / args.shots * 1e9:.0f} ns per shot)")
    print(f"  with 0 shots         {empty * 1e3:8.1f} ms  (weights and cumulative sums only)")
    print(f"  distinct outcomes    {len(counts):8d}")


if __name__ == "__main__":
    main()
