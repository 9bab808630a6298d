"""Builds the module with two compilers (GCC and clang by default) and times the builds side by side:
every case of bench_gates.py (each gate as a multiple of a plain sweep over the same memory, taken
right before it) and QuantumCircuit.statevector() of the random 200-gate circuit. The builds take
turns round by round, each round in a fresh process, so a slow spell of a shared machine falls on
both alike.

Run: python benchmarks/compare_compilers.py [--build gcc:g++ clang:clang++] [--gate-qubits 24]
         [--circuit-qubits 20 24] [--rounds 5] [--skip-build]
A build is LABEL:COMPILER[:SOURCE], SOURCE a checkout of the project (default: this one), so the
same script compares two versions too. Builds go to build/compilers/LABEL (needs scikit-build-core,
cmake and ninja importable here, as for the README's development build). Prints, for each size,
the median of each build and its ratio to the first; for the gates, the median over the cases of
each case's ratio, their geometric mean, the worst gates (geometric mean over their cases) and
the worst cases."""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "benchmarks"
# NumPy's BLAS threads stay out of the way (the module itself starts none).
ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
ONE_THREAD.pop("SIMULATOR_STATEVECTOR_THREADS", None)

# One round of every gate case: (label, gate time / time of the sweep right before it).
GATES = """
import json, sys, time
sys.path[:0] = [{build!r}, {here!r}]
import numpy as np
from bench_gates import ONE, TWO, THREE, cases_for
from simulator_statevector import StateVecPy
n = {n}
sv = StateVecPy(n, seed=0)
for q in range(n):
    sv.h(q)
array = np.ones(2**n, dtype=np.complex128)
cases = cases_for(sv, ONE + TWO + THREE, sorted({{0, 1, 2, n // 2, n - 1}}))
for _, call in cases:
    call()
out = {{}}
for label, call in cases:
    start = time.perf_counter()
    array.__imul__(1.0)
    middle = time.perf_counter()
    call()
    out[label] = (time.perf_counter() - middle) / (middle - start)
print(json.dumps(out))
"""

# One round of the random circuit: the times of `calls` calls of statevector().
CIRCUIT = """
import json, random, sys, time
sys.path[:0] = [{build!r}, {here!r}]
from random_circuit import apply, random_gates
from simulator_statevector import QuantumCircuit
n, calls = {n}, {calls}
qc = apply(QuantumCircuit(n), random_gates(n, 200, random.Random(1)))
qc.statevector()
times = []
for _ in range(calls):
    start = time.perf_counter()
    qc.statevector()
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""


def build(label, cxx, source):
    """The module of `source` built by `cxx` into build/compilers/LABEL, a directory to put first
    on sys.path."""
    target = ROOT / "build" / "compilers" / label
    work = ROOT / "build" / "compilers" / f"{label}-cmake"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-build-isolation",
                    "--upgrade", "--target", str(target), "-C", f"build-dir={work}", str(source)],
                   check=True, env=dict(os.environ, CXX=cxx))


def sample(code, build_dir, **fields):
    run = subprocess.run([sys.executable, "-c", code.format(build=str(build_dir), here=str(HERE), **fields)],
                         capture_output=True, text=True, check=True, env=ONE_THREAD)
    return json.loads(run.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", nargs="+", default=["gcc:g++", "clang:clang++"],
                        help="LABEL:COMPILER[:SOURCE]; ratios are to the first")
    parser.add_argument("--gate-qubits", type=int, default=24, help="0 skips the gates")
    parser.add_argument("--circuit-qubits", type=int, nargs="*", default=[20, 24])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-build", action="store_true", help="time the builds already in build/compilers")
    args = parser.parse_args()
    labels = []
    for entry in args.build:
        label, cxx, source = (entry.split(":", 2) + [str(ROOT)])[:3]
        if not args.skip_build:
            build(label, cxx, source)
        labels.append(label)
    builds = {label: ROOT / "build" / "compilers" / label for label in labels}
    first = labels[0]

    if args.gate_qubits:
        ratios = {b: {} for b in labels}
        for _ in range(args.rounds):
            for b in labels:
                for case, r in sample(GATES, builds[b], n=args.gate_qubits).items():
                    ratios[b].setdefault(case, []).append(r)
        medians = {b: {case: statistics.median(r) for case, r in ratios[b].items()} for b in labels}
        print(f"{args.gate_qubits} qubits, every case of bench_gates.py: gate / sweep, median of {args.rounds} rounds")
        for b in labels:
            to_first = {case: medians[b][case] / medians[first][case] for case in medians[first]}
            worst = sorted(to_first, key=to_first.get, reverse=True)[:5]
            gates = {}
            for case, r in to_first.items():
                gates.setdefault(case.split("(")[0], []).append(r)
            by_gate = {g: statistics.geometric_mean(r) for g, r in gates.items()}
            worst_gates = sorted(by_gate, key=by_gate.get, reverse=True)[:5]
            print(f"  {b:<10} median case {statistics.median(medians[b].values()):5.2f} x sweep; "
                  f"to {first}: median {statistics.median(to_first.values()):5.3f}, "
                  f"geometric mean {statistics.geometric_mean(to_first.values()):5.3f}")
            print(f"{'':13}worst gates (geometric mean of their cases) "
                  f"{', '.join(f'{g} {by_gate[g]:.3f}' for g in worst_gates)}")
            print(f"{'':13}worst cases {', '.join(f'{w} {to_first[w]:.3f}' for w in worst)}")

    for n in args.circuit_qubits:
        calls = 3 if n <= 21 else 1
        times = {b: [] for b in labels}
        for _ in range(args.rounds):
            for b in labels:
                times[b].extend(sample(CIRCUIT, builds[b], n=n, calls=calls))
        base = statistics.median(times[first])
        print(f"random circuit, {n} qubits, 200 gates: statevector(), median of {len(times[first])} calls each")
        for b in labels:
            med = statistics.median(times[b])
            print(f"  {b:<10} {med * 1e3:10.2f} ms  {med / base:6.3f} x {first}")


if __name__ == "__main__":
    main()
