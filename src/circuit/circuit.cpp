// Recording of gate lists, and one gate applied through its engine operation.
#include "circuit/circuit.h"

namespace circuit {

engine::Status apply_gate(engine::StateVector& sv, const Gate& g) {
    engine::StateSpan span(sv);
    return apply_gate_to(span, g);
}

engine::Status apply_operation(engine::StateVector& sv, const Operation& op) {
    engine::StateSpan span(sv);
    return apply_operation_to(span, op);
}

void Circuit::record(const Gate& gate) {
    if (gates.capacity() == 0) gates.reserve(4);
    gates.push_back(gate);
}

}  // namespace circuit
