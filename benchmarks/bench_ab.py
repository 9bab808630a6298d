"""Compares two builds of the module on the workloads of bench_measure.py and bench_run.py. Both
builds are loaded side by side in one process and timed in alternation, call by call, in CPU time
of the process, so that the noise of a shared machine falls on both alike; prints each build's
median and their ratio.

Run: python benchmarks/bench_ab.py OLD.so NEW.so [--rounds R] [--qubits N]
(OLD.so and NEW.so are built module files, e.g. a copy of the installed one from before a change.
The same file twice is an A/A run: it shows the noise floor of the machine.)"""
import argparse
import importlib.util
import pathlib
import random
import shutil
import statistics
import tempfile
import time


def load(path, workdir):
    """Loads a private copy of the module file. A module may be initialised only once per loaded
    file, and the dynamic loader hands out the file it already has for the same path, so each
    build gets its own copy: two builds, or one build twice, live side by side."""
    copy = pathlib.Path(tempfile.mkdtemp(dir=workdir)) / pathlib.Path(path).name
    shutil.copyfile(path, copy)
    found = importlib.util.spec_from_file_location("simulator_statevector", copy)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def random_circuit(m, n, gates, rng):
    """The circuit of bench_run.py: every gate kind, random qubits and angles."""
    qc = m.QuantumCircuit(n)
    for _ in range(gates):
        a, b, c = rng.sample(range(n), 3)
        kind = rng.randrange(5)
        if kind == 0:
            getattr(qc, rng.choice(["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg"]))(a)
        elif kind == 1:
            getattr(qc, rng.choice(["rx", "ry", "rz"]))(a, rng.uniform(-3.2, 3.2))
        elif kind == 2:
            getattr(qc, rng.choice(["cx", "swap", "cy", "cz"]))(a, b)
        elif kind == 3:
            getattr(qc, rng.choice(["ccx", "cswap"]))(a, b, c)
        else:
            qc.cp(a, b, rng.uniform(-3.2, 3.2))
    return qc


def workloads(m, n):
    sv = m.StateVecPy(n, seed=0)
    for q in range(n):
        sv.h(q)
    qc = random_circuit(m, n, 200, random.Random(1))
    target = m.StateVecPy(n, seed=0)
    return {
        "measure_counts(10**6)": lambda: sv.measure_counts(10**6, seed=1),
        "run(1000), 200 gates": lambda: qc.run(1000, seed=1),
        "statevector(), 200 gates": qc.statevector,
        "apply_gates, 200 gates": lambda: qc.apply_gates(target),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--qubits", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        builds = [workloads(load(args.old, workdir), args.qubits), workloads(load(args.new, workdir), args.qubits)]
    times = {name: ([], []) for name in builds[0]}
    for r in range(args.rounds):
        for name in times:
            for b in (0, 1) if r % 2 == 0 else (1, 0):
                start = time.process_time()
                builds[b][name]()
                times[name][b].append(time.process_time() - start)
    print(f"{args.qubits} qubits, CPU time, median of {args.rounds} alternating rounds; ratio new/old of the "
          f"medians, and the median of the per-round ratios")
    for name, (old, new) in times.items():
        per_round = statistics.median(b / a for a, b in zip(old, new))
        print(f"  {name:26s} old {statistics.median(old) * 1e3:8.1f} ms  new {statistics.median(new) * 1e3:8.1f} ms"
              f"  ratio {statistics.median(new) / statistics.median(old):.3f}  per round {per_round:.3f}")


if __name__ == "__main__":
    main()
