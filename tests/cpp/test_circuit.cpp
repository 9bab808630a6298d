// The gate list: growth in amortised constant time with bounded spare room, and replay stopping
// at the first failing gate.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "circuit/circuit.h"

using circuit::Gate;
using circuit::GateKind;

int main() {
    // Growth: an empty circuit owns no storage. Recording N gates moves fewer than 4N records in
    // all, however the list grows (geometric growth moves about N, growth by a fixed step N^2/step),
    // keeps no more than twice the room its gates need beyond a first small allocation, and
    // leaves every recorded gate in place.
    {
        circuit::Circuit grown;
        CHECK(grown.gates.capacity() == 0);
        constexpr std::uint64_t kCount = 100000;
        std::uint64_t moved = 0;
        for (std::uint64_t i = 0; i < kCount; ++i) {
            const std::size_t before = grown.gates.capacity();
            grown.record(Gate{GateKind::rz, {{i}, {.angle = static_cast<double>(i)}, {0}}});
            if (grown.gates.capacity() != before) moved += i;  // the i records already there
            CHECK(grown.gates.capacity() <= std::max<std::size_t>(2 * grown.gates.size(), 16));
        }
        CHECK(moved < 4 * kCount);
        for (std::uint64_t i = 0; i < kCount; ++i)
            CHECK(grown.gates[i].kind == GateKind::rz && grown.gates[i].slot[0].qubit == i &&
                  grown.gates[i].slot[1].angle == static_cast<double>(i));
    }

    circuit::Circuit c;
    c.record(Gate{GateKind::x, {{0}, {0}, {0}}});
    c.record(Gate{GateKind::h, {{5}, {0}, {0}}});  // out of range on 2 qubits: recorded all the same
    c.record(Gate{GateKind::x, {{1}, {0}, {0}}});
    c.record(Gate{GateKind::rz, {{0}, {.angle = 0.5}, {0}}});
    c.record(Gate{GateKind::cp, {{0}, {1}, {.angle = 1.5}}});
    CHECK(c.gates.size() == 5);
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
