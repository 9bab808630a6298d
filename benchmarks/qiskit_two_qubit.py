"""Named two-qubit gates as their few defining gates (the package's choice) beside the same gates as
dense 4x4 unitaries, on a QAOA-like circuit: rzz on every pair, an rx layer, rxx on neighbours.

    python3 benchmarks/qiskit_two_qubit.py --qubits 20 --rounds 5

The dense variant writes each two-qubit gate as a UnitaryGate of its matrix, which the package runs as
one pass over the state; the named variant follows rzz's and rxx's definitions (cx, rz, cx; h, cx, rz,
cx, h), which join the tiles of the replay. Rounds interleave the two; medians of statevector().
One thread (SIMULATOR_STATEVECTOR_THREADS unset).
"""
import argparse
import itertools
import os
import statistics
import time

os.environ.pop("SIMULATOR_STATEVECTOR_THREADS", None)

from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit.library import RXXGate, RZZGate, UnitaryGate  # noqa: E402

from simulator_statevector_qiskit import statevector  # noqa: E402


def circuit(n, dense, layers=2):
    qc = QuantumCircuit(n)
    qc.h(range(n))
    wrap = (lambda g: UnitaryGate(g.to_matrix())) if dense else (lambda g: g)
    for _ in range(layers):
        for a, b in itertools.combinations(range(n), 2):
            qc.append(wrap(RZZGate(0.3 + 0.01 * a)), [a, b])
        for q in range(n):
            qc.rx(0.7, q)
        for q in range(n - 1):
            qc.append(wrap(RXXGate(0.2)), [q, q + 1])
    return qc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qubits", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cases = {"named (definitions)": circuit(args.qubits, False), "dense 4x4": circuit(args.qubits, True)}
    times = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, qc in cases.items():
            start = time.perf_counter()
            statevector(qc)
            times[name].append(time.perf_counter() - start)
    base = statistics.median(times["named (definitions)"])
    for name, ts in times.items():
        print(f"{name:22s} {statistics.median(ts):8.3f} s  / named {statistics.median(ts) / base:6.2f}"
              f"   rounds {' '.join(f'{t:.3f}' for t in ts)}")


if __name__ == "__main__":
    main()
