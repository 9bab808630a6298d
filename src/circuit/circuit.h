// The circuit recorder: the Gate record, the QuantumCircuit record and the replay loop that
// hands each recorded gate to the engine operation of the same name.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"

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

/// Applies one gate to a state vector through its engine operation.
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
/// fail with a MemoryError). `poll` is asked during that and before each gate: when it asks to
/// stop, the result is interrupted() and the state is the one after the gates before, never a
/// part of a gate.
engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll = {});

}  // namespace circuit
