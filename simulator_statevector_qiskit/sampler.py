"""Sampler: Qiskit's SamplerV2 primitive on simulator_statevector."""
from __future__ import annotations

from concurrent.futures import Executor
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
from qiskit.primitives import BaseSamplerV2, DataBin, PrimitiveResult, SamplerPubResult
from qiskit.primitives.containers import BitArray
from qiskit.primitives.containers.sampler_pub import SamplerPub, SamplerPubLike

from simulator_statevector_qiskit import _runner
from simulator_statevector_qiskit._compile import compile_circuit
from simulator_statevector_qiskit._translate import Template


def register_bytes(outcomes: np.ndarray, qubits: Sequence[int]) -> np.ndarray:
    """The bits of one classical register for each outcome, as BitArray packs them.

    `qubits[k]` is the qubit whose value bit k of the register holds, or -1 for 0. The result has
    one more axis than `outcomes`: the register's bytes, most significant first.
    """
    n_bytes = (len(qubits) + 7) // 8
    out = np.zeros(outcomes.shape + (n_bytes,), dtype=np.uint8)
    for k, q in enumerate(qubits):
        if q >= 0:
            out[..., n_bytes - 1 - k // 8] |= (((outcomes >> np.uint64(q)) & np.uint64(1)) << np.uint64(k % 8)).astype(
                np.uint8)
    return out


class Sampler(BaseSamplerV2):
    """Qiskit's SamplerV2 on simulator_statevector, constructed like Qiskit's StatevectorSampler.

    Each PUB's circuit is translated once, as it is written (many-controlled gates, one- and
    two-qubit unitaries and prepared initial states kept whole), and replayed natively for every
    parameter set of its bindings (any shape, broadcast as Qiskit's BindingsArray does).
    Measurements go into any classical registers, in any qubit-to-bit map, and a bit that no
    measurement writes reads 0; the result holds one BitArray per register. Dynamic circuits
    (measurements that further gates follow, resets, if_else on a classical bit or register) run
    with their shots branched at each measurement; their shots come back in a seeded random order,
    a static circuit's in the order drawn. What cannot run (other control flow, more than 64
    classical bits in a dynamic circuit) raises UnsupportedCircuitError (a ValueError and a
    QiskitError) when run() is called.

    Args:
        default_shots: shots of a PUB that gives none, when run() gives none either.
        seed: an int gives the same bits on every run and machine; a NumPy Generator gives one
            64-bit seed per run(); None draws one from the operating system per run().
        executor: a concurrent.futures.Executor (a process pool, Dask's Client.get_executor())
            over which each PUB's parameter sets are spread in chunks; the results are those of
            a run in this process, bit for bit.
    """

    def __init__(self, *, default_shots: int = 1024, seed: Any = None, executor: Optional[Executor] = None) -> None:
        self._default_shots = default_shots
        self._seed = seed
        self._executor = executor

    @property
    def default_shots(self) -> int:
        """Shots of a PUB that gives none."""
        return self._default_shots

    @property
    def seed(self) -> Any:
        """The seed given at construction."""
        return self._seed

    def run(self, pubs: Iterable[SamplerPubLike], *,
            shots: Optional[int] = None) -> _runner.PrimitiveJob[PrimitiveResult[SamplerPubResult]]:
        """Samples every PUB; the job's result() is a PrimitiveResult of one SamplerPubResult per PUB."""
        if shots is None:
            shots = self._default_shots
        coerced = [SamplerPub.coerce(pub, shots) for pub in pubs]
        for pub in coerced:
            pub.validate()
        seed = _runner.seed64(self._seed)
        templates: Dict[int, Template] = {}
        futures: List[Any] = []
        plans: List[Tuple[SamplerPub, Template, int]] = []
        first = 0  # the element index of each PUB's first parameter set: its keystream position
        for pub in coerced:
            t = templates.get(id(pub.circuit)) or templates.setdefault(id(pub.circuit), compile_circuit(pub.circuit))
            rows = pub.parameter_values.size
            units = 0
            if any(q >= 0 for q in t.clbit_qubits) and pub.shots > 0:
                values = pub.parameter_values.as_array(t.parameters).reshape(rows, len(t.parameters))
                angles = t.angles(values)
                gates, matrices, initial = t.packed_gates(), t.packed_matrices(), t.packed_initial()
                for a, b in _runner.cuts(rows, self._executor):
                    futures.append(_runner.submit(self._executor, _runner.sample_rows, t.n_qubits, gates,
                                                  angles[a:b], pub.shots, seed, first + a, matrices, initial,
                                                  t.dynamic is not None))
                    units += 1
            plans.append((pub, t, units))
            first += rows

        def assemble(parts: List[np.ndarray]) -> PrimitiveResult[SamplerPubResult]:
            results = []
            at = 0
            for pub, t, units in plans:
                shape = pub.parameter_values.shape
                if units:
                    outcomes = np.concatenate(parts[at:at + units]).reshape(shape + (pub.shots,))
                else:
                    outcomes = np.zeros(shape + (pub.shots,), dtype=np.uint64)
                at += units
                arrays = {name: BitArray(register_bytes(outcomes, [t.clbit_qubits[c] for c in clbits]), len(clbits))
                          for name, clbits in t.registers}
                results.append(SamplerPubResult(DataBin(**arrays, shape=shape),
                                                metadata={"shots": pub.shots, "circuit_metadata": pub.circuit.metadata}))
            return PrimitiveResult(results, metadata={"version": 2})

        return _runner.PrimitiveJob(futures, assemble)
