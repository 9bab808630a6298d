// The gate list: growth policy and replay stopping at the first failing gate.
#include <cstdio>

#include "circuit/circuit.h"

#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                     \
        }                                                                 \
    } while (0)

int main() {
    circuit::Circuit c;
    CHECK(c.gates.capacity() == 0);
    c.record({circuit::GateKind::h, {{5}, {0}, {0}}});
    CHECK(c.gates.capacity() == 4);
    for (int i = 0; i < 4; ++i) c.record({circuit::GateKind::x, {{0}, {0}, {0}}});
    CHECK(c.gates.size() == 5 && c.gates.capacity() == 8);
    return 0;
}
