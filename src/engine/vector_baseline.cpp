// The vector loops of plain x86-64 (SSE2: one amplitude per register, two per Lanes) and the lane
// tiles of width 2, compiled for the default target like the rest of the program.
#include "engine/lane_loops.h"
#include "engine/register_loops.h"

namespace engine {

#ifdef ENGINE_HAVE_LANES
template <std::size_t N, class PairOp>
[[gnu::flatten]] bool pair_lanes_baseline(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel,
                                          const PairOp& op, Slice part) {
    return pair_lanes<Sse2Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::flatten]] bool index_lanes_baseline(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed,
                                           const IndexOp& op, Slice part) {
    return index_lanes<Sse2Lanes>(amps, n, fixed, op, part);
}
ENGINE_REGISTER_LOOPS(pair_lanes_baseline, index_lanes_baseline)
#endif

ENGINE_LANE_LOOPS(kBaselineLanes)

}  // namespace engine
