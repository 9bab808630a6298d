"""Circuits as they are written: controlled and dense gates, prepared initial states, statevector(), conversion speed."""
import math
import time

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit import QuantumCircuit, transpile  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit import library as lib  # noqa: E402
from qiskit.primitives import StatevectorEstimator  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector, random_statevector, random_unitary  # noqa: E402

from simulator_statevector_qiskit import Backend, Estimator, Sampler, UnsupportedCircuitError, statevector  # noqa: E402
from simulator_statevector_qiskit._compile import compile_circuit  # noqa: E402
from test_qiskit_primitives import P_THRESHOLD, chi_square_p  # noqa: E402

N = 5


def random_state_circuit(n=N, seed=0):
    """A circuit that makes an entangled random state with a global phase: the input of the gates under test."""
    circuit = QuantumCircuit(n, global_phase=0.4)
    rng = np.random.default_rng(seed)
    for q in range(n):
        circuit.u(*rng.uniform(-3, 3, 3), q)
    for q in range(n - 1):
        circuit.cx(q, q + 1)
    for q in range(n):
        circuit.ry(rng.uniform(-3, 3), q)
    return circuit


def u4(seed):
    return random_unitary(4, seed=seed)


# Each gate once, on operands out of order (targets above and below their controls).
GATES = {
    "mcx, 3 controls": lambda c: c.mcx([4, 0, 2], 1),
    "mcx, 4 controls, target 0": lambda c: c.mcx([4, 3, 1, 2], 0),
    "mcx, open controls": lambda c: c.mcx([3, 1], 2, ctrl_state="01"),
    "c3x": lambda c: c.append(lib.C3XGate(), [3, 0, 4, 1]),
    "c4x": lambda c: c.append(lib.C4XGate(), [4, 1, 3, 0, 2]),
    "mcx_recursive": lambda c: c.append(lib.MCXRecursive(4), [2, 4, 0, 3, 1]),
    "mcphase": lambda c: c.mcp(0.7, [0, 1, 3], 2),
    "mcu1": lambda c: c.append(lib.MCU1Gate(-1.1, 2), [4, 2, 0]),
    "ccz": lambda c: c.ccz(0, 3, 1),
    "cu": lambda c: c.cu(0.3, 0.4, 0.5, 0.6, 2, 0),
    "crx, cry, crz": lambda c: (c.crx(0.3, 3, 1), c.cry(-0.8, 0, 4), c.crz(1.9, 4, 3)),
    "ch, cs, csdg, csx": lambda c: (c.ch(1, 2), c.cs(4, 0), c.csdg(0, 3), c.csx(2, 1)),
    "c3sx": lambda c: c.append(lib.C3SXGate(), [3, 0, 2, 1]),
    "cx, ccx, cz open": lambda c: (c.cx(0, 1, ctrl_state=0), c.ccx(3, 0, 2, ctrl_state="10"), c.cz(4, 1, ctrl_state=0)),
    "u, p, r, u1, u2, u3": lambda c: (c.u(0.1, 0.2, 0.3, 2), c.p(0.5, 1), c.r(0.2, 0.3, 0), c.append(lib.U1Gate(0.3), [4]),
                                      c.append(lib.U2Gate(0.3, 0.2), [1]), c.append(lib.U3Gate(0.3, 0.1, 0.2), [3])),
    "rzz, rxx, ryy, rzx": lambda c: (c.rzz(0.4, 3, 0), c.rxx(0.5, 1, 2), c.ryy(0.6, 4, 1), c.rzx(0.7, 2, 1)),
    "iswap, ecr, dcx": lambda c: (c.iswap(0, 3), c.ecr(4, 1), c.dcx(2, 0)),
    "unitary, 1 and 2 qubits": lambda c: (c.unitary(random_unitary(2, seed=3), [3]), c.unitary(u4(4), [4, 1]),
                                          c.unitary(u4(5), [0, 2])),
    "unitary, 3 qubits": lambda c: c.unitary(random_unitary(8, seed=6), [3, 0, 4]),
    "controlled unitary": lambda c: c.append(lib.UnitaryGate(u4(7)).control(2, ctrl_state=1, annotated=False),
                                             [1, 3, 4, 0]),
    "controlled swap, open": lambda c: c.append(lib.SwapGate().control(2, ctrl_state=2, annotated=False), [1, 3, 0, 4]),
    "annotated controlled swap": lambda c: c.append(lib.SwapGate().control(2, ctrl_state=1, annotated=True), [1, 3, 0, 4]),
    "annotated controlled unitary": lambda c: c.append(lib.UnitaryGate(u4(9)).control(1, annotated=True), [4, 3, 0]),
    "controlled custom gate": lambda c: c.append(custom_gate().control(1, annotated=False), [2, 4, 0]),
    "annotated inverse": lambda c: c.append(lib.RZZGate(0.4).inverse(annotated=True), [2, 4]),
    "global phase gate": lambda c: c.append(lib.GlobalPhaseGate(0.7), []),
    "rccx, rcccx": lambda c: (c.rccx(0, 4, 2), c.rcccx(4, 0, 2, 3)),
    "QFT, grover_operator": lambda c: (c.append(lib.QFTGate(3), [2, 0, 3]),
                                       c.compose(lib.grover_operator(oracle(5)), inplace=True)),
}


def custom_gate():
    inner = QuantumCircuit(2, global_phase=0.3)
    inner.h(0)
    inner.rzz(0.9, 0, 1)
    return inner.to_gate(label="custom")


def oracle(n):
    circuit = QuantumCircuit(n)
    circuit.x([0, n - 2])
    circuit.h(n - 1)
    circuit.mcx(list(range(n - 1)), n - 1)
    circuit.h(n - 1)
    circuit.x([0, n - 2])
    return circuit


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # MCXRecursive is, since Qiskit 2.1
@pytest.mark.parametrize("name", list(GATES))
def test_gates_match_qiskit_on_random_states(name):
    circuit = random_state_circuit()
    GATES[name](circuit)
    assert np.abs(statevector(circuit) - Statevector(circuit).data).max() < 1e-12


@pytest.mark.parametrize("base, n_controls", [(base, k) for base in ("x", "z", "p", "unitary", "unitary2")
                                               for k in range(N - (base == "unitary2"))])
def test_any_number_of_controls_anywhere(base, n_controls):
    """0 to n-1 controls at random places, random open controls, the targets anywhere among them."""
    rng = np.random.default_rng(n_controls)
    width = 2 if base == "unitary2" else 1
    gate = {"x": lib.XGate(), "z": lib.ZGate(), "p": lib.PhaseGate(0.9), "unitary": lib.UnitaryGate(random_unitary(2, seed=1)),
            "unitary2": lib.UnitaryGate(u4(2))}[base]
    circuit = random_state_circuit(seed=n_controls)
    for trial in range(3):
        qubits = [int(q) for q in rng.permutation(N)[:n_controls + width]]
        state = int(rng.integers(2 ** n_controls))
        circuit.append(gate.control(n_controls, ctrl_state=state, annotated=trial == 1) if n_controls else gate, qubits)
    assert len(compile_circuit(circuit).gates) == len(circuit.data), "each gate kept whole"
    assert np.abs(statevector(circuit) - Statevector(circuit).data).max() < 1e-12


def test_a_random_circuit_of_every_operation_matches_aer():
    aer = pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")
    n = 7
    circuit = random_state_circuit(n)
    rng = np.random.default_rng(5)
    for step in range(60):
        qubits = [int(q) for q in rng.permutation(n)]
        choice = step % 5
        if choice == 0:
            circuit.mcx(qubits[:4], qubits[4])
        elif choice == 1:
            circuit.mcp(rng.uniform(-3, 3), qubits[:3], qubits[3])
        elif choice == 2:
            circuit.unitary(u4(step), qubits[:2])
        elif choice == 3:
            circuit.append(lib.UnitaryGate(random_unitary(2, seed=step)).control(2, ctrl_state=1, annotated=False),
                           qubits[:3])
        else:
            circuit.u(*rng.uniform(-3, 3, 3), qubits[0])
    simulator = aer.AerSimulator(method="statevector")
    saved = circuit.copy()
    saved.save_statevector()
    theirs = np.asarray(simulator.run(transpile(saved, simulator)).result().get_statevector())
    assert np.abs(statevector(circuit) - theirs).max() < 1e-12


def test_the_twenty_gates_keep_their_records():
    circuit = QuantumCircuit(3)
    circuit.h(0)
    circuit.cp(0.5, 2, 0)
    circuit.ccx(0, 1, 2)
    circuit.mcx([0, 1], 2)  # a ccx by another name
    circuit.mcx([0, 2], 1, ctrl_state=2)
    t = compile_circuit(circuit)
    assert t.gates["kind"].tolist() == [3, 19, 17, 17, 20]
    assert not t.gates["controls"][:4].any() and (t.gates["matrix"][:4] == -1).all()
    assert (t.gates["controls"][4], t.gates["values"][4], t.gates["qubits"][4, 0]) == (0b101, 0b100, 1)



def test_short_two_qubit_definitions_become_their_gates_and_unitaries_stay_dense():
    circuit = QuantumCircuit(3)
    circuit.rzz(0.4, 2, 0)
    circuit.unitary(random_unitary(4, seed=1), [0, 1])
    t = compile_circuit(circuit)
    assert t.gates["kind"].tolist() == [13, 12, 13, 21]  # cx rz cx, then one dense 4x4


# ---- initial states ----

def initial_circuit(kind):
    circuit = QuantumCircuit(4)
    if kind == "vector, all qubits":
        circuit.initialize(random_statevector(16, seed=2).data, range(4))
    elif kind == "int":
        circuit.initialize(11, [2, 0, 3, 1])
    elif kind == "labels on parts, StatePreparation":
        circuit.initialize("0+", [0, 2])
        circuit.append(lib.StatePreparation("1r"), [3, 1])
    elif kind == "some qubits, after gates on others":
        circuit.h(0)
        circuit.append(lib.StatePreparation(random_statevector(4, seed=3).data), [3, 1])
    circuit.cx(1, 0)
    circuit.mcx([0, 1, 3], 2)
    return circuit


@pytest.mark.parametrize("kind", ["vector, all qubits", "int", "labels on parts, StatePreparation",
                                  "some qubits, after gates on others"])
def test_initial_states(kind):
    circuit = initial_circuit(kind)
    assert compile_circuit(circuit).initial is not None
    assert np.abs(statevector(circuit) - Statevector(circuit).data).max() < 1e-12
    counts = Backend().run(circuit.measure_all(inplace=False), shots=20000, seed_simulator=1).result().get_counts()
    assert chi_square_p(counts, Statevector(circuit).probabilities_dict()) > P_THRESHOLD


def test_a_state_that_is_not_normalised_is_refused():
    circuit = QuantumCircuit(2)
    circuit.initialize([0.6, 0.8, 0, 0], [0, 1])
    circuit.data[0].operation.params = [0.6, 0.8, 0.1, 0]
    with pytest.raises(ValueError, match=r"instruction 0 \('initialize'\).*sum to 1.01"):
        statevector(circuit)


@pytest.mark.parametrize("where", ["after a gate on its qubits", "in a definition"])
def test_a_state_prepared_later_is_named(where):
    circuit = QuantumCircuit(2)
    circuit.h(1)
    if where == "after a gate on its qubits":
        circuit.initialize("01", [0, 1])
    else:
        inner = QuantumCircuit(2)
        inner.initialize("01", [0, 1])
        circuit.append(inner.to_instruction(), [0, 1])
    with pytest.raises(UnsupportedCircuitError, match=r"instruction 1 \('(initialize|circuit-\d+)'\)"):
        Sampler().run([circuit.measure_all(inplace=False)])


# ---- the primitives on them, parameters open ----

def swept_circuit():
    """Open parameters in gates outside the twenty (translated by the transpiler) beside kept ones."""
    a, b = Parameter("a"), Parameter("b")
    circuit = QuantumCircuit(4)
    circuit.initialize("+0-1", range(4))
    circuit.rzz(a, 0, 2)
    circuit.mcx([0, 1, 2], 3)
    circuit.crx(2 * b, 3, 1)
    circuit.u(a, b, 0.3, 2)
    circuit.append(lib.UnitaryGate(u4(8)).control(1, annotated=False), [2, 3, 0])
    circuit.ry(a - b, 0)
    return circuit


def test_estimator_and_sampler_sweep_the_new_operations():
    circuit = swept_circuit()
    values = np.random.default_rng(3).uniform(-3, 3, (3, 2))
    observable = SparsePauliOp(["ZZII", "XIYZ", "IIXX"], [0.5, 1.0, -0.75])
    ours = Estimator().run([(circuit, observable, values)]).result()[0].data.evs
    reference = StatevectorEstimator().run([(circuit, observable, values)]).result()[0].data.evs
    assert np.abs(ours - reference).max() < 1e-12
    measured = circuit.measure_all(inplace=False)
    result = Sampler(seed=2).run([(measured, values, 20000)]).result()[0].data.meas
    for i in range(3):
        probabilities = dict(enumerate(Statevector(circuit.assign_parameters(values[i])).probabilities()))
        assert chi_square_p({int(k, 2): n for k, n in result.get_counts(i).items()}, probabilities) > P_THRESHOLD


# ---- conversion speed ----

def grover(n):
    iterations = int(math.pi / 4 * math.sqrt(2 ** n))
    operator = lib.grover_operator(oracle(n))
    circuit = QuantumCircuit(n)
    circuit.h(range(n))
    for _ in range(iterations):
        circuit.compose(operator, inplace=True)
    circuit.measure_all()
    return circuit


def test_converting_grover_at_20_qubits_is_faster_than_transpiling_it():
    """The optimal 804 iterations: 72,000 instructions, 1,608 of them 19-controlled X gates."""
    circuit = grover(20)
    start = time.perf_counter()
    t = compile_circuit(circuit)
    ours = time.perf_counter() - start
    start = time.perf_counter()
    transpile(circuit, optimization_level=0)
    theirs = time.perf_counter() - start
    assert len(t.gates) == len(circuit.data) - 21  # the measurements and the barrier
    assert ours < theirs, (ours, theirs)
