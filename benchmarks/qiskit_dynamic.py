"""Circuits as they are written, side by side with Qiskit Aer (one thread each): many-controlled gates,
mid-circuit measurement with conditional rotations, and the time to convert a circuit.

    python3 benchmarks/qiskit_dynamic.py                 # every case, 3 rounds
    python3 benchmarks/qiskit_dynamic.py --rounds 5 --case grover-20q --case convert-grover-20q

Each round runs every peer once on the same circuit, peers interleaved, end to end (run() to
result(), conversion included: neither peer is given a transpiled circuit); the table gives the
median of the rounds and each peer's time over ours. Ours runs on one thread (no
SIMULATOR_STATEVECTOR_THREADS), Aer with max_parallel_threads=1 and the statevector method (and,
for the dynamic circuit, once more with shot_branching_enable=True, its own branching). The
conversion case times our translation of the Grover circuit beside Qiskit's transpile of it at
optimization level 0 (what the bridge's targets compare with) and to the twenty gates (what the
package did before it kept operations whole). The machine may be shared: compare within one run.
"""
import argparse
import math
import os
import statistics
import time

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
    os.environ[variable] = "1"
os.environ.pop("SIMULATOR_STATEVECTOR_THREADS", None)

from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister, transpile  # noqa: E402
from qiskit.circuit.library import grover_operator  # noqa: E402

from simulator_statevector_qiskit import Backend  # noqa: E402
from simulator_statevector_qiskit._compile import compile_circuit  # noqa: E402
from simulator_statevector_qiskit._translate import GATES  # noqa: E402


def grover(n, marked=0b1011):
    """Qiskit's grover_operator on a many-controlled-X oracle marking one state, the optimal iterations."""
    oracle = QuantumCircuit(n)
    flips = [q for q in range(n) if not marked >> q & 1]
    oracle.x(flips)
    oracle.h(n - 1)
    oracle.mcx(list(range(n - 1)), n - 1)
    oracle.h(n - 1)
    oracle.x(flips)
    operator = grover_operator(oracle)
    circuit = QuantumCircuit(n)
    circuit.h(range(n))
    for _ in range(int(math.pi / 4 * math.sqrt(2 ** n))):
        circuit.compose(operator, inplace=True)
    circuit.measure_all()
    return circuit


def walk(n, steps=20):
    """A coined walk on a cycle of 2^(n-1) nodes: qubit 0 the coin, the position incremented (coin 1) or
    decremented (coin 0) by ladders of many-controlled X gates."""
    circuit = QuantumCircuit(n)
    position = list(range(1, n))
    circuit.h(position[-1])
    for step in range(steps):
        circuit.h(0)
        circuit.ry(0.3 * step, 0)
        for i in reversed(range(len(position))):  # +1: flip bit i when the coin and every lower bit are 1
            circuit.mcx([0] + position[:i], position[i])
        for i in reversed(range(len(position))):  # -1: flip bit i when the coin is 0 and every lower bit is 0
            circuit.mcx([0] + position[:i], position[i], ctrl_state=0)
    circuit.measure_all()
    return circuit


def phase_estimation(n, bits=8, phase=0.3141592653589793):
    """Iterative phase estimation on n qubits: one ancilla, reset each round, n-1 work qubits in an eigenstate
    of a diagonal unitary (controlled phases) whose phase is `phase`, the corrections conditioned on the bits
    measured before."""
    work = n - 1
    q, c = QuantumRegister(n, "q"), ClassicalRegister(bits, "c")
    circuit = QuantumCircuit(q, c)
    circuit.x(range(1, n))
    shares = [(j + 1) / (work * (work + 1) / 2) for j in range(work)]  # the phase shared out among the qubits
    for k in range(bits):
        if k:
            circuit.reset(0)
        circuit.h(0)
        for j in range(work):
            circuit.cp(2 * math.pi * phase * shares[j] * 2 ** (bits - 1 - k), 0, 1 + j)
        for j in range(k):
            with circuit.if_test((c[j], 1)):
                circuit.p(-math.pi / 2 ** (k - j), 0)
        circuit.h(0)
        circuit.measure(0, c[k])
    return circuit


# name -> (circuit maker, shots, what it measures)
CASES = {
    "grover-20q": (lambda: grover(20), 1000, "Grover, 20 qubits, 804 iterations of grover_operator (mcx oracle)"),
    "walk-20q": (lambda: walk(20), 1000, "coined walk, 20 qubits, 20 steps of 38 many-controlled X (up to 19 controls)"),
    "ipe-12q": (lambda: phase_estimation(12), 10_000, "iterative phase estimation, 12 qubits, 8 bits "
                                                       "(reset, conditional phases), 10^4 shots"),
    "convert-grover-20q": (lambda: grover(20), 0, "Grover, 20 qubits: conversion only"),
}


def runners(shots, dynamic):
    from qiskit_aer import AerSimulator

    peers = {"ours": Backend(), "aer": AerSimulator(method="statevector", max_parallel_threads=1)}
    if dynamic:  # Aer repeats a dynamic circuit's shots unless asked to branch them
        peers["aer, shot branching"] = AerSimulator(method="statevector", max_parallel_threads=1,
                                                    shot_branching_enable=True)
    return {name: (lambda circuit, p=p: p.run(circuit, shots=shots, seed_simulator=1).result().get_counts())
            for name, p in peers.items()}


def converters():
    return {"ours": compile_circuit,
            "transpile level 0": lambda circuit: transpile(circuit, optimization_level=0),
            "transpile to 20 gates": lambda circuit: transpile(circuit, basis_gates=list(GATES), optimization_level=0)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--case", action="append", choices=list(CASES), help="run only these cases")
    args = parser.parse_args(argv)
    print(f"{'case':<20} {'peer':<22} {'median s':>9} {'/ ours':>7}   rounds")
    for name in args.case or CASES:
        make, shots, what = CASES[name]
        circuit = make()
        peers = converters() if not shots else runners(shots, name.startswith("ipe"))
        if shots:  # how often each peer draws our most frequent outcomes, before they are timed
            counts = {peer: run(circuit) for peer, run in peers.items()}
            top = sorted(counts["ours"], key=counts["ours"].get, reverse=True)[:3]
            print(f"# {name}: the outcomes {', '.join(top)} drawn " + ", ".join(
                f"{[c.get(k, 0) for k in top]} times by {peer}" for peer, c in counts.items()))
        times = {peer: [] for peer in peers}
        for _ in range(args.rounds):
            for peer, run in peers.items():
                start = time.perf_counter()
                run(circuit)
                times[peer].append(time.perf_counter() - start)
        ours = statistics.median(times["ours"])
        print(f"# {name}: {what}")
        for peer, values in times.items():
            median = statistics.median(values)
            print(f"{name:<20} {peer:<22} {median:9.3f} {median / ours:7.2f}   "
                  + " ".join(f"{v:.3f}" for v in values), flush=True)


if __name__ == "__main__":
    main()
