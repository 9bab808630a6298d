"""Backend: transpile to its Target, backend.run as Qiskit's simulators answer it, library circuits."""
import collections

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit", reason="the Qiskit package needs qiskit: pip install '.[qiskit]'")

from qiskit import transpile  # noqa: E402
from qiskit.circuit.library import QFTGate, efficient_su2, qaoa_ansatz, quantum_volume  # noqa: E402
from qiskit.quantum_info import SparsePauliOp, Statevector  # noqa: E402

from simulator_statevector_qiskit import Backend  # noqa: E402
from simulator_statevector_qiskit._translate import GATES  # noqa: E402
from test_qiskit_primitives import P_THRESHOLD, chi_square_p, registers_circuit  # noqa: E402


def qft():
    circuit = qiskit.QuantumCircuit(5)
    circuit.x([0, 3])
    circuit.h(1)
    circuit.append(QFTGate(5), range(5))
    return circuit


def bound(circuit, seed=3):
    return circuit.assign_parameters(np.random.default_rng(seed).uniform(-3, 3, circuit.num_parameters))


LIBRARY = {
    "QFT": qft,
    "QuantumVolume": lambda: quantum_volume(5, seed=3),
    "EfficientSU2": lambda: bound(efficient_su2(5, reps=2)),
    "QAOA ansatz": lambda: bound(qaoa_ansatz(SparsePauliOp(["ZZIII", "IZZII", "IIZZI", "IIIZZ", "ZIIIZ"]), reps=2)),
}


@pytest.mark.parametrize("name", list(LIBRARY))
def test_library_circuits_through_transpile(name):
    backend = Backend()
    circuit = LIBRARY[name]()
    transpiled = transpile(circuit.measure_all(inplace=False), backend, seed_transpiler=1)
    assert transpiled.num_qubits == 5
    assert {i.operation.name for i in transpiled.data} <= set(GATES) | {"measure", "barrier", "unitary", "mcx", "mcphase"}
    counts = backend.run(transpiled, shots=20000, seed_simulator=3).result().get_counts()
    probabilities = {format(k, "05b"): p for k, p in enumerate(Statevector(circuit).probabilities())}
    assert chi_square_p(counts, probabilities) > P_THRESHOLD


def test_counts_and_memory_read_like_aer():
    aer = pytest.importorskip("qiskit_aer", reason="Qiskit Aer is not installed: pip install '.[bench]'")
    import qiskit_aer.primitives  # noqa: F401
    circuits = [registers_circuit(), qft().measure_all(inplace=False)]
    result = Backend().run(circuits, shots=300, seed_simulator=5, memory=True).result()
    theirs = aer.AerSimulator().run(transpile(circuits, aer.AerSimulator()), shots=300, seed_simulator=5,
                                    memory=True).result()
    assert result.get_counts(0) == theirs.get_counts(0) == {"1100000000 10 101": 300}
    assert set(result.get_counts(1)) <= set(Statevector(qft()).probabilities_dict())
    for i in range(2):
        memory = result.get_memory(i)
        assert len(memory) == 300 and collections.Counter(memory) == result.get_counts(i)
        assert len(theirs.get_memory(i)[0]) == len(memory[0])
    again = Backend().run(circuits, shots=300, seed_simulator=5, memory=True).result()
    assert again.get_memory(1) == result.get_memory(1)


def test_transpile_keeps_dynamic_circuits_and_many_controls_whole():
    circuit = qiskit.QuantumCircuit(4, 2)
    circuit.h(range(3))
    circuit.measure(0, 0)
    with circuit.if_test((circuit.clbits[0], 1)):
        circuit.mcx([0, 1, 2], 3)
    circuit.reset(0)
    circuit.mcp(0.3, [1, 2, 3], 0)
    circuit.measure(3, 1)
    transpiled = transpile(circuit, Backend())
    assert transpiled.count_ops() == circuit.count_ops()
    counts = Backend().run(transpiled, shots=20000, seed_simulator=2).result().get_counts()
    # c1 (qubit 3) is 1 exactly when the measured qubit 0 and qubits 1 and 2 were all 1
    assert chi_square_p(counts, {"00": 0.5, "01": 0.5 - 1 / 8, "11": 1 / 8}) > P_THRESHOLD


def test_code_written_for_aer_runs_with_the_backend_swapped_in():
    backend = Backend()  # was: AerSimulator()
    circuit = qiskit.QuantumCircuit(3, 3)
    circuit.h(0)
    circuit.cx(0, 1)
    circuit.cx(1, 2)
    circuit.measure([0, 1, 2], [0, 1, 2])
    job = backend.run(transpile(circuit, backend), shots=1000, seed_simulator=42)
    counts = job.result().get_counts(circuit)
    assert set(counts) == {"000", "111"} and sum(counts.values()) == 1000
    assert job.status().name == "DONE" and backend.options.shots == 1024
    assert backend.run(circuit).result().get_counts().keys() <= {"000", "111"}
    with pytest.warns(UserWarning, match="max_parallel_threads"):
        backend.run(circuit, max_parallel_threads=1)
