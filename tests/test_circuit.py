"""Recording and replaying circuits: run, statevector and apply_gates."""
import math
import random
import struct

import pytest

from simulator_statevector import QuantumCircuit, StateVecPy

ONE_QUBIT = ["x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg"]
ROTATIONS = ["rx", "ry", "rz"]
TWO_QUBIT = ["cx", "swap", "cy", "cz"]
THREE_QUBIT = ["ccx", "cswap"]


def random_gates(n, count, rng):
    """A random gate list over n qubits: (name, args) pairs."""
    gates = []
    for _ in range(count):
        kind = rng.choice(["one", "rot", "two", "three", "cp"])
        qubits = rng.sample(range(n), 3)
        if kind == "one":
            gates.append((rng.choice(ONE_QUBIT), (qubits[0],)))
        elif kind == "rot":
            gates.append((rng.choice(ROTATIONS), (qubits[0], rng.uniform(-7, 7))))
        elif kind == "two":
            gates.append((rng.choice(TWO_QUBIT), tuple(qubits[:2])))
        elif kind == "three":
            gates.append((rng.choice(THREE_QUBIT), tuple(qubits)))
        else:
            gates.append(("cp", (qubits[0], qubits[1], rng.uniform(-7, 7))))
    return gates


def bits(values):
    return [struct.pack("<dd", v.real, v.imag) for v in values]


@pytest.fixture
def circuit_and_state():
    rng = random.Random(5)
    gates = random_gates(4, 60, rng)
    qc = QuantumCircuit(4)
    sv = StateVecPy(4, seed=9)
    for name, args in gates:
        getattr(qc, name)(*args)
        getattr(sv, name)(*args)
    return qc, sv


def test_replay_equals_direct_calls(circuit_and_state):
    qc, sv = circuit_and_state
    assert bits(qc.statevector()) == bits(sv.amplitudes())
    applied = StateVecPy(4, seed=1)
    qc.apply_gates(applied)
    assert bits(applied.amplitudes()) == bits(sv.amplitudes())


def test_run_equals_measure_counts_with_the_same_seed(circuit_and_state):
    qc, _ = circuit_and_state
    fresh = StateVecPy(4, seed=7)
    qc.apply_gates(fresh)
    assert qc.run(100, seed=7) == fresh.measure_counts(100, seed=7) == qc.run(100, seed=7)
    assert sum(qc.run(100, seed=None).values()) == 100


def test_execution_leaves_the_circuit_unchanged_and_sees_later_gates():
    qc = QuantumCircuit(2)
    qc.x(0)
    assert qc.run(5, seed=1) == {"01": 5}
    assert qc.statevector().tolist() == [0j, 1 + 0j, 0j, 0j]
    qc.x(1)
    assert qc.run(5, seed=1) == {"11": 5}
    sv = StateVecPy(2)
    qc.apply_gates(sv)
    qc.apply_gates(sv)  # applied twice: back to |00>
    assert sv.amplitude(0) == (1.0, 0.0)


def test_empty_circuit():
    qc = QuantumCircuit(2)
    assert qc.statevector().tolist() == [1 + 0j, 0j, 0j, 0j]
    assert qc.run(7) == {"00": 7}
    sv = StateVecPy(2, seed=0)
    assert qc.apply_gates(sv) is None
    assert sv.amplitudes().tolist() == [1 + 0j, 0j, 0j, 0j]


@pytest.mark.parametrize("n", [0, 31, 2**64 - 1])
def test_qubit_count_is_checked_only_when_a_state_is_built(n):
    qc = QuantumCircuit(n)
    qc.x(0)
    for call in (lambda: qc.run(1), lambda: qc.run(1, seed=2), qc.statevector):
        with pytest.raises(ValueError, match="^n_qubits must be between 1 and 30$"):
            call()
    sv = StateVecPy(1, seed=0)
    qc.apply_gates(sv)  # builds no state: the gates are checked against sv
    assert sv.amplitude(1) == (1.0, 0.0)


@pytest.mark.parametrize("record, message", [
    (lambda qc: (qc.h(0), qc.x(3)), "qubit index out of range"),
    (lambda qc: qc.cx(0, 2), "control/target index out of range"),
    (lambda qc: qc.swap(0, 2), "swap index out of range"),
    (lambda qc: qc.ccx(0, 1, 2), "index out of range"),
    (lambda qc: qc.cswap(0, 1, 2), "qubit index out of range"),
    (lambda qc: qc.rz(9, 1.0), "qubit index out of range"),
])
def test_failing_gate_at_replay(record, message):
    qc = QuantumCircuit(2)
    record(qc)
    for call in (lambda: qc.run(10, seed=1), qc.statevector):
        with pytest.raises(IndexError) as info:
            call()
        assert str(info.value) == message


def test_apply_gates_stops_at_the_first_failing_gate():
    qc = QuantumCircuit(2)
    qc.x(0)
    qc.h(5)
    qc.x(1)
    sv = StateVecPy(2, seed=0)
    with pytest.raises(IndexError, match="^qubit index out of range$"):
        qc.apply_gates(sv)
    assert sv.amplitudes().tolist() == [0j, 1 + 0j, 0j, 0j]


def test_small_circuit_on_a_larger_state():
    qc = QuantumCircuit(3)
    qc.x(2)
    qc.cx(2, 0)
    sv = StateVecPy(5, seed=0)
    qc.apply_gates(sv)
    assert sv.amplitude(0b101) == (1.0, 0.0)


def test_unchecked_operands_replay_like_the_methods():
    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cz(0, 5)
    qc.cp(70, 0, 1.0)
    qc.cy(5, 0)
    sv = StateVecPy(2, seed=0)
    sv.h(0)
    assert bits(qc.statevector()) == bits(sv.amplitudes())


def test_keyword_recording_equals_positional():
    a, b = QuantumCircuit(2), QuantumCircuit(2)
    a.cp(c=0, t=1, theta=0.5)
    b.cp(0, 1, 0.5)
    a.h(q=0)
    b.h(0)
    assert bits(a.statevector()) == bits(b.statevector())


def test_recording_order_is_replay_order():
    qc = QuantumCircuit(1)
    qc.h(0)
    qc.rz(0, math.pi / 3)
    qc.sx(0)
    sv = StateVecPy(1)
    sv.h(0)
    sv.rz(0, math.pi / 3)
    sv.sx(0)
    assert bits(qc.statevector()) == bits(sv.amplitudes())
