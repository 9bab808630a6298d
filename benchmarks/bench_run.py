"""Times QuantumCircuit.run and statevector on a random circuit (every gate kind, random qubits
and angles): a fresh state, the replay of every gate, then sampling or the array copy.

Run: python benchmarks/bench_run.py [--qubits N] [--gates G] [--shots S] [--repeats R]"""
import argparse
import random
import statistics
import time

from random_circuit import apply, random_gates
from simulator_statevector import QuantumCircuit


def random_circuit(n, gates, rng):
    """The benchmark circuit of random_circuit.random_gates, recorded on a QuantumCircuit."""
    return apply(QuantumCircuit(n), random_gates(n, gates, rng))


def median_ms(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--gates", type=int, default=200)
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    qc = random_circuit(args.qubits, args.gates, random.Random(1))
    qc.run(args.shots, seed=1)  # warm-up
    run = median_ms(lambda: qc.run(args.shots, seed=1), args.repeats)
    empty = median_ms(lambda: QuantumCircuit(args.qubits).run(args.shots, seed=1), args.repeats)
    vector = median_ms(qc.statevector, args.repeats)
    print(f"{args.qubits} qubits, {args.gates} random gates, median of {args.repeats} runs")
    print(f"  run({args.shots}, seed=1)      {run:8.1f} ms  ({(run - empty) / args.gates * 1e3:.0f} us per gate)")
    print(f"  empty circuit run         {empty:8.1f} ms  (fresh state and sampling only)")
    print(f"  statevector()             {vector:8.1f} ms")


if __name__ == "__main__":
    main()
