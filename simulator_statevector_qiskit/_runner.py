"""Work units of the primitives and the backend, run in this process or on any concurrent.futures.Executor.

A unit is plain data (packed gates, a slice of the angle table, numbers) and a top-level function
of this module, so it pickles for a process pool or a Dask cluster, and a worker needs only this
package installed. Units are cut along rows (parameter sets) and never change what a row computes:
the rows of a unit draw their shots from the keystream position of their element index, and
expectation values depend only on their row. So any cut, on any executor, gives the same bits.
"""
from __future__ import annotations

import secrets
import uuid
from concurrent.futures import Executor
from typing import Any, Callable, Generic, List, Optional, Sequence, Tuple, TypeVar

import numpy as np
from qiskit.primitives import BasePrimitiveJob
from qiskit.providers import JobStatus

from simulator_statevector_qiskit import _native

T = TypeVar("T")

# How many units one PUB (or one run of circuits) is cut into when an executor is given.
UNITS_PER_BATCH = 16


def sample_rows(n_qubits: int, gates: bytes, angles: np.ndarray, shots: int, seed: int, first: int,
                matrices: bytes = b"", initial: bytes = b"", dynamic: bool = False) -> np.ndarray:
    """The outcome of every shot (rows x shots, uint64) of the rows of `angles`, the first being element `first`.

    A static circuit's outcomes are basis indices; a dynamic one's (which measures in its records)
    are its classical bits, bit c for classical bit c.
    """
    rows, columns = angles.shape
    run = _native.run_dynamic if dynamic else _native.sample
    raw = run(n_qubits, gates, np.ascontiguousarray(angles, dtype=np.float64).tobytes(), columns, rows, shots, seed,
              first, matrices, initial)
    return np.frombuffer(raw, dtype=np.uint64).reshape(rows, shots)


def sample_circuits(units: Sequence[Tuple[int, bytes, int, int, int, bytes, bytes, bool]]) -> List[np.ndarray]:
    """sample_rows for several circuits without open angles: (n_qubits, gates, shots, seed, element, matrices,
    initial, dynamic) each."""
    return [sample_rows(n, gates, np.zeros((1, 0)), shots, seed, element, matrices, initial, dynamic)[0]
            for n, gates, shots, seed, element, matrices, initial, dynamic in units]


def expectation_rows(n_qubits: int, gates: bytes, angles: np.ndarray, terms: bytes, starts: bytes,
                     tasks: np.ndarray, matrices: bytes = b"", initial: bytes = b"") -> np.ndarray:
    """For each (row, observable) of `tasks` (rows of `angles`, observables as packed terms), its expectation value."""
    rows, columns = angles.shape
    raw = _native.expectation_values(n_qubits, gates, np.ascontiguousarray(angles, dtype=np.float64).tobytes(),
                                     columns, rows, terms, starts,
                                     np.ascontiguousarray(tasks, dtype=np.uint64).tobytes(), matrices, initial)
    return np.frombuffer(raw, dtype=np.float64)


def cuts(count: int, executor: Optional[Executor]) -> List[Tuple[int, int]]:
    """[start, end) ranges that split `count` items into units: one without an executor, up to UNITS_PER_BATCH with one."""
    parts = 1 if executor is None else max(1, min(count, UNITS_PER_BATCH))
    bounds = [count * i // parts for i in range(parts + 1)]
    return [(a, b) for a, b in zip(bounds, bounds[1:]) if b > a] or [(0, 0)]


class Done(Generic[T]):
    """A unit already computed in this process, with the interface of a future that result() needs."""

    def __init__(self, value: T) -> None:
        self._value = value

    def result(self) -> T:
        return self._value

    def done(self) -> bool:
        return True

    def cancel(self) -> bool:
        return False

    def cancelled(self) -> bool:
        return False


def submit(executor: Optional[Executor], function: Callable[..., T], *args: Any) -> Any:
    """function(*args) on the executor (a future), or at once in this process without one."""
    if executor is None:
        return Done(function(*args))
    return executor.submit(function, *args)


def seed64(seed: Any) -> int:
    """A 64-bit seed for one run: from an int, drawn from a NumPy Generator, or from the OS for None."""
    if seed is None:
        return secrets.randbits(64)
    if isinstance(seed, np.random.Generator):
        return int(seed.integers(0, 2**64, dtype=np.uint64))
    return int(seed) % 2**64


class PrimitiveJob(BasePrimitiveJob, Generic[T]):
    """The job of a Sampler or Estimator run: its units run in this process or on the executor, and
    result() gathers them into the PrimitiveResult."""

    def __init__(self, futures: List[Any], assemble: Callable[[List[Any]], T]) -> None:
        super().__init__(job_id=str(uuid.uuid4()))
        self._futures = futures
        self._assemble = assemble
        self._result: Optional[T] = None

    def result(self) -> T:
        """The result, waiting for units still running."""
        if self._result is None:
            self._result = self._assemble([f.result() for f in self._futures])
        return self._result

    def status(self) -> JobStatus:
        """DONE once every unit has finished, CANCELLED when one was cancelled, RUNNING otherwise."""
        if self.cancelled():
            return JobStatus.CANCELLED
        return JobStatus.DONE if self.done() else JobStatus.RUNNING

    def done(self) -> bool:
        """Whether every unit has finished."""
        return all(f.done() for f in self._futures)

    def running(self) -> bool:
        """Whether a unit is still running."""
        return not self.done()

    def cancelled(self) -> bool:
        """Whether a unit was cancelled."""
        return any(f.cancelled() for f in self._futures)

    def in_final_state(self) -> bool:
        """Whether the job has finished or was cancelled."""
        return self.done() or self.cancelled()

    def cancel(self) -> bool:
        """Cancels the units that have not started; True when at least one was."""
        return any([f.cancel() for f in self._futures])
