// The five native kernels (not yet implemented).
#include "native/native.h"

namespace native {
void native_h(AmplitudeView, std::uint64_t) { throw std::logic_error("not implemented"); }
void native_x(AmplitudeView, std::uint64_t) { throw std::logic_error("not implemented"); }
void native_cx(AmplitudeView, std::uint64_t, std::uint64_t) { throw std::logic_error("not implemented"); }
void native_ccx(AmplitudeView, std::uint64_t, std::uint64_t, std::uint64_t) { throw std::logic_error("not implemented"); }
void native_cswap(AmplitudeView, std::uint64_t, std::uint64_t, std::uint64_t) { throw std::logic_error("not implemented"); }
}  // namespace native
