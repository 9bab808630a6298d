"""Times measure_counts on a superposition made by h on some qubits (by default every qubit, where
every outcome is as likely as any other and most draws land on a different index), and reports
how much the sampling raised the peak memory of the process above that of the state.

Run: python benchmarks/bench_measure.py [--qubits N] [--shots S] [--repeats R] [--spread K]"""
import argparse
import resource
import statistics
import time

from simulator_statevector import StateVecPy


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux reports KiB


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--shots", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--spread", type=int, default=None,
                        help="h on this many qubits, evenly spaced from qubit 0 to the top (default: all)")
    args = parser.parse_args()
    n = args.qubits
    spread = n if args.spread is None else args.spread

    sv = StateVecPy(n, seed=0)
    targets = sorted({round(i * (n - 1) / max(spread - 1, 1)) for i in range(spread)})
    for q in targets:
        sv.h(q)
    if not targets:
        sv.x(n - 1)  # still touch every page, so the state is resident as in real use
        sv.x(n - 1)
    state_peak = peak_mib()

    def timed(shots):
        start = time.perf_counter()
        counts = sv.measure_counts(shots, seed=1)
        return time.perf_counter() - start, len(counts)

    _, distinct = timed(args.shots)  # warm-up; the peak includes its result dictionary
    sampling_peak = peak_mib()
    seconds = statistics.median(timed(args.shots)[0] for _ in range(args.repeats))
    empty = statistics.median(timed(0)[0] for _ in range(args.repeats))
    print(f"{n} qubits, h on {len(targets)} of them, {args.shots} shots, seed 1, median of {args.repeats} runs")
    print(f"  measure_counts       {seconds * 1e3:8.1f} ms  ({seconds / max(args.shots, 1) * 1e9:.0f} ns per shot)")
    print(f"  with 0 shots         {empty * 1e3:8.1f} ms  (weights and cumulative sums only)")
    print(f"  distinct outcomes    {distinct:8d}")
    print(f"  peak RSS             {sampling_peak:8.0f} MiB  (state ready: {state_peak:.0f} MiB, "
          f"one measure_counts added {sampling_peak - state_peak:.0f} MiB)")


if __name__ == "__main__":
    main()
