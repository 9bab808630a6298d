"""Circuit replay on large states, where runs of gates are applied together in cache-sized tiles:
every result must equal the same gates called one by one on a StateVecPy, bit for bit."""
import math
import random
import struct

import pytest

from simulator_statevector import QuantumCircuit, StateVecPy

KINDS = {
    "x": 1, "y": 1, "z": 1, "h": 1, "s": 1, "sdg": 1, "t": 1, "tdg": 1, "sx": 1, "sxdg": 1,
    "rx": 1, "ry": 1, "rz": 1, "cx": 2, "swap": 2, "cy": 2, "cz": 2, "ccx": 3, "cswap": 3, "cp": 2,
}
ANGLED = {"rx", "ry", "rz", "cp"}


def accepted(name, qubits, n):
    """Whether the gate passes its operand check on n qubits (out-of-range operands are accepted
    where the method does not check them)."""
    if name in ("cz", "cp"):
        return True
    if name == "cy":
        return qubits[0] >= n or qubits[1] < n
    return all(q < n for q in qubits)


def random_gates(n, count, rng):
    """Gates of every kind over n qubits, with repeated operands and, where the method accepts
    them, operands beyond the state; never a gate that fails."""
    gates = []
    while len(gates) < count:
        name = rng.choice(list(KINDS))
        qubits = rng.sample(range(n), KINDS[name])
        if len(qubits) > 1 and rng.random() < 0.15:
            qubits[rng.randrange(len(qubits))] = qubits[0]          # repeated operand
        if rng.random() < 0.1:
            qubits[rng.randrange(len(qubits))] = n + rng.choice([0, 5, 64, 2**63])
        if not accepted(name, qubits, n):
            continue
        args = tuple(qubits) + ((rng.uniform(-7, 7),) if name in ANGLED else ())
        gates.append((name, args))
    return gates


def build(n, gates):
    qc = QuantumCircuit(n)
    for name, args in gates:
        getattr(qc, name)(*args)
    return qc


def one_by_one(n, gates, seed=None):
    sv = StateVecPy(n, seed=seed)
    for name, args in gates:
        getattr(sv, name)(*args)
    return sv


def raw(array):
    return array.tobytes()


# Below, at and above the tile sizes of the replay; low qubits make gates inside a vector's lanes.
@pytest.mark.parametrize("n", [4, 9, 11, 12, 16, 19])
def test_replay_matches_gate_by_gate(n):
    rng = random.Random(n)
    gates = random_gates(n, 150, rng)
    qc = build(n, gates)
    expected = one_by_one(n, gates, seed=3)
    assert raw(qc.statevector()) == raw(expected.amplitudes())
    applied = StateVecPy(n, seed=1)
    applied.h(0)                       # not the all-zero state: every amplitude matters
    qc.apply_gates(applied)
    start = StateVecPy(n, seed=1)
    start.h(0)
    for name, args in gates:
        getattr(start, name)(*args)
    assert raw(applied.amplitudes()) == raw(start.amplitudes())
    assert qc.run(500, seed=3) == expected.measure_counts(500, seed=3)


def test_gates_on_qubits_that_straddle_a_tile():
    """Every gate kind on the lowest qubits (lanes of one vector), the highest ones, and mixes."""
    n = 18
    picks = [(0, 1, 2), (n - 1, n - 2, n - 3), (0, n - 1, 8), (2, 3, n - 1), (1, 0, 17)]
    gates = []
    for qubits in picks:
        for name, arity in KINDS.items():
            args = qubits[:arity] + ((0.375,) if name in ANGLED else ())
            gates.append(("h", (qubits[0],)))
            gates.append((name, args))
    qc = build(n, gates)
    assert raw(qc.statevector()) == raw(one_by_one(n, gates).amplitudes())


def test_nan_angle_spreads_the_same_way():
    n = 17
    gates = [("h", (q,)) for q in range(n)] + [("rx", (3, math.nan)), ("h", (3,)), ("cx", (3, 16))]
    got = build(n, gates).statevector()
    want = one_by_one(n, gates).amplitudes()
    # NaN parts must agree as NaN (which NaN survives a sum is not part of the result); all other
    # parts bit for bit.
    for a, b in zip(got.view("<f8"), want.view("<f8")):
        assert (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


@pytest.mark.parametrize("n", [6, 18])
def test_failing_gate_in_the_middle_of_a_group(n):
    rng = random.Random(7)
    before = random_gates(n, 12, rng)
    after = random_gates(n, 12, rng)
    qc = build(n, before)
    qc.ccx(0, 1, n)                    # fails: target out of range
    for name, args in after:
        getattr(qc, name)(*args)
    with pytest.raises(IndexError, match="^index out of range$"):
        qc.statevector()
    with pytest.raises(IndexError, match="^index out of range$"):
        qc.run(10, seed=1)
    sv = StateVecPy(n, seed=1)
    with pytest.raises(IndexError, match="^index out of range$"):
        qc.apply_gates(sv)
    assert raw(sv.amplitudes()) == raw(one_by_one(n, before).amplitudes())
