"""Backend: a Qiskit BackendV2 that samples circuits with simulator_statevector."""
from __future__ import annotations

import uuid
import warnings
from concurrent.futures import Executor
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from qiskit import QuantumCircuit as QiskitCircuit
from qiskit.circuit import IfElseOp, Measure, Parameter, Reset
from qiskit.circuit import library as lib
from qiskit.providers import BackendV2, JobStatus, JobV1, Options
from qiskit.result import Result
from qiskit.transpiler import Target

import simulator_statevector_qiskit
from simulator_statevector_qiskit import _runner
from simulator_statevector_qiskit._compile import compile_circuit
from simulator_statevector_qiskit._translate import Template, unbound_error

# The twenty gates as Qiskit's gate classes, with a parameter where a gate takes an angle.
_THETA = Parameter("theta")
TARGET_GATES = (lib.XGate(), lib.YGate(), lib.ZGate(), lib.HGate(), lib.SGate(), lib.SdgGate(), lib.TGate(),
                lib.TdgGate(), lib.SXGate(), lib.SXdgGate(), lib.RXGate(_THETA), lib.RYGate(_THETA),
                lib.RZGate(_THETA), lib.CXGate(), lib.SwapGate(), lib.CYGate(), lib.CZGate(), lib.CCXGate(),
                lib.CSwapGate(), lib.CPhaseGate(_THETA))
# Kept whole on any number of qubits: many-controlled X and phase, and dense unitaries (the backend
# runs those of one and two qubits as they are and larger ones by their definition).
VARIADIC_GATES = (("mcx", lib.MCXGate), ("mcphase", lib.MCPhaseGate), ("unitary", lib.UnitaryGate))
MAX_QUBITS = 30
OPTIONS = ("shots", "seed_simulator", "memory")


def clbit_values(outcomes: np.ndarray, clbit_qubits: Sequence[int]) -> np.ndarray:
    """The classical bits of every shot as one integer each (bit c is classical bit c): uint64, or
    Python ints beyond 64 classical bits."""
    if len(clbit_qubits) <= 64:
        values = np.zeros(outcomes.shape, dtype=np.uint64)
        for c, q in enumerate(clbit_qubits):
            if q >= 0:
                values |= ((outcomes >> np.uint64(q)) & np.uint64(1)) << np.uint64(c)
        return values
    return np.array([sum(((int(o) >> q) & 1) << c for c, q in enumerate(clbit_qubits) if q >= 0) for o in outcomes],
                    dtype=object)


class SimulatorJob(JobV1):
    """The job of Backend.run: its circuits run in this process or on the backend's executor."""

    def __init__(self, backend: "Backend", futures: List[Any], circuits: List[QiskitCircuit],
                 templates: List[Template], shots: int, seed: int, memory: bool) -> None:
        super().__init__(backend, str(uuid.uuid4()))
        self._futures = futures
        self._circuits = circuits
        self._templates = templates
        self._shots = shots
        self._seed = seed
        self._memory = memory
        self._result: Optional[Result] = None

    def submit(self) -> None:
        """Nothing to do: Backend.run has started the job."""

    def status(self) -> JobStatus:
        """DONE once every circuit has run, RUNNING before."""
        return JobStatus.DONE if all(f.done() for f in self._futures) else JobStatus.RUNNING

    def result(self) -> Result:
        """Qiskit's Result: get_counts() with Qiskit's keys (registers apart, clbit 0 rightmost), and
        get_memory() when the run asked for memory=True."""
        if self._result is None:
            outcomes = [o for f in self._futures for o in f.result()]
            experiments = []
            for index, (circuit, t, shots) in enumerate(zip(self._circuits, self._templates, outcomes)):
                values = clbit_values(shots, t.clbit_qubits)
                keys, counts = np.unique(values, return_counts=True)
                data: Dict[str, Any] = {"counts": {hex(int(k)): int(n) for k, n in zip(keys, counts)}}
                if self._memory:
                    data["memory"] = [hex(v) for v in values.tolist()]
                header = {"name": circuit.name, "memory_slots": circuit.num_clbits, "n_qubits": circuit.num_qubits,
                          "creg_sizes": [[r.name, r.size] for r in circuit.cregs], "metadata": circuit.metadata}
                experiments.append({"shots": self._shots, "success": True, "data": data, "header": header,
                                    "seed_simulator": self._seed, "status": "DONE",
                                    "metadata": {"element": index}})
            self._result = Result.from_dict({
                "backend_name": self._backend.name, "backend_version": self._backend.backend_version,
                "job_id": self.job_id(), "success": True, "results": experiments, "status": "COMPLETED"})
        return self._result


class Backend(BackendV2):
    """A Qiskit BackendV2 that samples circuits on simulator_statevector.

    Its Target holds the twenty gates, many-controlled X and phase gates, dense unitaries, measure,
    reset and if_else on up to 30 qubits, with no connectivity limit, so transpile(circuit, backend)
    keeps every qubit where it is and these operations whole. run(circuits, shots=1024,
    seed_simulator=None, memory=False) returns a job whose result() gives get_counts() and, with
    memory=True, get_memory(), as Qiskit's simulators do. Circuits run as they come (no transpile
    needed): many-controlled gates, one- and two-qubit unitaries and prepared initial states are
    kept whole, and dynamic circuits (measurements that further gates follow, resets, if_else on a
    classical bit or register) run with their shots branched at each measurement.

    Args:
        executor: a concurrent.futures.Executor over which the circuits of a run are spread in
            chunks; the results are those of a run in this process, bit for bit.
    """

    def __init__(self, *, executor: Optional[Executor] = None) -> None:
        super().__init__(name="simulator_statevector", backend_version=simulator_statevector_qiskit.__version__,
                         description="Exact state-vector simulation of 1 to 30 qubits")
        self._executor = executor
        self._target = Target(num_qubits=MAX_QUBITS, description="the gates of simulator_statevector")
        for gate in TARGET_GATES:
            self._target.add_instruction(gate)
        for name, cls in VARIADIC_GATES:
            self._target.add_instruction(cls, name=name)
        self._target.add_instruction(Measure())
        self._target.add_instruction(Reset())
        self._target.add_instruction(IfElseOp, name="if_else")

    @property
    def target(self) -> Target:
        """The twenty gates, mcx, mcphase, unitary, measure, reset and if_else, on any qubits."""
        return self._target

    @property
    def max_circuits(self) -> None:
        """No limit."""
        return None

    @classmethod
    def _default_options(cls) -> Options:
        return Options(shots=1024, seed_simulator=None, memory=False)

    def run(self, run_input: Union[QiskitCircuit, List[QiskitCircuit]], **options: Any) -> SimulatorJob:
        """Samples each circuit `shots` times; seed_simulator (an int) makes the counts repeatable."""
        unknown = sorted(set(options) - set(OPTIONS))
        if unknown:
            warnings.warn(f"options {', '.join(unknown)} are not used by this backend", stacklevel=2)
        shots = int(options.get("shots", self.options.shots))
        seed = _runner.seed64(options.get("seed_simulator", self.options.seed_simulator))
        memory = bool(options.get("memory", self.options.memory))
        circuits = [run_input] if isinstance(run_input, QiskitCircuit) else list(run_input)
        templates = []
        for circuit in circuits:
            error = unbound_error(circuit)
            if error:
                raise error
            templates.append(compile_circuit(circuit))
        units: List[Tuple[int, bytes, int, int, int, bytes, bytes, bool]] = [
            (t.n_qubits, t.packed_gates(), shots, seed, element, t.packed_matrices(), t.packed_initial(),
             t.dynamic is not None) for element, t in enumerate(templates)]
        futures = [_runner.submit(self._executor, _runner.sample_circuits, units[a:b])
                   for a, b in _runner.cuts(len(units), self._executor)]
        return SimulatorJob(self, futures, circuits, templates, shots, seed, memory)
