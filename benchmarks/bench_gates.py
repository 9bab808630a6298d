"""Times every gate and native kernel on a 24-qubit state (256 MiB) next to one plain read-and-write
pass over an array of the same size, so each figure reads as a multiple of a memory-bound sweep.

Operands: qubits 0, 1, 2, the middle one and the top one; every ordered choice of two of them for
the two-qubit gates, and for the three-qubit gates every target (cswap: control) with every pair
of the others (the two controls of ccx and the two targets of cswap act alike). Within a round
every case is timed right after a sweep, and its figure is the median over rounds of its time
divided by that sweep's, so a slow spell of the shared machine weighs on both sides alike.

With --in-cache the same gates run instead on a small state (2^12 to 2^16 amplitudes, which stays
in the core's caches) applied many times over, and print nanoseconds per amplitude.

Run: python benchmarks/bench_gates.py [--qubits N] [--repeats R] [--only NAME,...] [--in-cache]"""
import argparse
import itertools
import statistics
import time

import numpy as np

from simulator_statevector import StateVecPy

ONE = ["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry", "rz", "h_cpp", "x_cpp"]
TWO = ["cx", "swap", "cy", "cz", "cp", "cx_cpp"]
THREE = ["ccx", "cswap", "ccx_cpp", "cswap_cpp"]
ANGLE = {"rx", "ry", "rz", "cp"}


def operand_sets(name, qubits):
    """The operand tuples a gate is timed on."""
    if name in ONE:
        return [(q,) for q in qubits]
    if name in TWO:
        return list(itertools.permutations(qubits, 2))
    # (first operand, pair of the others): ccx(c1, c2, t) has t last, cswap(c, t1, t2) has c first.
    sets = []
    for single in qubits:
        for a, b in itertools.combinations([q for q in qubits if q != single], 2):
            sets.append((a, b, single) if name.startswith("ccx") else (single, a, b))
    return sets


def cases_for(sv, names, qubits, symbolic=False):
    """(label, call) for every gate and operand tuple; symbolic labels say mid and top."""
    n = sv.n_qubits
    words = {n // 2: "mid", n - 1: "top"} if symbolic else {}
    cases = []
    for name in names:
        method = getattr(sv, name)
        for ops in operand_sets(name, qubits):
            args = ops + (0.3,) if name in ANGLE else ops
            label = f"{name}({', '.join(words.get(q, str(q)) for q in ops)})"
            cases.append((label, lambda m=method, a=args: m(*a)))
    return cases


def floor_ratios(args, names):
    n = args.qubits
    qubits = sorted({0, 1, 2, n // 2, n - 1})
    sv = StateVecPy(n, seed=0)
    for q in range(n):
        sv.h(q)  # every amplitude nonzero and finite, every page touched
    array = np.ones(2**n, dtype=np.complex128)

    def sweep():
        array.__imul__(1.0)  # one read and one write of every element, in place

    cases = cases_for(sv, names, qubits)
    for _, call in cases:
        call()  # warm-up: every code path loaded
    sweep()
    ratios = {name: [] for name, _ in cases}
    sweeps = []
    for _ in range(args.repeats):
        for name, call in cases:
            start = time.perf_counter()
            sweep()
            middle = time.perf_counter()
            call()
            end = time.perf_counter()
            sweeps.append(middle - start)
            ratios[name].append((end - middle) / (middle - start))
    medians = {name: statistics.median(r) for name, r in ratios.items()}
    print(f"{n} qubits, {16 * 2**n / 2**20:.0f} MiB; sweep (numpy a *= 1.0) median "
          f"{statistics.median(sweeps) * 1e3:.2f} ms; gate / sweep, median of {args.repeats} rounds")
    width = max(len(name) for name in medians) + 1
    per_line = 6
    for gate in names:
        row = [(name, r) for name, r in medians.items() if name.startswith(gate + "(")]
        top = max(row, key=lambda item: item[1])
        print(f"{gate:<10} worst {top[1]:5.2f}  {top[0]}")
        for start in range(0, len(row), per_line):
            print("    " + "  ".join(f"{name:<{width}}{r:5.2f}" for name, r in row[start:start + per_line]))
    worst = max(medians, key=medians.get)
    over = sum(1 for r in medians.values() if r > 1.10)
    print(f"worst: {worst} {medians[worst]:.2f} x sweep; {over} of {len(medians)} cases above 1.10")


def in_cache(args, names):
    print("ns per amplitude, state applied repeatedly (in cache); each call from Python")
    sizes = [12, 14, 16]
    print(f"{'gate':<22}" + "".join(f"{f'2^{k}':>9}" for k in sizes))
    results = {}
    for k in sizes:
        sv = StateVecPy(k, seed=0)
        for q in range(k):
            sv.h(q)
        qubits = sorted({0, 1, 2, k // 2, k - 1})
        calls = max(20, 2**22 // 2**k)
        for label, call in cases_for(sv, names, qubits, symbolic=True):
            best = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                for _ in range(calls):
                    call()
                best.append((time.perf_counter() - start) / calls / 2**k * 1e9)
            results.setdefault(label, {})[k] = statistics.median(best)
    for label, row in results.items():
        print(f"{label:<22}" + "".join(f"{row.get(k, float('nan')):9.3f}" for k in sizes))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=24)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--only", help="comma-separated gate names (default: all)")
    parser.add_argument("--in-cache", action="store_true", help="small states, ns per amplitude")
    args = parser.parse_args()
    names = ONE + TWO + THREE
    if args.only:
        names = [g for g in args.only.split(",") if g in names]
    (in_cache if args.in_cache else floor_ratios)(args, names)


if __name__ == "__main__":
    main()
