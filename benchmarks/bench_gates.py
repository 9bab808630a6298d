"""Times a few gates on a 24-qubit state (256 MiB) next to one plain read-and-write pass over an
array of the same size, so the gate figures read as multiples of a memory-bound sweep.

Run: python benchmarks/bench_gates.py [--qubits N] [--repeats R]"""
import argparse
import statistics
import time

import numpy as np

from simulator_statevector import StateVecPy


def median_seconds(cases, repeats):
    """Median time of each call. The calls take turns within every round, so a slow spell of a
    shared machine weighs on all of them alike rather than on whichever ran during it."""
    times = {name: [] for name, _ in cases}
    for _ in range(repeats):
        for name, call in cases:
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=24)
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    n = args.qubits

    sv = StateVecPy(n, seed=0)
    sv.h(0)  # touch the whole array before timing
    array = np.ones(2**n, dtype=np.complex128)

    def sweep():
        array.__imul__(1.0)  # one read and one write of every element, in place

    cases = [
        ("numpy a *= 1.0", sweep),
        ("h(0)", lambda: sv.h(0)),
        (f"h({n - 1})", lambda: sv.h(n - 1)),
        (f"cx(0, {n - 1})", lambda: sv.cx(0, n - 1)),
        ("rz(5, 0.3)", lambda: sv.rz(5, 0.3)),
        (f"ccx(0, 1, {n - 1})", lambda: sv.ccx(0, 1, n - 1)),
    ]
    for _, call in cases:
        call()  # warm-up: every page touched, every code path loaded
    medians = median_seconds(cases, args.repeats)
    base = medians[cases[0][0]]
    print(f"{n} qubits, {16 * 2**n / 2**20:.0f} MiB, median of {args.repeats} rounds")
    for name, _ in cases:
        print(f"  {name:<20} {medians[name] * 1e3:8.2f} ms  {medians[name] / base:5.2f} x sweep")


if __name__ == "__main__":
    main()
