"""The Qiskit bridge of examples/qiskit_bridge.py: translation, OpenQASM 2 input and its errors."""
import pathlib
import struct
import sys

import numpy as np
import pytest

from simulator_statevector import QuantumCircuit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
qiskit = pytest.importorskip("qiskit", reason="the Qiskit bridge needs qiskit: pip install '.[bench]'")

from qiskit_bridge import from_qasm2, from_qiskit, gate_list  # noqa: E402

# Every gate once, with operands out of order and distinct angles: (name, qubits, angles).
ALL_GATES = [("x", (2,), ()), ("y", (0,), ()), ("z", (1,), ()), ("h", (2,), ()), ("h", (0,), ()),
             ("s", (1,), ()), ("sdg", (2,), ()), ("t", (0,), ()), ("tdg", (1,), ()), ("sx", (2,), ()),
             ("sxdg", (0,), ()), ("rx", (1,), (0.25,)), ("ry", (2,), (-1.5,)), ("rz", (0,), (2.75,)),
             ("cx", (2, 0), ()), ("swap", (0, 2), ()), ("cy", (1, 2), ()), ("cz", (2, 1), ()),
             ("ccx", (2, 0, 1), ()), ("cswap", (1, 2, 0), ()), ("cp", (2, 1), (0.125,))]


def bits(values):
    return [struct.pack("<dd", v.real, v.imag) for v in values]


def recorded(n_qubits, gates):
    """The gates recorded by hand, as a user of this module would."""
    circuit = QuantumCircuit(n_qubits)
    for name, qubits, angles in gates:
        getattr(circuit, name)(*qubits, *angles)
    return circuit


def per_qubit(gates):
    """The gates that touch each qubit, in order: what transpiling keeps (disjoint gates may trade places)."""
    return {q: [g for g in gates if q in g[1]] for q in range(3)}


def test_the_twenty_gates_pass_through_unchanged():
    circuit = qiskit.QuantumCircuit(3)
    for name, qubits, angles in ALL_GATES:
        getattr(circuit, name)(*angles, *qubits)  # Qiskit takes the angle first
    gates, phase = gate_list(circuit)
    assert phase == 0.0
    assert per_qubit(gates) == per_qubit(ALL_GATES)
    ours, phase = from_qiskit(circuit)
    assert bits(ours.statevector()) == bits(recorded(3, gates).statevector())
    assert np.abs(ours.statevector() - recorded(3, ALL_GATES).statevector()).max() < 1e-15


def test_other_gates_are_transpiled_and_the_phase_returned():
    circuit = qiskit.QuantumCircuit(2)
    circuit.h(0)
    circuit.p(0.5, 0)  # rz(0.5) up to a global phase of 0.25
    gates, phase = gate_list(circuit)
    assert [name for name, _, _ in gates] == ["h", "rz"]
    assert phase == pytest.approx(0.25)


QASM = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
creg c[3];
h q[0];
cx q[0], q[2];
rz(pi/4) q[1];
ccx q[2], q[1], q[0];
tdg q[2];
"""
QASM_GATES = [("h", (0,), ()), ("cx", (0, 2), ()), ("rz", (1,), (0.7853981633974483,)), ("ccx", (2, 1, 0), ()),
              ("tdg", (2,), ())]


def test_qasm2_reads_like_the_hand_recorded_circuit():
    gates, phase = gate_list(qiskit.qasm2.loads(QASM))
    assert phase == 0.0
    assert per_qubit(gates) == per_qubit(QASM_GATES)
    ours, phase = from_qasm2(QASM)
    assert np.abs(ours.statevector() - recorded(3, QASM_GATES).statevector()).max() < 1e-15


def test_final_measurements_can_be_dropped_and_the_keys_keep_qubit_0_on_the_right():
    measured = QASM.split("h q[0];")[0] + "x q[0];\nx q[2];\nbarrier q;\nmeasure q -> c;\n"
    with pytest.raises(ValueError, match="'barrier'.*drop_final_measurements=True"):
        from_qasm2(measured)
    ours, _ = from_qasm2(measured, drop_final_measurements=True)
    assert ours.run(10, seed=1) == {"101": 10}


def with_instruction(name):
    circuit = qiskit.QuantumCircuit(2, 2)
    circuit.h(0)
    {"measure": lambda: circuit.measure(0, 0), "barrier": circuit.barrier, "reset": lambda: circuit.reset(1),
     "delay": lambda: circuit.delay(10, 0)}[name]()
    circuit.cx(0, 1)
    return circuit


@pytest.mark.parametrize("name", ["measure", "barrier", "reset", "delay"])
def test_instructions_outside_the_twenty_gates_are_named(name):
    with pytest.raises(ValueError, match=f"cannot simulate instruction '{name}'"):
        from_qiskit(with_instruction(name))
    if name in ("measure", "barrier"):  # not at the end: dropping final measurements does not remove it
        with pytest.raises(ValueError, match=f"'{name}'"):
            from_qiskit(with_instruction(name), drop_final_measurements=True)


def test_unbound_parameters_are_named():
    circuit = qiskit.QuantumCircuit(1)
    circuit.rx(qiskit.circuit.Parameter("theta"), 0)
    with pytest.raises(ValueError, match=r"unbound parameters \(theta\)"):
        from_qiskit(circuit)
    ours, _ = from_qiskit(circuit.assign_parameters([0.5]))
    assert bits(ours.statevector()) == bits(recorded(1, [("rx", (0,), (0.5,))]).statevector())
