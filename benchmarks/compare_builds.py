"""Times QuantumCircuit.statevector() of the random 200-gate circuit under two or more builds of
the module side by side: each build lives in its own Python environment, and the builds take turns
round by round, so a slow spell of a shared machine falls on all of them alike.

Run: python benchmarks/compare_builds.py --python OLD/bin/python --python NEW/bin/python
         [--qubits 12 20 24] [--rounds 5] [--gates 200]
(The same interpreter twice is an A/A run: it shows the noise floor of the machine.)
Prints the median wall time of each build at each size, its ratio to the first build, and the
time per amplitude and gate (at 11 qubits the whole state is one tile, copied once, so that
figure is close to the cost of the gates alone)."""
import argparse
import json
import os
import pathlib
import statistics
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
# NumPy's BLAS threads stay out of the way (the module itself starts none).
ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")

# One sample: build the circuit once, warm up, then time `calls` calls of statevector().
SAMPLE = """
import json, random, sys, time
sys.path.insert(0, {here!r})
from random_circuit import apply, random_gates
from simulator_statevector import QuantumCircuit
n, gates, calls = {n}, {gates}, {calls}
qc = apply(QuantumCircuit(n), random_gates(n, gates, random.Random(1)))
qc.statevector()
times = []
for _ in range(calls):
    start = time.perf_counter()
    qc.statevector()
    times.append(time.perf_counter() - start)
print(json.dumps(times))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter with a build installed")
    parser.add_argument("--qubits", type=int, nargs="+", default=[12, 20, 24])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gates", type=int, default=200)
    args = parser.parse_args()
    for n in args.qubits:
        calls = 20 if n <= 16 else 3 if n <= 21 else 1
        # By position, not by path: the same interpreter given twice is an A/A run, two builds.
        times = [[] for _ in args.python]
        for _ in range(args.rounds):
            for b, py in enumerate(args.python):
                code = SAMPLE.format(here=str(HERE), n=n, gates=args.gates, calls=calls)
                out = subprocess.run([py, "-c", code], capture_output=True, text=True, check=True, env=ONE_THREAD).stdout
                times[b].extend(json.loads(out))
        base = statistics.median(times[0])
        print(f"{n} qubits, {args.gates} gates, median of {len(times[0])} calls each")
        for b, py in enumerate(args.python):
            med = statistics.median(times[b])
            per = med / args.gates / 2**n * 1e9
            print(f"  {med * 1e3:10.2f} ms  {med / base:5.2f} x first  {per:6.3f} ns per amplitude and gate  "
                  f"#{b + 1} {py}")


if __name__ == "__main__":
    main()
