"""Times the module on 1 and on more threads (SIMULATOR_STATEVECTOR_THREADS), side by side: the
thread counts take turns within every round, so a slow spell of a shared machine falls on all of
them alike; figures are medians over the rounds, with the ratio to one thread.

Work (--work, comma-separated):
  circuits   apply_gates of the random 200-gate circuits of both families (all twenty kinds drawn
             in turn as in random_circuit.random_gates, or each gate's kind drawn uniformly from the
             twenty) on an existing state, and statevector() (a fresh state, the gates, the copy)
  gates      every gate and native kernel on qubits 0, 1, 2, the middle and the top, beside the
             floor: an in-place pass over an array of the same size, by as many threads (NumPy
             ufuncs on contiguous slices, which run outside the interpreter lock)
  counts     measure_counts(10**6) on a state with 1024 equally likely outcomes
  small      h(0) at 5 qubits, per call: the setting unset, and set
  sweep      the sizes from which sharing pays: one gate, the replay, the copy and the shots at
             growing sizes (to choose the thresholds in the code)

Run: python benchmarks/bench_threads.py [--qubits 20,24] [--threads 1,2] [--rounds 5] [--work ...]"""
import argparse
import concurrent.futures
import os
import random
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from random_circuit import apply, random_gates, uniform_kind_gates  # noqa: E402

import simulator_statevector as m  # noqa: E402

SETTING = "SIMULATOR_STATEVECTOR_THREADS"
KINDS = {"x": 1, "y": 1, "z": 1, "h": 1, "s": 1, "sdg": 1, "t": 1, "tdg": 1, "sx": 1, "sxdg": 1, "rx": 1,
         "ry": 1, "rz": 1, "cx": 2, "swap": 2, "cy": 2, "cz": 2, "ccx": 3, "cswap": 3, "cp": 2,
         "h_cpp": 1, "x_cpp": 1, "cx_cpp": 2, "ccx_cpp": 3, "cswap_cpp": 3}
ANGLED = {"rx", "ry", "rz", "cp"}


FAMILIES = {"kinds in turn": random_gates, "uniform kinds": uniform_kind_gates}


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def compare(label, calls, threads, rounds, per=1):
    """calls[t] for every thread count t, in turns, `rounds` times; prints medians and ratios."""
    samples = {t: [] for t in threads}
    for _ in range(rounds):
        for t in threads:
            os.environ[SETTING] = str(t)
            samples[t].append(timed(calls[t]) / per)
    os.environ.pop(SETTING, None)
    med = {t: statistics.median(s) for t, s in samples.items()}
    cells = "  ".join(f"{t} thr {fmt(med[t])} ({med[threads[0]] / med[t]:.2f}x)" for t in threads)
    spread = max(max(s) / min(s) for s in samples.values())
    print(f"  {label:<34} {cells}   spread {spread:.2f}", flush=True)
    return med


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:7.3f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:7.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:7.2f} us"
    return f"{seconds * 1e9:7.1f} ns"


def circuits(n, threads, rounds):
    print(f"{n} qubits, random 200-gate circuits")
    for family, make in FAMILIES.items():
        qc = apply(m.QuantumCircuit(n), make(n, 200, random.Random(1)))
        sv = m.StateVecPy(n, seed=1)
        sv.h(0)  # written once, so the timing leaves out the first write
        compare(f"apply_gates, {family}", {t: (lambda: qc.apply_gates(sv)) for t in threads}, threads, rounds)
        compare(f"statevector(), {family}", {t: qc.statevector for t in threads}, threads, rounds)


def floor_pass(a, t):
    """One in-place pass over `a` (read and write every element) by t threads, each on its slice."""
    parts = np.array_split(a, t)
    if t == 1:
        np.multiply(a, 1.0, out=a)
        return
    with concurrent.futures.ThreadPoolExecutor(t) as pool:
        list(pool.map(lambda p: np.multiply(p, 1.0, out=p), parts))


def gates(n, threads, rounds):
    print(f"{n} qubits, one gate per call (medians per call)")
    sv = m.StateVecPy(n, seed=1)
    for q in range(n):
        sv.h(q)
    a = sv.amplitudes()
    floor = compare("floor: in-place pass", {t: (lambda t=t: floor_pass(a, t)) for t in threads}, threads, rounds)
    worst = (None, 0.0)
    for name, k in KINDS.items():
        for q in (0, 1, 2, n // 2, n - 1):
            qubits = tuple((q + j * (n // 3 + 1)) % n for j in range(k))  # the target first, the rest spread out
            args = qubits + ((0.3,) if name in ANGLED else ())
            med = compare(f"{name}{qubits}", {t: (lambda: getattr(sv, name)(*args)) for t in threads}, threads, rounds)
            last = threads[-1]
            # Either faster by a factor, or at the floor of as many threads: the larger counts.
            score = min(med[threads[0]] / med[last], floor[last] / med[last] * 1.6)
            if worst[0] is None or score < worst[1]:
                worst = (f"{name}{qubits}: {med[threads[0]] / med[last]:.2f}x, {med[last] / floor[last]:.2f} floors",
                         score)
    print(f"  worst: {worst[0]}")


def counts(n, threads, rounds):
    print(f"{n} qubits, 1024 likely outcomes, 10^6 shots")
    sv = m.StateVecPy(n, seed=1)
    for q in range(10):
        sv.h(q)
    compare("measure_counts(10**6)", {t: (lambda: sv.measure_counts(10**6, seed=2)) for t in threads}, threads,
            rounds)


def small(threads, rounds):
    print("5 qubits, h(0) per call")
    sv = m.StateVecPy(5, seed=1)
    calls = 200_000

    def many():
        h = sv.h
        for _ in range(calls):
            h(0)

    samples = {"unset": [], "2": []}
    for _ in range(rounds):
        for value in samples:
            if value == "unset":
                os.environ.pop(SETTING, None)
            else:
                os.environ[SETTING] = value
            samples[value].append(timed(many) / calls)
    os.environ.pop(SETTING, None)
    med = {v: statistics.median(s) for v, s in samples.items()}
    print(f"  unset {fmt(med['unset'])}   set to 2 {fmt(med['2'])} ({med['2'] / med['unset']:.3f} of unset)")


def sweep(threads, rounds):
    print("sizes from which sharing pays (ratios of one thread to the most)")
    t = threads[-1]
    pair = [threads[0], t]

    def repeated(call, times):
        # A block of calls per sample: alternating the thread count at every call would move a
        # small state between the cores' caches each time, which a program that keeps its
        # setting never pays.
        def block():
            for _ in range(times):
                call()
        return block

    for n in range(14, 23):
        sv = m.StateVecPy(n, seed=1)
        for q in range(n):
            sv.h(q)
        qc = apply(m.QuantumCircuit(n), random_gates(n, 40, random.Random(2)))
        k = max(4, 2 ** (21 - n))
        for label, call in ((f"{n:2} qubits h(0)", lambda: sv.h(0)),
                            (f"{n:2} qubits x_cpp(mid)", lambda: sv.x_cpp(n // 2)),
                            (f"{n:2} qubits replay of 40 gates", lambda: qc.apply_gates(sv)),
                            (f"{n:2} qubits amplitudes()", sv.amplitudes)):
            compare(label, {p: repeated(call, k) for p in pair}, pair, rounds, per=k)
    for shots in (10_000, 30_000, 100_000):
        sv = m.StateVecPy(12, seed=1)
        for q in range(12):
            sv.h(q)
        compare(f"{shots} shots, 12 qubits", {p: repeated(lambda: sv.measure_counts(shots, seed=1), 4) for p in pair},
                pair, rounds, per=4)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", default="20,24")
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default="circuits,gates,counts,small")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    work = args.work.split(",")
    for n in (int(q) for q in args.qubits.split(",")):
        if "circuits" in work:
            circuits(n, threads, args.rounds)
        if "gates" in work:
            gates(n, threads, args.rounds)
        if "counts" in work:
            counts(n, threads, args.rounds)
    if "small" in work:
        small(threads, args.rounds)
    if "sweep" in work:
        sweep(threads, args.rounds)


if __name__ == "__main__":
    main()
