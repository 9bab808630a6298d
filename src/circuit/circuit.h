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

}  // namespace circuit
