"""Estimator: Qiskit's EstimatorV2 primitive on simulator_statevector, expectation values computed natively."""
from __future__ import annotations

from concurrent.futures import Executor
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple

import numpy as np
from qiskit.primitives import BaseEstimatorV2, DataBin, PrimitiveResult, PubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub, EstimatorPubLike

from simulator_statevector_qiskit import _runner
from simulator_statevector_qiskit._compile import compile_circuit
from simulator_statevector_qiskit._translate import Template, UnsupportedCircuitError

# One Pauli term as the compiled module reads it: X mask, Z mask, coefficient.
PACKED_TERM = np.dtype([("x", "<u8"), ("z", "<u8"), ("coeff", "<f8")])

# Single-qubit projectors that Qiskit's observables may hold, as (Pauli, sign) halves:
# |0><0| = (I + Z) / 2, |1><1| = (I - Z) / 2, and likewise for X (+, -) and Y (r, l).
PROJECTORS = {"0": "Z", "1": "Z", "+": "X", "-": "X", "r": "Y", "l": "Y"}
NEGATIVE = frozenset("1-l")


def pauli_terms(label: str, coeff: float) -> List[Tuple[str, float]]:
    """A term of Qiskit's sparse observables as Pauli terms: itself, or the expansion of its projectors."""
    terms = [("", coeff)]
    for char in label:
        if char in PROJECTORS:
            sign = -0.5 if char in NEGATIVE else 0.5
            terms = [(head + p, c * f) for head, c in terms for p, f in (("I", 0.5), (PROJECTORS[char], sign))]
        else:
            terms = [(head + char, c) for head, c in terms]
    return terms


def pack_observables(observables: List[Mapping[str, Any]]) -> Tuple[bytes, bytes]:
    """Packed terms of the observables side by side, and the offset where each observable's terms begin (and the end)."""
    records: List[Tuple[int, int, float]] = []
    starts = [0]
    for observable in observables:
        for label, coeff in observable.items():
            for pauli, c in pauli_terms(label, float(np.real(coeff))):
                n = len(pauli)
                x = z = 0
                for i, char in enumerate(pauli):  # the label's last character is qubit 0
                    bit = 1 << (n - 1 - i)
                    if char in "XY":
                        x |= bit
                    if char in "ZY":
                        z |= bit
                records.append((x, z, c))
        starts.append(len(records))
    return np.array(records, dtype=PACKED_TERM).tobytes(), np.array(starts, dtype=np.uint64).tobytes()


class Estimator(BaseEstimatorV2):
    """Qiskit's EstimatorV2 on simulator_statevector, constructed like Qiskit's StatevectorEstimator.

    Observables (SparsePauliOp, Pauli strings, ObservablesArray) are broadcast against the
    bindings as Qiskit broadcasts them. Each parameter set's state is made once, and the
    expectation values of all observables that meet it are taken natively from it: one pass over
    the state per group of Pauli terms that flip the same qubits, every sum in a fixed order, so
    the same input gives the same bits (for any thread count and executor).

    With precision 0 (the default), `evs` are exact and `stds` 0. A positive precision adds
    Gaussian noise of that standard deviation drawn as Qiskit's StatevectorEstimator draws it (each
    PUB from numpy.random.default_rng(seed), values in order), and `stds` is the precision.

    Args:
        default_precision: precision of a PUB that gives none, when run() gives none either.
        seed: seed of the noise (int, NumPy Generator or None).
        executor: a concurrent.futures.Executor over which each PUB's parameter sets are spread in chunks.
    """

    def __init__(self, *, default_precision: float = 0.0, seed: Any = None,
                 executor: Optional[Executor] = None) -> None:
        self._default_precision = default_precision
        self._seed = seed
        self._executor = executor

    @property
    def default_precision(self) -> float:
        """Precision of a PUB that gives none."""
        return self._default_precision

    @property
    def seed(self) -> Any:
        """The seed given at construction."""
        return self._seed

    def run(self, pubs: Iterable[EstimatorPubLike], *,
            precision: Optional[float] = None) -> _runner.PrimitiveJob[PrimitiveResult[PubResult]]:
        """Estimates every PUB; the job's result() is a PrimitiveResult of one PubResult per PUB."""
        if precision is None:
            precision = self._default_precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        for pub in coerced:
            pub.validate()
        templates: Dict[int, Template] = {}
        futures: List[Any] = []
        plans: List[Tuple[EstimatorPub, Tuple[int, ...], np.ndarray, int]] = []
        for pub in coerced:
            t = templates.get(id(pub.circuit)) or templates.setdefault(id(pub.circuit), compile_circuit(pub.circuit))
            if t.dynamic is not None:
                raise UnsupportedCircuitError(t.dynamic)
            bindings, observables = pub.parameter_values, pub.observables
            shape = np.broadcast_shapes(bindings.shape, observables.shape)
            row = np.broadcast_to(np.arange(bindings.size).reshape(bindings.shape), shape).ravel()
            observable = np.broadcast_to(np.arange(observables.size).reshape(observables.shape), shape).ravel()
            order = np.argsort(row, kind="stable")
            tasks = np.stack([row[order], observable[order]], axis=1)
            values = bindings.as_array(t.parameters).reshape(bindings.size, len(t.parameters))
            angles = t.angles(values)
            terms, starts = pack_observables(list(observables.ravel().tolist()))
            gates, matrices, initial = t.packed_gates(), t.packed_matrices(), t.packed_initial()
            units = 0
            # Units hold whole rows: split the tasks where the row changes.
            for a, b in _runner.cuts(bindings.size, self._executor):
                lo, hi = np.searchsorted(tasks[:, 0], [a, b])
                if hi > lo:
                    part = tasks[lo:hi].copy()
                    part[:, 0] -= a
                    futures.append(_runner.submit(self._executor, _runner.expectation_rows, t.n_qubits, gates,
                                                  angles[a:b], terms, starts, part, matrices, initial))
                    units += 1
            plans.append((pub, shape, order, units))

        def assemble(parts: List[np.ndarray]) -> PrimitiveResult[PubResult]:
            results = []
            at = 0
            for pub, shape, order, units in plans:
                flat = np.empty(order.size, dtype=np.float64)
                flat[order] = np.concatenate(parts[at:at + units]) if units else np.empty(0)
                at += units
                evs = flat.reshape(shape)
                stds = np.zeros(shape)
                if pub.precision != 0:
                    rng = np.random.default_rng(self._seed)  # each PUB's noise from the seed, as the reference
                    evs = np.asarray(rng.normal(evs, pub.precision), dtype=np.float64).reshape(shape)
                    stds = np.full(shape, pub.precision, dtype=np.float64)
                results.append(PubResult(DataBin(evs=evs, stds=stds, shape=shape),
                                         metadata={"target_precision": pub.precision,
                                                   "circuit_metadata": pub.circuit.metadata}))
            return PrimitiveResult(results, metadata={"version": 2})

        return _runner.PrimitiveJob(futures, assemble)
