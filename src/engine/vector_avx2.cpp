// The vector loops of AVX2 (two amplitudes per register, four per Lanes) and the lane tiles of
// width 4. This file alone is compiled with -mavx2 (CMakeLists.txt); its entries run only where
// the processor has AVX2 (kernels.cpp), and nothing else calls into its code.
#include "engine/lane_loops.h"
#include "engine/register_loops.h"

#if defined(__x86_64__) && defined(__AVX2__)

namespace engine {

#ifdef ENGINE_HAVE_LANES
template <std::size_t N, class PairOp>
[[gnu::flatten]] bool pair_lanes_avx2(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel, const PairOp& op,
                                      Slice part) {
    return pair_lanes<Avx2Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::flatten]] bool index_lanes_avx2(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed, const IndexOp& op,
                                       Slice part) {
    return index_lanes<Avx2Lanes>(amps, n, fixed, op, part);
}
ENGINE_REGISTER_LOOPS(pair_lanes_avx2, index_lanes_avx2)
#endif

ENGINE_LANE_LOOPS(kAvx2Lanes)

}  // namespace engine

#endif
