"""Qiskit circuits and OpenQASM text as simulator_statevector circuits.

    from simulator_statevector_qiskit import from_qiskit
    circuit, phase = from_qiskit(qiskit_circuit)
    amplitudes = circuit.statevector() * cmath.exp(1j * phase)   # Qiskit's state, phase included
"""
from __future__ import annotations

import cmath
from typing import List, Tuple

import numpy as np
import simulator_statevector
from qiskit import QuantumCircuit as QiskitCircuit

from simulator_statevector_qiskit import _native
from simulator_statevector_qiskit._compile import compile_circuit

from simulator_statevector_qiskit._translate import (ANGLE_GATES, GATES, QUBITS, Template, UnsupportedCircuitError, _number,
                                                     template, unbound_error)

Gate = Tuple[str, Tuple[int, ...], Tuple[float, ...]]


def _gates(t: Template) -> List[Gate]:
    out: List[Gate] = []
    for record in t.gates:
        name = GATES[int(record["kind"])]
        angles: Tuple[float, ...] = (float(record["angle"]),) if name in ANGLE_GATES else ()
        out.append((name, tuple(int(q) for q in record["qubits"][:QUBITS[name]]), angles))
    return out


def gate_list(circuit: QiskitCircuit) -> Tuple[List[Gate], float]:
    """The circuit as ([(name, qubits, angles), ...], global_phase) in the twenty gates of simulator_statevector.

    Plain data: names from the twenty gates, qubit indices as ints, angles as floats. Anything
    else is transpiled to them at optimization level 0: nothing is merged or cancelled, every qubit
    keeps its index, and the gates on each qubit keep their order (gates on disjoint qubits may
    trade places). Barriers and delays are ignored; final measurements are dropped (a simulator
    run samples every qubit). UnsupportedCircuitError (a ValueError and a QiskitError) names the
    instruction and its position for resets, control flow, classical conditions and measurements
    followed by further gates on the same qubit, and lists unbound parameters.
    """
    error = unbound_error(circuit)
    if error:
        raise error
    t = template(circuit)
    return _gates(t), _number(t.global_phase)


def build(n_qubits: int, gates: List[Gate]) -> simulator_statevector.QuantumCircuit:
    """A simulator_statevector.QuantumCircuit recording `gates`, (name, qubits, angles) triples."""
    circuit = simulator_statevector.QuantumCircuit(n_qubits)
    for name, qubits, angles in gates:
        getattr(circuit, name)(*qubits, *angles)
    return circuit


def from_qiskit(circuit: QiskitCircuit) -> Tuple[simulator_statevector.QuantumCircuit, float]:
    """A Qiskit QuantumCircuit as (simulator_statevector.QuantumCircuit, global_phase).

    Qiskit's state is ours times exp(1j * global_phase); counts are unaffected by the phase, and
    their keys read like Qiskit's when qubit i was measured into classical bit i. Errors as for
    gate_list.
    """
    gates, phase = gate_list(circuit)
    return build(circuit.num_qubits, gates), phase


def statevector(circuit: QiskitCircuit) -> np.ndarray:
    """The final state of a Qiskit circuit: complex128, Qiskit's order (qubit 0 is bit 0 of the index), the
    circuit's global phase included, as qiskit.quantum_info.Statevector(circuit).data.

    The circuit runs as it is written, like the primitives run it (many-controlled gates, one- and
    two-qubit unitaries, initialize and StatePreparation at the start); final measurements are
    ignored. UnsupportedCircuitError names what cannot run: unbound parameters, measurements that
    further gates follow, resets and control flow.
    """
    error = unbound_error(circuit)
    if error:
        raise error
    t = compile_circuit(circuit)
    if t.dynamic is not None:
        raise UnsupportedCircuitError(t.dynamic)
    raw = _native.statevector(t.n_qubits, t.packed_gates(), t.packed_matrices(), t.packed_initial())
    state = np.frombuffer(raw, dtype=np.complex128)
    phase = _number(t.global_phase)
    return state * cmath.exp(1j * phase) if phase else state.copy()


def from_qasm2(text: str) -> Tuple[simulator_statevector.QuantumCircuit, float]:
    """OpenQASM 2 source text as from_qiskit returns it.

    Read by Qiskit's reader with its legacy custom instructions, so the gates that Qiskit writes
    (qasm2.dumps) and benchmark suites use (sx, sxdg, swap, cswap, cp, p, u, rzz, rxx, rccx, ...)
    need no definition in the file. OpenQASM 2 carries no global phase: the phase returned is only
    the one that translating the gates to the twenty introduces (p(a) is rz(a) times exp(ia/2)),
    and the file's circuit is defined up to a global phase anyway.
    """
    from qiskit import qasm2

    return from_qiskit(qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS))


def from_qasm3(text: str) -> Tuple[simulator_statevector.QuantumCircuit, float]:
    """OpenQASM 3 source text, read by Qiskit's importer (qiskit.qasm3.loads), as from_qiskit returns it.

    Needs the package qiskit-qasm3-import (pip install "simulator_statevector[qiskit]" brings it).
    """
    from qiskit import qasm3

    return from_qiskit(qasm3.loads(text))
