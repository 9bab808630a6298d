"""Qiskit-made circuits on this module, on Qiskit Aer and on Qulacs: the same amplitudes, the same count keys.

Our amplitudes times exp(i * global phase) must match each peer's to 1e-12. Aer runs the original
Qiskit circuit; Qulacs runs the gate list that the bridge translated it to, gate by gate.
"""
import cmath
import functools

import numpy as np
import pytest

pytest.importorskip("qiskit", reason="the peer checks need qiskit: pip install '.[bench]'")

from qiskit import QuantumCircuit as QiskitCircuit, transpile  # noqa: E402
from qiskit.circuit.library import QFTGate, get_standard_gate_name_mapping  # noqa: E402
from qiskit.circuit.random import random_circuit  # noqa: E402
from simulator_statevector_qiskit._translate import GATES  # noqa: E402
from simulator_statevector_qiskit.bridge import build, gate_list  # noqa: E402

TOLERANCE = 1e-12


def qft(n):
    """The QFT of a state that is not a plain basis state, so every phase of the transform shows."""
    circuit = QiskitCircuit(n)
    for q in range(0, n, 3):
        circuit.x(q)
    circuit.h(1)
    circuit.t(1)
    circuit.append(QFTGate(n), range(n))
    return circuit


def one_gate(name):
    """A product state of distinct single-qubit states, then gate `name` on operands out of order."""
    circuit = QiskitCircuit(4)
    for q in range(4):
        circuit.ry(0.3 + 0.4 * q, q)
        circuit.rz(0.9 - 0.7 * q, q)
    gate = get_standard_gate_name_mapping()[name]
    operands = {1: [2], 2: [3, 1], 3: [3, 0, 2]}[gate.num_qubits]
    getattr(circuit, name)(*[0.7] * len(gate.params), *operands)
    return circuit


# id -> a function making the Qiskit circuit, so a case is built only when it runs.
CASES = {
    **{f"qft-{n}": functools.partial(qft, n) for n in range(3, 13)},
    **{f"random-n{3 + seed % 6}-ops{ops}-seed{seed}":
       functools.partial(random_circuit, 3 + seed % 6, 10, max_operands=ops, seed=seed)
       for ops in (1, 2, 3) for seed in range(18)},
    **{f"gate-{name}": functools.partial(one_gate, name) for name in GATES},
}


@functools.lru_cache(maxsize=None)
def case(case_id):
    """(Qiskit circuit, translated gate list, global phase) of one case, built once for all peers."""
    circuit = CASES[case_id]()
    gates, phase = gate_list(circuit)
    return circuit, gates, phase


def aer_simulator():
    aer = pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")
    return aer.AerSimulator(method="statevector")


def aer_amplitudes(circuit, gates, phase):
    # Through the simulator, not AerStatevector: the latter takes rz as diag(1, e^(i theta)), without its phase.
    simulator = aer_simulator()
    saved = circuit.copy()
    saved.save_statevector()
    result = simulator.run(transpile(saved, simulator, optimization_level=0)).result()
    return np.asarray(result.get_statevector())


def qulacs_gate(name, qubits, angles):
    gate = pytest.importorskip("qulacs", reason="Qulacs is not installed: pip install '.[bench]'").gate
    fixed = {"x": gate.X, "y": gate.Y, "z": gate.Z, "h": gate.H, "s": gate.S, "sdg": gate.Sdag, "t": gate.T,
             "tdg": gate.Tdag, "sx": gate.sqrtX, "sxdg": gate.sqrtXdag, "cx": gate.CNOT, "swap": gate.SWAP,
             "cz": gate.CZ, "ccx": gate.TOFFOLI, "cswap": gate.FREDKIN}
    if name in fixed:
        return fixed[name](*qubits)
    if name in ("rx", "ry", "rz"):  # Qulacs rotates the other way: its RX(q, a) is exp(+i a X / 2)
        return {"rx": gate.RX, "ry": gate.RY, "rz": gate.RZ}[name](qubits[0], -angles[0])
    controlled = gate.to_matrix_gate(gate.Y(qubits[1]) if name == "cy" else gate.U1(qubits[1], angles[0]))
    controlled.add_control_qubit(qubits[0], 1)
    return controlled


def qulacs_state(n_qubits, gates):
    qulacs = pytest.importorskip("qulacs", reason="Qulacs is not installed: pip install '.[bench]'")
    state = qulacs.QuantumState(n_qubits)
    for name, qubits, angles in gates:
        qulacs_gate(name, qubits, angles).update_quantum_state(state)
    return state


def qulacs_amplitudes(circuit, gates, phase):
    return qulacs_state(circuit.num_qubits, gates).get_vector() * cmath.exp(1j * phase)


PEERS = {"aer": aer_amplitudes, "qulacs": qulacs_amplitudes}


def largest_difference(case_id, peer):
    circuit, gates, phase = case(case_id)
    ours = build(circuit.num_qubits, gates).statevector() * cmath.exp(1j * phase)
    return float(np.max(np.abs(ours - PEERS[peer](circuit, gates, phase))))


@pytest.mark.parametrize("peer", PEERS)
@pytest.mark.parametrize("case_id", CASES)
def test_amplitudes_match_the_peer(case_id, peer):
    difference = largest_difference(case_id, peer)
    assert difference <= TOLERANCE, f"{case_id} on {peer}: amplitudes differ by {difference:.3g}"


def test_the_cases_cover_every_gate():
    used = {name for case_id in CASES for name, _, _ in case(case_id)[1]}
    assert used == set(GATES)


def key_circuits():
    """Every basis state of three qubits, and a superposition of |000> and |101>."""
    for k in range(8):
        circuit = QiskitCircuit(3)
        for q in range(3):
            if k >> q & 1:
                circuit.x(q)
        yield circuit
    circuit = QiskitCircuit(3)
    circuit.h(0)
    circuit.cx(0, 2)
    yield circuit


def test_count_keys_read_like_aer():
    simulator = aer_simulator()
    for circuit in key_circuits():
        ours = build(3, gate_list(circuit)[0]).run(200, seed=1)
        measured = circuit.measure_all(inplace=False)
        theirs = simulator.run(transpile(measured, simulator, optimization_level=0), shots=200,
                               seed_simulator=1).result().get_counts()
        assert set(ours) == set(theirs), circuit


def test_count_keys_read_like_qulacs_indices():
    """Qulacs samples basis indices; written with qubit 0 rightmost they are our keys."""
    for circuit in key_circuits():
        gates = gate_list(circuit)[0]
        ours = build(3, gates).run(200, seed=1)
        theirs = {format(i, "03b") for i in qulacs_state(3, gates).sampling(200, 1)}
        assert set(ours) == theirs, circuit
