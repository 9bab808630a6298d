"""Qiskit circuits as templates of operation records: what the bridge, the primitives and the backend share.

A template is the circuit's operations, translated once, with every angle that depends on
parameters left open; `Template.angles` fills them for any number of parameter sets at once, and
the compiled module replays the template once per set. `template` translates to the twenty gates
alone, by Qiskit's transpiler (the bridge's path); _compile.compile_circuit keeps the circuit as
it is written (the primitives' and the backend's).
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from qiskit import QuantumCircuit as QiskitCircuit
from qiskit import transpile
from qiskit.circuit import ControlFlowOp, ParameterExpression
from qiskit.exceptions import QiskitError

# The twenty gates, numbered as the compiled modules number them. Qiskit knows each under the same
# name, with the same matrix and operand order; only the angle moves, from first (Qiskit) to last (here).
GATES = ("x", "y", "z", "h", "s", "sdg", "t", "tdg", "sx", "sxdg", "rx", "ry", "rz",
         "cx", "swap", "cy", "cz", "ccx", "cswap", "cp")
KIND = {name: kind for kind, name in enumerate(GATES)}
ANGLE_GATES = frozenset(("rx", "ry", "rz", "cp"))
QUBITS = {name: 3 if name in ("ccx", "cswap") else 2 if name in ("cx", "swap", "cy", "cz", "cp") else 1 for name in GATES}
# Instructions that change nothing in a state vector simulation.
IGNORED = frozenset(("barrier", "delay"))

# One operation as the compiled module reads it: kind, three qubits, angle, column of the angle table
# (-1: none), the control qubits (or classical bits) and the values they must hold, and the offset of
# the operation's matrix in the matrices table (or the operation to continue at; -1: none).
OP = np.dtype([("kind", "<u8"), ("qubits", "<u8", (3,)), ("angle", "<f8"), ("column", "<i8"),
               ("controls", "<u8"), ("values", "<u8"), ("matrix", "<i8")])


class UnsupportedCircuitError(ValueError, QiskitError):
    """A circuit that cannot be simulated: the message names the instruction and its position.

    Raised for loops, switches and conditions other than a classical bit or a register's value,
    for dynamic circuits (measurements that further gates follow, resets, if_else) where only
    static ones run (the Estimator, statevector(), the bridge), for states prepared after
    gates, and for unbound parameters where values are needed. It derives from both ValueError
    and Qiskit's QiskitError, so code written for either catches it.
    """

    def __init__(self, message: str) -> None:
        QiskitError.__init__(self, message)

    def __str__(self) -> str:
        return self.message


@dataclass(frozen=True)
class Template:
    """A circuit's operations, some angles open, and where its classical bits come from.

    `gates` holds the packed records; gate i whose angle is open reads column gates["column"][i] of
    the table that `angles` makes; `matrices` is the table of the records' matrices and `initial`
    the initial state (None: |0...0>). A static circuit's outcomes are basis states, and
    `clbit_qubits[c]` is the qubit measured last into classical bit c, or -1 when no measurement
    writes c (it then reads 0). A dynamic circuit (`dynamic` holds why it is one, as the error
    for those who cannot run it) measures in its records, its outcomes are the classical bits
    themselves, and `clbit_qubits[c]` is c.
    """

    n_qubits: int
    gates: np.ndarray
    parameters: Tuple[Any, ...]
    expressions: Tuple[ParameterExpression, ...]
    global_phase: Any
    clbit_qubits: Tuple[int, ...]
    registers: Tuple[Tuple[str, Tuple[int, ...]], ...]
    matrices: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.complex128))
    initial: Optional[np.ndarray] = None
    dynamic: Optional[str] = None

    def angles(self, values: np.ndarray) -> np.ndarray:
        """The open angles for parameter sets `values` (rows x parameters, in `parameters` order): rows x columns."""
        values = np.asarray(values, dtype=np.float64)
        table = np.empty((values.shape[0], len(self.expressions)), dtype=np.float64)
        position = {p: i for i, p in enumerate(self.parameters)}
        for column, expression in enumerate(self.expressions):
            table[:, column] = _evaluate(expression, values, position)
        return table

    def packed_gates(self) -> bytes:
        """The gate records as the compiled module reads them."""
        return self.gates.tobytes()

    def packed_matrices(self) -> bytes:
        """The matrices table as the compiled module reads it."""
        return np.ascontiguousarray(self.matrices, dtype=np.complex128).tobytes()

    def packed_initial(self) -> bytes:
        """The initial state as the compiled module reads it (empty for |0...0>)."""
        return b"" if self.initial is None else np.ascontiguousarray(self.initial, dtype=np.complex128).tobytes()


def _evaluate(expression: ParameterExpression, values: np.ndarray, position: Dict[Any, int]) -> np.ndarray:
    """`expression` for every row of `values`; affine ones (nearly all that transpiling makes) in whole columns."""
    parameters = list(expression.parameters)
    if len(parameters) == 1 and expression == parameters[0]:
        return values[:, position[parameters[0]]].copy()
    slopes = [expression.gradient(p) for p in parameters]
    if all(not isinstance(s, ParameterExpression) or not s.parameters for s in slopes):
        column = np.full(values.shape[0], _number(expression.bind({p: 0.0 for p in parameters})))
        for p, slope in zip(parameters, slopes):
            column = column + _number(slope) * values[:, position[p]]
        return column
    return np.array([_number(expression.bind({p: row[position[p]] for p in parameters})) for row in values])


def _number(value: Any) -> float:
    """A real number from a bound expression or a plain number (a zero imaginary part dropped)."""
    if isinstance(value, ParameterExpression):
        value = value.numeric() if hasattr(value, "numeric") else complex(value)
    value = complex(value)
    if value.imag != 0:
        raise ValueError(f"an angle evaluates to the complex number {value}")
    return value.real


def _position(index: int, name: str) -> str:
    return f"instruction {index} ('{name}')"


def _qubit_indices(circuit: QiskitCircuit, bits: Sequence[Any]) -> List[int]:
    return [circuit.find_bit(b).index for b in bits]


def _check_instruction(circuit: QiskitCircuit, index: int, instruction: Any) -> None:
    """Raises for an instruction that no translation to the twenty gates can simulate."""
    operation = instruction.operation
    name = operation.name
    if isinstance(operation, ControlFlowOp):
        raise UnsupportedCircuitError(f"cannot simulate {_position(index, name)}: control flow is not simulated")
    if name == "reset":
        raise UnsupportedCircuitError(f"cannot simulate {_position(index, name)}: resets are not simulated")
    if instruction.clbits or getattr(operation, "condition", None) is not None:
        raise UnsupportedCircuitError(
            f"cannot simulate {_position(index, name)}: only final measurements may use classical bits")


def split_measurements(circuit: QiskitCircuit) -> Tuple[QiskitCircuit, Tuple[int, ...]]:
    """The circuit's gates alone, and the qubit that its final measurements write into each classical bit.

    Barriers and delays are dropped wherever they stand. A measurement must be final: a gate on a
    qubit after its measurement raises UnsupportedCircuitError naming both, as do resets, control
    flow and classical conditions. Classical bits that no measurement writes map to -1.
    """
    gates = QiskitCircuit(circuit.num_qubits, global_phase=circuit.global_phase)
    clbit_qubits = [-1] * circuit.num_clbits
    measured_at: Dict[int, int] = {}
    for index, instruction in enumerate(circuit.data):
        operation = instruction.operation
        name = operation.name
        if name in IGNORED:
            continue
        qubits = _qubit_indices(circuit, instruction.qubits)
        if name == "measure":
            clbit = circuit.find_bit(instruction.clbits[0]).index
            clbit_qubits[clbit] = qubits[0]
            measured_at.setdefault(qubits[0], index)
            continue
        _check_instruction(circuit, index, instruction)
        for q in qubits:
            if q in measured_at:
                raise UnsupportedCircuitError(
                    f"cannot simulate {_position(index, name)}: it acts on qubit {q} after its measurement "
                    f"(instruction {measured_at[q]}); only final measurements are simulated")
        gates.append(operation, [gates.qubits[q] for q in qubits])
    return gates, tuple(clbit_qubits)


def _to_gates(circuit: QiskitCircuit) -> QiskitCircuit:
    """`circuit` (gates only) transpiled to the twenty gates at optimization level 0: nothing merged or
    dropped, every qubit keeps its index. A circuit of the twenty gates already is returned as it is.
    An instruction that does not translate raises UnsupportedCircuitError naming it and its position."""
    if all(instruction.operation.name in KIND for instruction in circuit.data):
        return circuit
    try:
        translated = transpile(circuit, basis_gates=list(GATES), optimization_level=0)
        leftover = next((i.operation.name for i in translated.data if i.operation.name not in KIND), None)
    except QiskitError:
        leftover = "?"
    if leftover is None:
        return translated
    # Find the instruction to blame, one at a time: only on this path, which ends in an error.
    for index, instruction in enumerate(circuit.data):
        if instruction.operation.name in KIND:
            continue
        single = QiskitCircuit(circuit.num_qubits)
        single.append(instruction)
        try:
            names = {i.operation.name for i in transpile(single, basis_gates=list(GATES), optimization_level=0).data}
        except QiskitError as error:
            raise UnsupportedCircuitError(
                f"cannot simulate {_position(index, instruction.operation.name)}: {error}") from None
        if not names <= set(KIND):
            inner = ", ".join(sorted(names - set(KIND)))
            raise UnsupportedCircuitError(
                f"cannot simulate {_position(index, instruction.operation.name)}: it contains {inner}, "
                f"outside the gates {' '.join(GATES)}")
    raise UnsupportedCircuitError(f"cannot simulate the circuit: transpiling it left '{leftover}'")


def template(circuit: QiskitCircuit) -> Template:
    """The template of a Qiskit circuit whose measurements, if any, are final (errors as split_measurements)."""
    gates, clbit_qubits = split_measurements(circuit)
    translated = _to_gates(gates)
    records = np.zeros(len(translated.data), dtype=OP)
    records["column"] = -1
    records["matrix"] = -1
    expressions: List[ParameterExpression] = []
    for i, instruction in enumerate(translated.data):
        name = instruction.operation.name
        qubits = _qubit_indices(translated, instruction.qubits)
        records["kind"][i] = KIND[name]
        records["qubits"][i, : len(qubits)] = qubits
        if name in ANGLE_GATES:
            angle = instruction.operation.params[0]
            if isinstance(angle, ParameterExpression) and angle.parameters:
                records["column"][i] = len(expressions)
                expressions.append(angle)
            else:
                records["angle"][i] = _number(angle)
    registers = tuple((register.name, tuple(circuit.find_bit(b).index for b in register)) for register in circuit.cregs)
    return Template(circuit.num_qubits, records, tuple(circuit.parameters), tuple(expressions),
                    translated.global_phase, clbit_qubits, registers)


def unbound_error(circuit: QiskitCircuit) -> Optional[UnsupportedCircuitError]:
    """The error for a circuit with parameters where a bound one is needed, or None."""
    if not circuit.parameters:
        return None
    names = ", ".join(sorted(p.name for p in circuit.parameters))
    return UnsupportedCircuitError(f"the circuit has unbound parameters ({names}); bind them with assign_parameters")
