"""Qiskit circuits as they are written, as operation records of the compiled module, without transpiling.

The twenty gates pass by name. Any other gate on one or two qubits with a matrix, and any controlled
gate whose base gate acts on one or two qubits, becomes one dense operation under its controls (open
controls included), except named two-qubit gates defined by a few gates, which become those gates.
Everything else is replaced by its definition, recursively. Only an instruction
with neither, or outside the twenty with an open parameter, goes through Qiskit's transpiler: all such
instructions of a circuit in one call, each between barriers so that it comes back in its place.

Measurements, resets and `if_else` blocks become records too; a circuit whose measurements are all
final and that has none of the others is static, and runs as before (its final measurements only
say which qubit each classical bit reads). Leading `initialize` and `StatePreparation` instructions on
qubits nothing has touched yet make the initial state.
"""
from __future__ import annotations

import cmath
from typing import Any, Dict, List, NoReturn, Optional, Sequence, Tuple

import numpy as np
from qiskit import QuantumCircuit as QiskitCircuit
from qiskit import transpile
from qiskit.circuit import AnnotatedOperation, ControlFlowOp, ControlledGate, ControlModifier, Gate, IfElseOp
from qiskit.circuit import ClassicalRegister, Clbit, ParameterExpression
from qiskit.circuit.classical import expr
from qiskit.exceptions import QiskitError

from simulator_statevector_qiskit._translate import (ANGLE_GATES, GATES, IGNORED, KIND, OP, Template,
                                                     UnsupportedCircuitError, _number, _position)

UNITARY, UNITARY2, MEASURE, RESET, BRANCH, JUMP = range(20, 26)
# Classical bits of a dynamic circuit: the compiled module keeps them in one 64-bit word per shot.
MAX_CLBITS = 64
INITIAL_STATES = frozenset(("initialize", "state_preparation"))
# Amplitudes of the one-qubit states of Qiskit's labels.
_LABEL_STATES = {"0": (1, 0), "1": (0, 1), "+": (2 ** -0.5, 2 ** -0.5), "-": (2 ** -0.5, -2 ** -0.5),
                 "r": (2 ** -0.5, 1j * 2 ** -0.5), "l": (2 ** -0.5, -1j * 2 ** -0.5)}
NORM_TOLERANCE = 1e-10
# Definitions of two-qubit gates up to this many instructions are followed rather than run as a dense 4x4:
# at 20 qubits a dense 4x4 costs a pass over the state, 4.0 ms, the three gates of rzz's 0.74 ms in tiles.
SHORT_DEFINITION = 8


def _open(operation: Any) -> bool:
    return any(isinstance(p, ParameterExpression) and p.parameters for p in operation.params)


def _matrix(operation: Any) -> Optional[np.ndarray]:
    """The operation's matrix (Qiskit's little-endian order), or None when it has none of its own."""
    if not isinstance(operation, Gate):
        return None
    try:
        return np.asarray(operation.to_matrix(), dtype=np.complex128)
    except (QiskitError, TypeError, AttributeError, NotImplementedError):
        return None


def _controlled(operation: Any) -> Optional[Tuple[Any, int, int]]:
    """(base gate, number of controls, control state) of a gate that controls one on one or two qubits, else None.

    Controlled gates and annotated operations with one control modifier both count (their qubits
    are the controls, then the base gate's, then any ancillas).
    """
    if isinstance(operation, ControlledGate):
        base, n_controls, state = operation.base_gate, operation.num_ctrl_qubits, operation.ctrl_state
    elif isinstance(operation, AnnotatedOperation) and len(operation.modifiers) == 1 \
            and isinstance(operation.modifiers[0], ControlModifier):
        base, n_controls, state = operation.base_op, operation.modifiers[0].num_ctrl_qubits, operation.modifiers[0].ctrl_state
    else:
        return None
    return (base, n_controls, state) if base.num_qubits <= 2 else None


class _Label:
    """A place in the records that branches and jumps name before it is known."""

    __slots__ = ("at",)

    def __init__(self) -> None:
        self.at = -1


class _Compiler:
    """One circuit's walk. `items` holds record tuples, labels, and holes (instructions for the transpiler)."""

    def __init__(self, circuit: QiskitCircuit) -> None:
        self.circuit = circuit
        self.n = circuit.num_qubits
        self.items: List[Any] = []
        self.expressions: List[ParameterExpression] = []
        self.entries: List[np.ndarray] = []
        self.offsets: Dict[bytes, int] = {}
        self.size = 0
        self.phase: Any = circuit.global_phase
        self.touched = 0  # qubits that an instruction has acted on
        self.factors: List[Tuple[List[int], np.ndarray]] = []
        self.measured_at: Dict[int, int] = {}
        self.dynamic: Optional[str] = None  # why the circuit is dynamic (the first reason)
        self.measured = 0  # qubits that a measurement has read
        self.holes: List[Tuple[Any, List[int], int]] = []
        self.definitions: Dict[int, Tuple[Any, Optional[List[Tuple[Any, Tuple[int, ...]]]], Any]] = {}
        self.matrix_of: Dict[int, Tuple[Any, int]] = {}

    # ---- the walk ----

    def block(self, body: Any, qmap: Dict[Any, int], cmap: Dict[Any, int], top: Optional[int], inside: bool) -> None:
        """The instructions of `body` (the circuit, or a block of it), bits mapped to the circuit's indices."""
        for index, instruction in enumerate(body.data):
            at = index if top is None else top
            operation = instruction.operation
            name = operation.name
            if name in IGNORED:
                continue
            qubits = [qmap[b] for b in instruction.qubits]
            mask = 0
            for q in qubits:
                mask |= 1 << q
            if name == "reset" and not inside and not self.touched & mask:
                continue  # a qubit that nothing has acted on is in |0> already
            if name in KIND and not (self.measured & mask):  # the common case first: one of the twenty
                self.touched |= mask
                kind = KIND[name]
                if name in ANGLE_GATES:
                    angle, column = self._angle(operation.params[0])
                    self.items.append((kind, tuple(qubits) + (0,) * (3 - len(qubits)), angle, column, 0, 0, -1))
                else:
                    self.items.append((kind, tuple(qubits) + (0,) * (3 - len(qubits)), 0.0, -1, 0, 0, -1))
                continue
            if name == "measure":
                self.items.append((MEASURE, (qubits[0], cmap[instruction.clbits[0]], 0), 0.0, -1, 0, 0, -1))
                self.measured_at.setdefault(qubits[0], at)
                self.measured |= mask
                self.touched |= mask
                continue
            if name == "reset":
                self._dynamic(at, name, "resets are not simulated here")
                self.items.append((RESET, (qubits[0], 0, 0), 0.0, -1, 0, 0, -1))
                self.touched |= 1 << qubits[0]
                continue
            if isinstance(operation, IfElseOp):
                self._if_else(instruction, qubits, cmap, at)
                continue
            if name == "box" and isinstance(operation, ControlFlowOp):
                inner = operation.blocks[0]
                self.block(inner, dict(zip(inner.qubits, qubits)),
                           dict(zip(inner.clbits, (cmap[c] for c in instruction.clbits))), at, inside)
                continue
            if isinstance(operation, ControlFlowOp):
                raise UnsupportedCircuitError(f"cannot simulate {_position(at, name)}: only if_else blocks on a "
                                              f"classical bit or register are simulated, not {name}")
            if name in INITIAL_STATES and not inside and not any(self.touched >> q & 1 for q in qubits):
                self._initial(operation, qubits, at)
                continue
            if name in INITIAL_STATES:
                raise UnsupportedCircuitError(
                    f"cannot simulate {_position(at, name)}: a state is prepared only on qubits that no "
                    f"instruction has acted on yet (at the start of the circuit)")
            if instruction.clbits:
                raise UnsupportedCircuitError(f"cannot simulate {_position(at, name)}: it uses classical bits")
            self.touched |= mask
            for q in qubits:
                if q in self.measured_at:
                    self._dynamic(at, name, f"it acts on qubit {q} after its measurement "
                                            f"(instruction {self.measured_at[q]})")
            self.gate(operation, qubits, at)

    def _dynamic(self, at: int, name: str, why: str) -> None:
        if self.dynamic is None:
            self.dynamic = f"cannot simulate {_position(at, name)}: {why}"

    def _if_else(self, instruction: Any, qubits: List[int], cmap: Dict[Any, int], at: int) -> None:
        operation = instruction.operation
        self._dynamic(at, operation.name, "control flow is not simulated here")
        test = self._condition(operation.condition, cmap, at, operation.name)
        blocks = list(operation.blocks) + [None]
        first, second = (blocks[1], blocks[0]) if test[2] else (blocks[0], blocks[1])
        clbits = [cmap[c] for c in instruction.clbits]
        for q in qubits:
            self.touched |= 1 << q
        otherwise, end = _Label(), _Label()
        # A false condition skips to the second block; the first one ends by jumping over it.
        self.items.append((BRANCH, test[0], test[1], otherwise) if test[0] else (JUMP, otherwise))
        if first is not None:
            self.block(first, dict(zip(first.qubits, qubits)), dict(zip(first.clbits, clbits)), at, True)
        if second is not None:
            self.items.append((JUMP, end))
        self.items.append(otherwise)
        if second is not None:
            self.block(second, dict(zip(second.qubits, qubits)), dict(zip(second.clbits, clbits)), at, True)
            self.items.append(end)

    def _condition(self, condition: Any, cmap: Dict[Any, int], at: int, name: str) -> Tuple[int, int, bool]:
        """(classical-bit mask, the values it must hold, whether the condition is their negation); a mask of 0
        stands for a test that never passes."""
        negate = False
        if isinstance(condition, expr.Unary) and condition.op in (expr.Unary.Op.LOGIC_NOT, expr.Unary.Op.BIT_NOT) \
                and isinstance(condition.operand, expr.Var) and isinstance(condition.operand.var, Clbit):
            condition, negate = (condition.operand.var, 1), True
        elif isinstance(condition, expr.Var) and isinstance(condition.var, Clbit):
            condition = (condition.var, 1)
        elif isinstance(condition, expr.Binary) and condition.op in (expr.Binary.Op.EQUAL, expr.Binary.Op.NOT_EQUAL):
            left, right = condition.left, condition.right
            if isinstance(left, expr.Value):
                left, right = right, left
            while isinstance(left, expr.Cast):
                left = left.operand
            if isinstance(left, expr.Var) and isinstance(right, expr.Value) and isinstance(left.var, (Clbit,
                                                                                                     ClassicalRegister)):
                condition, negate = (left.var, int(right.value)), condition.op == expr.Binary.Op.NOT_EQUAL
        if not isinstance(condition, tuple) or isinstance(condition[0], expr.Expr):
            raise UnsupportedCircuitError(f"cannot simulate {_position(at, name)}: only conditions on one classical "
                                          f"bit or on a register's value are simulated, not {condition}")
        target, value = condition
        bits = [target] if not hasattr(target, "size") else list(target)
        value = int(value)
        if value >> len(bits):  # a register never holds it: the test never passes (no bits, and a jump)
            return 0, 0, negate
        controls = values = 0
        for k, bit in enumerate(bits):
            c = cmap[bit]
            controls |= 1 << c
            values |= (value >> k & 1) << c
        return controls, values, negate

    def _initial(self, operation: Any, qubits: List[int], at: int) -> None:
        params = list(operation.params)
        k = len(qubits)
        if params and all(isinstance(p, str) for p in params):
            vector: np.ndarray = np.ones(1, dtype=np.complex128)
            for char in params:  # the label's last character is the first qubit
                vector = np.kron(vector, np.array(_LABEL_STATES[char], dtype=np.complex128))
        elif len(params) == 1:
            vector = np.zeros(2 ** k, dtype=np.complex128)
            vector[int(np.real(params[0]))] = 1
        else:
            vector = np.array([complex(p) for p in params], dtype=np.complex128)
            norm = float(np.vdot(vector, vector).real)
            if vector.size != 2 ** k or abs(norm - 1) > NORM_TOLERANCE:
                raise ValueError(f"{_position(at, operation.name)} prepares {vector.size} amplitudes whose squares "
                                 f"sum to {norm!r} on {k} qubits: give 2^{k} amplitudes whose squares sum to 1")
        self.factors.append((qubits, vector))
        for q in qubits:
            self.touched |= 1 << q

    # ---- gates ----

    def gate(self, operation: Any, qubits: Sequence[int], at: int) -> None:
        name = operation.name
        kind = KIND.get(name)
        if kind is not None:
            angle, column = 0.0, -1
            if name in ANGLE_GATES:
                angle, column = self._angle(operation.params[0])
            self.items.append((kind, tuple(qubits) + (0,) * (3 - len(qubits)), angle, column, 0, 0, -1))
            return
        if name in IGNORED:
            return
        if name == "global_phase":
            self.phase += operation.params[0]
            return
        if _open(operation):
            self._hole(operation, qubits, at)
            return
        controlled = _controlled(operation)
        if controlled is not None:
            base, n_controls, state = controlled
            offset = self._controlled_matrix(operation, base)
            if offset is not None:
                width = base.num_qubits
                controls = values = 0
                for i in range(n_controls):
                    controls |= 1 << qubits[i]
                    values |= (state >> i & 1) << qubits[i]
                targets = tuple(qubits[n_controls:n_controls + width])  # qubits past them are ancillas
                self.items.append((UNITARY if width == 1 else UNITARY2, targets + (0,) * (3 - width), 0.0, -1,
                                   controls, values, offset))
                return
        if len(qubits) == 2 and name != "unitary":
            # A named two-qubit gate (rzz, rxx, iswap, ecr, ...) whose definition is a few gates runs
            # faster as those gates, which join the tiles, than as one dense 4x4 pass over the state.
            definition = self._definition(operation)
            if definition is not None and len(definition[1] or ()) <= SHORT_DEFINITION:
                for inner, local in definition[1] or ():
                    self.gate(inner, [qubits[i] for i in local], at)
                self.phase += definition[2]
                return
        if len(qubits) <= 2:
            offset = self._own_matrix(operation)
            if offset is not None:
                self.items.append((UNITARY if len(qubits) == 1 else UNITARY2, tuple(qubits) + (0,) * (3 - len(qubits)),
                                   0.0, -1, 0, 0, offset))
                return
        definition = self._definition(operation)
        if definition is None:
            self._hole(operation, qubits, at)
            return
        for inner, local in definition[1] or ():
            self.gate(inner, [qubits[i] for i in local], at)
        self.phase += definition[2]

    def _definition(self, operation: Any) -> Optional[Tuple[Any, Optional[List[Tuple[Any, Tuple[int, ...]]]], Any]]:
        """The operation's definition as (operation, [(instruction, local qubits)], phase), once per object."""
        cached = self.definitions.get(id(operation))
        if cached is None:
            try:
                definition = operation.definition
            except (QiskitError, TypeError, AttributeError, NotImplementedError):
                definition = None
            if definition is None or any(i.clbits or isinstance(i.operation, ControlFlowOp) or i.operation.name in
                                         ("measure", "reset") or i.operation.name in INITIAL_STATES
                                         for i in definition.data):
                cached = (operation, None, 0)
            else:
                position = {b: i for i, b in enumerate(definition.qubits)}
                cached = (operation, [(i.operation, tuple(position[b] for b in i.qubits)) for i in definition.data],
                          definition.global_phase)
            self.definitions[id(operation)] = cached
        return None if cached[1] is None else cached

    def _controlled_matrix(self, operation: Any, gate: Any) -> Optional[int]:
        cached = self.matrix_of.get(id(operation))
        if cached is not None:
            return cached[1]
        base = _matrix(gate)
        if base is None:
            return None
        if operation.name == "cu":  # its fourth parameter is a phase on the controlled block
            base = base * cmath.exp(1j * _number(operation.params[3]))
        offset = self._table(base)
        self.matrix_of[id(operation)] = (operation, offset)
        return offset

    def _own_matrix(self, operation: Any) -> Optional[int]:
        cached = self.matrix_of.get(id(operation))
        if cached is not None:
            return cached[1]
        matrix = _matrix(operation)
        if matrix is None or matrix.shape != (2 ** operation.num_qubits,) * 2:
            return None
        offset = self._table(matrix)
        self.matrix_of[id(operation)] = (operation, offset)
        return offset

    def _table(self, matrix: np.ndarray) -> int:
        """The offset of `matrix` in the matrices table, added once for equal matrices."""
        matrix = np.ascontiguousarray(matrix, dtype=np.complex128).ravel()
        key = matrix.tobytes()
        offset = self.offsets.get(key)
        if offset is None:
            offset = self.offsets[key] = self.size
            self.entries.append(matrix)
            self.size += matrix.size
        return offset

    def _angle(self, angle: Any) -> Tuple[float, int]:
        if isinstance(angle, ParameterExpression) and angle.parameters:
            self.expressions.append(angle)
            return 0.0, len(self.expressions) - 1
        return _number(angle), -1

    def _hole(self, operation: Any, qubits: Sequence[int], at: int) -> None:
        self.items.append(("hole", len(self.holes)))
        self.holes.append((operation, list(qubits), at))

    # ---- the end ----

    def _fill_holes(self) -> List[List[Any]]:
        """The twenty gates of every hole, from one transpile of them all with barriers in between."""
        if not self.holes:
            return []
        batch = QiskitCircuit(self.n)
        for operation, operands, _ in self.holes:
            batch.append(operation, operands)
            batch.barrier()
        try:
            translated = transpile(batch, basis_gates=list(GATES), optimization_level=0)
        except QiskitError:
            self._blame()
        if any(i.operation.name not in KIND and i.operation.name != "barrier" for i in translated.data):
            self._blame()
        self.phase += translated.global_phase
        segments: List[List[Any]] = [[]]
        for instruction in translated.data:
            if instruction.operation.name == "barrier":
                segments.append([])
                continue
            name = instruction.operation.name
            qubits = tuple(translated.find_bit(b).index for b in instruction.qubits)
            angle, column = self._angle(instruction.operation.params[0]) if name in ANGLE_GATES else (0.0, -1)
            segments[-1].append((KIND[name], qubits + (0,) * (3 - len(qubits)), angle, column, 0, 0, -1))
        if len(segments) != len(self.holes) + 1:  # the barriers did not come back one per hole
            raise UnsupportedCircuitError("cannot simulate the circuit: transpiling its instructions "
                                          f"{', '.join(str(at) for _, _, at in self.holes)} lost their order")
        return segments[:len(self.holes)]

    def _blame(self) -> NoReturn:
        """Raises for the first hole that does not translate to the twenty gates."""
        for operation, qubits, at in self.holes:
            single = QiskitCircuit(len(qubits))
            single.append(operation, range(len(qubits)))
            try:
                names = {i.operation.name for i in transpile(single, basis_gates=list(GATES),
                                                             optimization_level=0).data}
            except QiskitError as error:
                raise UnsupportedCircuitError(f"cannot simulate {_position(at, operation.name)}: {error}") from None
            if not names <= set(KIND):
                raise UnsupportedCircuitError(
                    f"cannot simulate {_position(at, operation.name)}: it contains {', '.join(sorted(names - set(KIND)))}, "
                    f"outside the gates this simulator runs")
        raise UnsupportedCircuitError("cannot simulate the circuit: it does not translate to the gates this simulator runs")

    def initial(self) -> Optional[np.ndarray]:
        """The initial state: the prepared factors, |0> on every other qubit (None when all qubits start at |0>)."""
        if not self.factors:
            return None
        operands: List[Any] = []
        outer: List[int] = []
        for qubits, vector in self.factors:
            # A factor's amplitude index has its first qubit as bit 0: its axes run from the last qubit down.
            operands += [vector.reshape((2,) * len(qubits)), [self.n - 1 - q for q in reversed(qubits)]]
            outer += qubits
        for q in set(range(self.n)) - set(outer):
            operands += [np.array([1, 0], dtype=np.complex128), [self.n - 1 - q]]
        state = np.einsum(*operands, list(range(self.n)))
        return np.ascontiguousarray(state, dtype=np.complex128).ravel()

    def template(self) -> Template:
        circuit = self.circuit
        segments = self._fill_holes()
        dynamic = self.dynamic is not None
        if dynamic and circuit.num_clbits > MAX_CLBITS:
            raise UnsupportedCircuitError(f"{self.dynamic}, with {circuit.num_clbits} classical bits: a circuit "
                                          f"that measures mid-way or branches may have at most {MAX_CLBITS}")
        records: List[Any] = []
        clbit_qubits = [-1] * circuit.num_clbits
        for item in self.items:
            if isinstance(item, _Label):
                item.at = len(records)
            elif item[0] == "hole":
                records += segments[item[1]]
            elif item[0] == MEASURE and not dynamic:
                clbit_qubits[item[1][1]] = item[1][0]
            else:
                records.append(item)
        for i, record in enumerate(records):
            if record[0] == BRANCH:
                records[i] = (BRANCH, (0, 0, 0), 0.0, -1, record[1], record[2], record[3].at)
            elif record[0] == JUMP:
                records[i] = (JUMP, (0, 0, 0), 0.0, -1, 0, 0, record[1].at)
        gates = np.array(records, dtype=OP) if records else np.zeros(0, dtype=OP)
        if dynamic:
            clbit_qubits = list(range(circuit.num_clbits))
        matrices = np.concatenate(self.entries) if self.entries else np.zeros(0, dtype=np.complex128)
        registers = tuple((r.name, tuple(circuit.find_bit(b).index for b in r)) for r in circuit.cregs)
        return Template(circuit.num_qubits, gates, tuple(circuit.parameters), tuple(self.expressions), self.phase,
                        tuple(clbit_qubits), registers, matrices, self.initial(), self.dynamic)


def compile_circuit(circuit: QiskitCircuit) -> Template:
    """The template of a Qiskit circuit as it is written: see the module's documentation.

    Raises UnsupportedCircuitError naming the instruction for what cannot run, and ValueError for a
    prepared state whose amplitudes are not normalised.
    """
    compiler = _Compiler(circuit)
    top = {b: i for i, b in enumerate(circuit.qubits)}
    clbits = {b: i for i, b in enumerate(circuit.clbits)}
    compiler.block(circuit, top, clbits, None, False)
    return compiler.template()
