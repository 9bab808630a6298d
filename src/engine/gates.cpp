// The twenty gate operations on a state vector: the gates of gate_ops.h bound to the two loops of
// kernels.h over the whole amplitude array. Every update happens in place.
#include "engine/engine.h"
#include "engine/gate_ops.h"

namespace engine {

// Each wrapper builds a StateSpan over sv for the length of one call and forwards to the ops
// function of the same name. Whatever Status that function returns comes back unchanged, since the
// wrappers add no checks of their own.
Status x(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::x(span, q); }
Status y(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::y(span, q); }
Status z(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::z(span, q); }
Status h(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::h(span, q); }
Status s(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::s(span, q); }
Status sdg(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::sdg(span, q); }
Status t(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::t(span, q); }
Status tdg(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::tdg(span, q); }
Status sx(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::sx(span, q); }
Status sxdg(StateVector& sv, std::uint64_t q) { StateSpan span(sv); return ops::sxdg(span, q); }
// The angle theta reaches ops as given, with no conversion or range check here.
Status rx(StateVector& sv, std::uint64_t q, double theta) { StateSpan span(sv); return ops::rx(span, q, theta); }
Status ry(StateVector& sv, std::uint64_t q, double theta) { StateSpan span(sv); return ops::ry(span, q, theta); }
Status rz(StateVector& sv, std::uint64_t q, double theta) { StateSpan span(sv); return ops::rz(span, q, theta); }
// The two-qubit wrappers keep their operands in the order given. For cx, cy and cz the first is c
// and the second t, so swapping the arguments changes which qubit ops receives as which.
Status cx(StateVector& sv, std::uint64_t c, std::uint64_t t) { StateSpan span(sv); return ops::cx(span, c, t); }
Status swap(StateVector& sv, std::uint64_t a, std::uint64_t b) { StateSpan span(sv); return ops::swap(span, a, b); }
Status cy(StateVector& sv, std::uint64_t c, std::uint64_t t) { StateSpan span(sv); return ops::cy(span, c, t); }
Status cz(StateVector& sv, std::uint64_t c, std::uint64_t t) { StateSpan span(sv); return ops::cz(span, c, t); }
// Both c1 and c2 go first and t last, in the order ops::ccx takes them.
Status ccx(StateVector& sv, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
    StateSpan span(sv);
    return ops::ccx(span, c1, c2, t);
}
Status cswap(StateVector& sv, std::uint64_t c, std::uint64_t t1, std::uint64_t t2) {
    StateSpan span(sv);
    return ops::cswap(span, c, t1, t2);
}
// cp is the only two-qubit wrapper that also carries an angle, passed after both qubits.
Status cp(StateVector& sv, std::uint64_t c, std::uint64_t t, double theta) {
    StateSpan span(sv);
    return ops::cp(span, c, t, theta);
}

}  // namespace engine
