// Recording and replay of gate lists.
#include "circuit/circuit.h"

namespace circuit {

engine::Status apply_gate(engine::StateVector& sv, const Gate& g) {
    const std::uint64_t a = g.slot[0].qubit;
    switch (g.kind) {
        case GateKind::x: return engine::x(sv, a);
        case GateKind::y: return engine::y(sv, a);
        case GateKind::z: return engine::z(sv, a);
        case GateKind::h: return engine::h(sv, a);
        case GateKind::s: return engine::s(sv, a);
        case GateKind::sdg: return engine::sdg(sv, a);
        case GateKind::t: return engine::t(sv, a);
        case GateKind::tdg: return engine::tdg(sv, a);
        case GateKind::sx: return engine::sx(sv, a);
        case GateKind::sxdg: return engine::sxdg(sv, a);
        case GateKind::rx: return engine::rx(sv, a, g.slot[1].angle);
        case GateKind::ry: return engine::ry(sv, a, g.slot[1].angle);
        case GateKind::rz: return engine::rz(sv, a, g.slot[1].angle);
        case GateKind::cx: return engine::cx(sv, a, g.slot[1].qubit);
        case GateKind::swap: return engine::swap(sv, a, g.slot[1].qubit);
        case GateKind::cy: return engine::cy(sv, a, g.slot[1].qubit);
        case GateKind::cz: return engine::cz(sv, a, g.slot[1].qubit);
        case GateKind::ccx: return engine::ccx(sv, a, g.slot[1].qubit, g.slot[2].qubit);
        case GateKind::cswap: return engine::cswap(sv, a, g.slot[1].qubit, g.slot[2].qubit);
        case GateKind::cp: return engine::cp(sv, a, g.slot[1].qubit, g.slot[2].angle);
    }
    return engine::Error{engine::ErrorKind::kPanic, "unknown gate kind"};
}

void Circuit::record(const Gate& gate) {
    if (gates.capacity() == 0) gates.reserve(4);
    gates.push_back(gate);
}

engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll) {
    // The first write to a fresh large state backs all of its pages (seconds at 30 qubits);
    // here it can be interrupted, inside the first gate it could not.
    if (!gates.empty()) {
        if (engine::Status ready = sv.prepare_write(poll); !ready) return ready;
    }
    for (const Gate& g : gates) {
        if (poll()) return engine::interrupted();
        engine::Status st = apply_gate(sv, g);
        if (!st) return st;
    }
    return engine::Status::ok();
}

}  // namespace circuit
