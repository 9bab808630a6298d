// The gate list: growth policy and replay stopping at the first failing gate.
#include <cstring>

#include "check.h"
#include "circuit/circuit.h"

using circuit::Gate;
using circuit::GateKind;

int main() {
    circuit::Circuit c;
    CHECK(c.gates.capacity() == 0);
    c.record(Gate{GateKind::x, {{0}, {0}, {0}}});
    CHECK(c.gates.capacity() == 4);
    c.record(Gate{GateKind::h, {{5}, {0}, {0}}});  // out of range on 2 qubits: recorded all the same
    c.record(Gate{GateKind::x, {{1}, {0}, {0}}});
    c.record(Gate{GateKind::rz, {{0}, {.angle = 0.5}, {0}}});
    c.record(Gate{GateKind::cp, {{0}, {1}, {.angle = 1.5}}});
    CHECK(c.gates.size() == 5 && c.gates.capacity() == 8);
    CHECK(c.gates[3].slot[1].angle == 0.5 && c.gates[4].slot[2].angle == 1.5);

    auto made = engine::StateVector::create(2, 7);
    CHECK(made.has_value());
    engine::StateVector& sv = made.value();
    const engine::Status st = circuit::apply_gate_list(c.gates, sv);
    CHECK(!st.is_ok() && st.error().kind == engine::ErrorKind::kIndexError);
    CHECK(st.error().message == "qubit index out of range");
    // x(0) stays applied; nothing after the failing gate ran.
    CHECK(sv.data()[1].re == 1.0 && sv.data()[0].re == 0.0 && sv.data()[3].re == 0.0);

    CHECK(circuit::apply_gate_list({}, sv).is_ok());
    return 0;
}
