"""Qiskit on simulator_statevector: the primitives Sampler and Estimator, a Backend, and the circuit bridge.

    pip install "simulator_statevector[qiskit]"

    from simulator_statevector_qiskit import Sampler, Estimator, Backend, from_qiskit, statevector

Sampler and Estimator are Qiskit's SamplerV2 and EstimatorV2 primitives, constructed like
Qiskit's StatevectorSampler and StatevectorEstimator; Backend is a BackendV2 for transpile and
backend.run. All three take an optional concurrent.futures.Executor that they spread work over.
from_qiskit, from_qasm2 and from_qasm3 turn circuits into simulator_statevector.QuantumCircuit;
statevector(circuit) gives a Qiskit circuit's final state.
"""
try:
    import qiskit  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "simulator_statevector_qiskit needs Qiskit: pip install \"simulator_statevector[qiskit]\" "
        "(or pip install qiskit)") from error

from simulator_statevector_qiskit._translate import UnsupportedCircuitError
from simulator_statevector_qiskit.backend import Backend
from simulator_statevector_qiskit.bridge import from_qasm2, from_qasm3, from_qiskit, gate_list, statevector
from simulator_statevector_qiskit.estimator import Estimator
from simulator_statevector_qiskit.sampler import Sampler

__version__ = "0.1.0"
__all__ = ["Sampler", "Estimator", "Backend", "from_qiskit", "from_qasm2", "from_qasm3", "gate_list",
           "statevector", "UnsupportedCircuitError"]
