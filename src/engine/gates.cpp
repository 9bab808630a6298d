// Gate operations (not yet implemented).
#include "engine/engine.h"

namespace engine {
namespace {
Status todo() { return Error{ErrorKind::kPanic, "not implemented"}; }
}  // namespace
Status x(StateVector&, std::uint64_t) { return todo(); }
Status y(StateVector&, std::uint64_t) { return todo(); }
Status z(StateVector&, std::uint64_t) { return todo(); }
Status h(StateVector&, std::uint64_t) { return todo(); }
Status s(StateVector&, std::uint64_t) { return todo(); }
Status sdg(StateVector&, std::uint64_t) { return todo(); }
Status t(StateVector&, std::uint64_t) { return todo(); }
Status tdg(StateVector&, std::uint64_t) { return todo(); }
Status sx(StateVector&, std::uint64_t) { return todo(); }
Status sxdg(StateVector&, std::uint64_t) { return todo(); }
Status rx(StateVector&, std::uint64_t, double) { return todo(); }
Status ry(StateVector&, std::uint64_t, double) { return todo(); }
Status rz(StateVector&, std::uint64_t, double) { return todo(); }
Status cx(StateVector&, std::uint64_t, std::uint64_t) { return todo(); }
Status swap(StateVector&, std::uint64_t, std::uint64_t) { return todo(); }
Status cy(StateVector&, std::uint64_t, std::uint64_t) { return todo(); }
Status cz(StateVector&, std::uint64_t, std::uint64_t) { return todo(); }
Status ccx(StateVector&, std::uint64_t, std::uint64_t, std::uint64_t) { return todo(); }
Status cswap(StateVector&, std::uint64_t, std::uint64_t, std::uint64_t) { return todo(); }
Status cp(StateVector&, std::uint64_t, std::uint64_t, double) { return todo(); }
}  // namespace engine
