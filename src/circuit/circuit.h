// The circuit recorder: the Gate record, the QuantumCircuit record and the replay loop that
// hands each recorded gate to the engine operation of the same name.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/gate_ops.h"

namespace circuit {

/// The twenty gate kinds, in the order of the recording methods.
enum class GateKind : std::uint8_t {
    x, y, z, h, s, sdg, t, tdg, sx, sxdg, rx, ry, rz, cx, swap, cy, cz, ccx, cswap, cp
};
inline constexpr int kGateKinds = 20;

/// One operand slot: a qubit index or an angle, as the kind says.
union Operand {
    std::uint64_t qubit;
    double angle;
};

/// One recorded operation: a kind and three operand slots, filled in parameter order.
struct Gate {
    GateKind kind;
    Operand slot[3];
};

/// Applies one gate to a gate target (gate_ops.h) through the operation of the same name.
template <class Target>
engine::Status apply_gate_to(Target& sv, const Gate& g) {
    namespace ops = engine::ops;
    const std::uint64_t a = g.slot[0].qubit;
    switch (g.kind) {
        case GateKind::x: return ops::x(sv, a);
        case GateKind::y: return ops::y(sv, a);
        case GateKind::z: return ops::z(sv, a);
        case GateKind::h: return ops::h(sv, a);
        case GateKind::s: return ops::s(sv, a);
        case GateKind::sdg: return ops::sdg(sv, a);
        case GateKind::t: return ops::t(sv, a);
        case GateKind::tdg: return ops::tdg(sv, a);
        case GateKind::sx: return ops::sx(sv, a);
        case GateKind::sxdg: return ops::sxdg(sv, a);
        case GateKind::rx: return ops::rx(sv, a, g.slot[1].angle);
        case GateKind::ry: return ops::ry(sv, a, g.slot[1].angle);
        case GateKind::rz: return ops::rz(sv, a, g.slot[1].angle);
        case GateKind::cx: return ops::cx(sv, a, g.slot[1].qubit);
        case GateKind::swap: return ops::swap(sv, a, g.slot[1].qubit);
        case GateKind::cy: return ops::cy(sv, a, g.slot[1].qubit);
        case GateKind::cz: return ops::cz(sv, a, g.slot[1].qubit);
        case GateKind::ccx: return ops::ccx(sv, a, g.slot[1].qubit, g.slot[2].qubit);
        case GateKind::cswap: return ops::cswap(sv, a, g.slot[1].qubit, g.slot[2].qubit);
        case GateKind::cp: return ops::cp(sv, a, g.slot[1].qubit, g.slot[2].angle);
    }
    return engine::Error{engine::ErrorKind::kPanic, "unknown gate kind"};
}

/// Applies one gate to a state vector.
engine::Status apply_gate(engine::StateVector& sv, const Gate& gate);

/// One operation of a list that goes beyond the twenty gates: a gate of the twenty, a 2x2 unitary
/// on the qubit of slot 0, or a 4x4 unitary on the qubits of slots 0 (bit 0 of the matrix index)
/// and 1 (bit 1); either unitary under the qubits of `controls`, which must read 1 where `values`
/// has a bit and 0 elsewhere.
struct Operation {
    enum class Shape : std::uint8_t { gate, unitary, unitary2 };
    Shape shape = Shape::gate;
    Gate gate{};
    std::uint64_t controls = 0;
    std::uint64_t values = 0;
    const engine::Amplitude* matrix = nullptr;  // 4 or 16 entries, row-major; owned by the caller
};

/// Applies one operation to a gate target (gate_ops.h). A 4x4 unitary needs a target with a quad
/// loop (the state vector); a tile of the replay has none.
template <class Target>
engine::Status apply_operation_to(Target& sv, const Operation& op) {
    namespace ops = engine::ops;
    switch (op.shape) {
        case Operation::Shape::gate: return apply_gate_to(sv, op.gate);
        case Operation::Shape::unitary:
            return ops::controlled_unitary(sv, op.gate.slot[0].qubit, op.controls, op.values, op.matrix);
        case Operation::Shape::unitary2:
            if constexpr (requires { sv.quads_masked(0, 0, 0, 0, ops::Matrix4Quad{}); }) {
                return ops::unitary2(sv, op.gate.slot[0].qubit, op.gate.slot[1].qubit, op.controls, op.values,
                                     op.matrix);
            }
            break;
    }
    return engine::Error{engine::ErrorKind::kPanic, "an operation without a loop on this target"};
}

/// Applies one operation to a state vector.
engine::Status apply_operation(engine::StateVector& sv, const Operation& op);

/// The recorded gates of a QuantumCircuit and its declared qubit count (not validated).
struct Circuit {
    std::vector<Gate> gates;
    std::uint64_t n_qubits = 0;

    /// Appends one gate; the list starts at 4 records and doubles.
    void record(const Gate& gate);
};

/// Applies the gates in order, stopping at the first that fails; earlier gates stay applied.
/// A non-empty list first prepares the state for writing (StateVector::prepare_write, which may
/// fail with a MemoryError). On large states, runs of gates over few qubits are applied together,
/// tile by tile (replay.cpp); the amplitudes are the same bit for bit as gate by gate. `poll` is
/// asked while the state is prepared and before each such run: when it asks to stop, the result
/// is interrupted() and the state is the one after the gates before, never a part of a gate.
engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll = {});

/// apply_gate_list for a list of operations, with the same replay in tiles: the unitaries under
/// controls join the groups like the gates; 4x4 unitaries, and operations on more qubits than a
/// tile holds, run on the whole state, one pass each (those with many controls visit only the
/// amplitudes they change).
engine::Status apply_operation_list(const std::vector<Operation>& ops, engine::StateVector& sv,
                                    engine::Poll poll = {});

}  // namespace circuit
