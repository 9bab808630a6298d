"""Dynamic circuits (measurements mid-way, resets, if_else) in the Sampler and the Backend, against Aer and exact odds."""
import collections
import math

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.classical import expr  # noqa: E402

from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

from simulator_statevector_qiskit import Backend, Estimator, Sampler, UnsupportedCircuitError, statevector  # noqa: E402
from test_qiskit_primitives import P_THRESHOLD, chi_square_p  # noqa: E402

SHOTS = 20000


def homogeneity_p(ours, theirs):
    """p-value of two samples {outcome: n} coming from one distribution; outcomes seen fewer than 20 times in
    both together share a bin."""
    from scipy.stats import chi2_contingency

    keys = sorted(set(ours) | set(theirs))
    common = [k for k in keys if ours.get(k, 0) + theirs.get(k, 0) >= 20]
    rare = [k for k in keys if k not in common]
    table = [[counts.get(k, 0) for k in common] + ([sum(counts.get(k, 0) for k in rare)] if rare else [])
             for counts in (ours, theirs)]
    if len(table[0]) < 2:
        return 1.0 if table[0] and table[1] else 0.0
    return float(chi2_contingency(np.array(table), correction=False).pvalue)


def conditional():
    """Mid-circuit measurements, gates conditioned on a bit and on a register, an else block, nested blocks."""
    q, c, r = QuantumRegister(3, "q"), ClassicalRegister(2, "c"), ClassicalRegister(3, "r")
    circuit = QuantumCircuit(q, c, r)
    circuit.h(0)
    circuit.ry(1.1, 1)
    circuit.measure([0, 1], [c[0], c[1]])
    with circuit.if_test((c[0], 1)):
        circuit.x(2)
    with circuit.if_test((c, 2)) as otherwise:
        circuit.ry(0.7, 0)
        with circuit.if_test(expr.logic_not(c[0])):
            circuit.h(1)
    with otherwise:
        circuit.mcx([0, 1], 2)
    circuit.measure(range(3), r)
    return circuit


def reset():
    circuit = QuantumCircuit(3, 3)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.reset(0)
    circuit.ry(1.0, 0)
    circuit.cx(0, 2)
    circuit.reset(1)
    circuit.measure(range(3), range(3))
    return circuit


def repeated():
    """One qubit measured three times with rotations in between, into three bits and then once more into the first."""
    circuit = QuantumCircuit(2, 3)
    circuit.h(0)
    circuit.measure(0, 0)
    circuit.ry(1.1, 0)
    circuit.cx(0, 1)
    circuit.measure(0, 1)
    circuit.ry(0.3, 0)
    circuit.measure(0, 2)
    circuit.rx(2.0, 0)
    circuit.measure(0, 0)
    return circuit


def teleportation(theta=1.2):
    q = QuantumRegister(3, "q")
    a, b, out = ClassicalRegister(1, "a"), ClassicalRegister(1, "b"), ClassicalRegister(1, "out")
    circuit = QuantumCircuit(q, a, b, out)
    circuit.u(theta, 0.4, -0.9, 0)
    circuit.h(1)
    circuit.cx(1, 2)
    circuit.cx(0, 1)
    circuit.h(0)
    circuit.measure(0, a[0])
    circuit.measure(1, b[0])
    with circuit.if_test((b, 1)):
        circuit.x(2)
    with circuit.if_test((a[0], True)):
        circuit.z(2)
    circuit.measure(2, out[0])
    return circuit


def phase_estimation(bits=4, phase=0.3, work=2):
    """Iterative phase estimation of p(2 pi phase) on |1...1>: one ancilla, reused after a reset each round,
    the corrections conditioned on the bits measured before."""
    q = QuantumRegister(1 + work, "q")
    c = ClassicalRegister(bits, "c")
    circuit = QuantumCircuit(q, c)
    circuit.x(range(1, 1 + work))
    for k in range(bits):  # the least significant bit first
        if k:
            circuit.reset(0)
        circuit.h(0)
        circuit.mcp(2 * math.pi * phase * 2 ** (bits - 1 - k), list(range(work)), work)
        for j in range(k):
            with circuit.if_test((c[j], 1)):
                circuit.p(-math.pi / 2 ** (k - j), 0)
        circuit.h(0)
        circuit.measure(0, c[k])
    return circuit


CIRCUITS = {"conditional": conditional, "reset": reset, "repeated measurement": repeated,
            "teleportation": teleportation, "phase estimation": phase_estimation}


@pytest.fixture(scope="module")
def aer():
    return pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")


@pytest.mark.parametrize("name", list(CIRCUITS))
def test_counts_match_aer(aer, name):
    circuit = CIRCUITS[name]()
    ours = Backend().run(circuit, shots=SHOTS, seed_simulator=11).result().get_counts()
    theirs = aer.AerSimulator(method="statevector").run(circuit, shots=SHOTS, seed_simulator=11).result().get_counts()
    assert sum(ours.values()) == SHOTS
    assert homogeneity_p(ours, theirs) > P_THRESHOLD, (ours, theirs)


@pytest.mark.parametrize("theta", [0.0, 1.2, math.pi])
def test_teleportation_moves_the_state(theta):
    """The teleported qubit reads 1 with probability sin^2(theta/2), whatever the two bits measured before."""
    result = Sampler(seed=3).run([teleportation(theta)], shots=SHOTS).result()[0].data
    one = math.sin(theta / 2) ** 2
    joint = collections.Counter(zip(result.a.array[:, 0], result.b.array[:, 0], result.out.array[:, 0]))
    probabilities = {(a, b, o): (one if o else 1 - one) / 4 for a in (0, 1) for b in (0, 1) for o in (0, 1)}
    assert chi_square_p(joint, probabilities) > P_THRESHOLD


@pytest.mark.parametrize("phase, expected", [(5 / 16, "0101"), (11 / 16, "1011"), (0.0, "0000")])
def test_phase_estimation_of_an_exact_phase_is_certain(phase, expected):
    counts = Sampler(seed=1).run([phase_estimation(phase=phase)], shots=500).result()[0].data.c.get_counts()
    assert counts == {expected: 500}


def deterministic():
    """Every bit certain, registers of every layout, a bit written twice, one never."""
    q, a, b = QuantumRegister(3, "q"), ClassicalRegister(3, "a"), ClassicalRegister(2, "b")
    circuit = QuantumCircuit(q, a, b)
    circuit.x(0)
    circuit.measure(0, a[2])
    with circuit.if_test((a[2], 1)):
        circuit.x(1)
    circuit.measure(1, b[0])
    circuit.reset(1)
    circuit.measure(1, a[0])
    circuit.x(2)
    circuit.measure(2, a[0])
    return circuit


def test_registers_counts_and_memory_read_like_aer(aer):
    import qiskit_aer.primitives  # noqa: F401
    circuit = deterministic()
    ours = Sampler(seed=1).run([circuit], shots=5).result()[0].data
    theirs = aer.primitives.SamplerV2(seed=1).run([circuit], shots=5).result()[0].data
    assert list(ours) == list(theirs) == ["a", "b"]
    for name in ("a", "b"):
        assert ours[name].get_counts() == theirs[name].get_counts()
    assert ours.a.get_counts() == {"101": 5} and ours.b.get_counts() == {"01": 5}
    result = Backend().run(circuit, shots=5, memory=True).result()
    assert result.get_memory() == aer.AerSimulator().run(circuit, shots=5, memory=True).result().get_memory()


def test_same_seed_same_bits_and_shots_in_random_order():
    circuit = conditional()
    run = [Sampler(seed=s).run([circuit], shots=1000).result()[0].data for s in (4, 4, 5)]
    assert np.array_equal(run[0].r.array, run[1].r.array) and np.array_equal(run[0].c.array, run[1].c.array)
    assert not np.array_equal(run[0].c.array, run[2].c.array)
    memory = Backend().run(circuit, shots=1000, seed_simulator=4, memory=True).result().get_memory()
    assert memory == Backend().run(circuit, shots=1000, seed_simulator=4, memory=True).result().get_memory()
    # c[0] is a fair coin: in random order it changes between neighbouring shots about 500 times, grouped by
    # branch only once.
    first = run[0].c.array[:, 0] & 1
    assert np.count_nonzero(np.diff(first)) > 300


def test_parameter_sets_of_a_dynamic_circuit():
    theta = Parameter("theta")
    circuit = QuantumCircuit(2, 2)
    circuit.rx(theta, 0)
    circuit.measure(0, 0)
    with circuit.if_test((circuit.clbits[0], 1)):
        circuit.x(1)
    circuit.measure(1, 1)
    values = np.array([[0.0], [math.pi], [math.pi / 2]])
    result = Sampler(seed=2).run([(circuit, values, 4000)]).result()[0].data.c
    assert result.get_counts(0) == {"00": 4000} and result.get_counts(1) == {"11": 4000}
    assert set(result.get_counts(2)) == {"00", "11"}
    assert chi_square_p({int(k, 2): n for k, n in result.get_counts(2).items()}, {0: 0.5, 3: 0.5}) > P_THRESHOLD
    again = Sampler(seed=2).run([(circuit, values[2:], 4000)]).result()[0].data.c
    assert not np.array_equal(again.array[0], result.array[2]), "each parameter set draws from its own place"


def test_the_same_bits_on_any_thread_count(python):
    """18 qubits, so that the replay shares its passes out among the threads: a dynamic circuit's shots and a
    static one's state."""
    code = """
        import hashlib, math
        from qiskit import QuantumCircuit
        from simulator_statevector_qiskit import Sampler
        circuit = QuantumCircuit(18, 4)
        circuit.h(range(18))
        for k in range(4):
            circuit.mcx(list(range(4, 18)), k)
            circuit.ry(0.3 * (k + 1), k)
            circuit.measure(k, k)
            with circuit.if_test((circuit.clbits[k], 1)):
                circuit.cx(k, 17 - k)
            circuit.rzz(0.4, 17 - k, 16 - k)
        circuit.measure_all()
        bits = Sampler(seed=5).run([circuit], shots=3000).result()[0].data
        print(hashlib.sha256(bits.c.array.tobytes() + bits.meas.array.tobytes()).hexdigest())
        import numpy as np
        from qiskit.quantum_info import random_unitary
        from simulator_statevector_qiskit import statevector
        static = QuantumCircuit(18)
        amplitudes = np.random.default_rng(1).normal(size=(2 ** 18, 2)) @ [1, 1j]
        static.initialize(amplitudes / np.linalg.norm(amplitudes))
        for k in range(6):
            static.mcx([q for q in range(18) if q % 6 != k], k, ctrl_state=5 * k)
            static.unitary(random_unitary(4, seed=k), [17 - k, 2 * k])
            static.mcp(0.3 * k, list(range(k + 4, 18)), k)
        print(hashlib.sha256(statevector(static).tobytes()).hexdigest())
        """
    one = python(code, SIMULATOR_STATEVECTOR_THREADS="1")
    two = python(code, SIMULATOR_STATEVECTOR_THREADS="2")
    assert one.returncode == 0 and two.returncode == 0, one.stderr + two.stderr
    assert one.stdout == two.stdout


def test_branches_live_one_path_at_a_time(python):
    """1,024 branches of a 16-qubit state (1 MiB each): all alive at once would take 1 GiB."""
    result = python("""
        import resource
        from qiskit import QuantumCircuit
        from simulator_statevector_qiskit import Sampler
        circuit = QuantumCircuit(16, 16)
        for q in range(10):
            circuit.h(q)
            circuit.measure(q, q)
            circuit.cx(q, q + 1 if q < 9 else 15)
        circuit.measure(range(16), range(16))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        counts = Sampler(seed=1).run([circuit], shots=40000).result()[0].data.c.get_counts()
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(len(counts), (after - before) // 1024)
        """)
    assert result.returncode == 0, result.stderr
    distinct, grown_mib = map(int, result.stdout.split())
    assert distinct == 1024
    assert grown_mib < 256, f"memory grew by {grown_mib} MiB"


def unsupported(kind):
    circuit = QuantumCircuit(2, 2)
    circuit.h(0)
    circuit.measure(0, 0)
    if kind == "while":
        with circuit.while_loop((circuit.clbits[0], 1)):
            circuit.x(0)
    elif kind == "for":
        with circuit.for_loop(range(2)):
            circuit.x(1)
    elif kind == "switch":
        with circuit.switch(circuit.cregs[0]) as case:
            with case(0):
                circuit.x(1)
    elif kind == "other condition":
        with circuit.if_test(expr.less(circuit.cregs[0], 2)):
            circuit.x(1)
    return circuit


@pytest.mark.parametrize("kind, pattern", [
    ("while", r"instruction 2 \('while_loop'\)"),
    ("for", r"instruction 2 \('for_loop'\)"),
    ("switch", r"instruction 2 \('switch_case'\)"),
    ("other condition", r"instruction 2 \('if_else'\): only conditions on one classical bit or on a register"),
])
def test_what_cannot_run_is_named(kind, pattern):
    with pytest.raises(UnsupportedCircuitError, match=pattern):
        Sampler().run([unsupported(kind)])
    with pytest.raises(UnsupportedCircuitError, match=pattern):
        Backend().run(unsupported(kind))


def test_more_than_64_classical_bits_in_a_dynamic_circuit():
    circuit = QuantumCircuit(1, 65)
    circuit.measure(0, 64)
    circuit.x(0)
    with pytest.raises(UnsupportedCircuitError, match=r"instruction 1 \('x'\).*65 classical bits.*at most 64"):
        Sampler().run([circuit])
    static = QuantumCircuit(1, 65)
    static.x(0)
    static.measure(0, 64)  # final: any number of classical bits
    assert Backend().run(static, shots=3).result().get_counts() == {"1" + "0" * 64: 3}


def test_a_register_value_out_of_range_and_boxes():
    circuit = QuantumCircuit(2, 2)
    circuit.x(0)
    circuit.measure(0, 0)
    with circuit.if_test((circuit.cregs[0], 5)) as otherwise:  # two bits never hold 5
        circuit.x(1)
    with otherwise:
        with circuit.box():
            circuit.h(1)
            circuit.measure(1, 1)
    counts = Sampler(seed=1).run([circuit], shots=4000).result()[0].data.c.get_counts()
    assert chi_square_p({int(k, 2): n for k, n in counts.items()}, {0b01: 0.5, 0b11: 0.5}) > P_THRESHOLD


def test_resets_before_any_gate_change_nothing():
    circuit = QuantumCircuit(3)
    circuit.reset([0, 2])
    circuit.h(0)
    circuit.reset(2)  # still in |0>: no instruction has acted on it
    circuit.mcx([0, 2], 1, ctrl_state=1)
    circuit.ry(0.4, 2)
    plain = circuit.copy_empty_like()
    for instruction in circuit.data:
        if instruction.operation.name != "reset":
            plain.append(instruction)
    ours = Estimator().run([(circuit, ["ZZZ", "XXI"])]).result()[0].data.evs
    assert np.abs(ours - [Statevector(plain).expectation_value(SparsePauliOp(p)).real for p in ("ZZZ", "XXI")]).max() < 1e-12
    assert np.abs(statevector(circuit) - Statevector(plain).data).max() < 1e-12


def test_the_estimator_names_what_makes_a_circuit_dynamic():
    with pytest.raises(UnsupportedCircuitError, match=r"instruction 2 \('reset'\)"):
        Estimator().run([(reset(), "ZZZ")])
