// The vector loops of AVX-512 (four amplitudes per register, eight per Lanes) and the lane tiles
// of width 8. This file alone is compiled with -mavx512f -mavx512dq -mavx512vl (CMakeLists.txt);
// its entries run only where the processor has those (kernels.cpp), and nothing else calls into
// its code.
#include "engine/lane_loops.h"
#include "engine/register_loops.h"

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)

namespace engine {

#ifdef ENGINE_HAVE_LANES
// On a state that streams from memory, the loops run on 256-bit registers (kStreamFromQubits)
// unless qubit 1 tells apart the halves of lines whose sides lie near each other.
template <std::size_t N, class PairOp>
[[gnu::flatten]] bool pair_lanes_avx512(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel,
                                        const PairOp& op, Slice part) {
    const bool halves_apart = ((sel.set | sel.first) & 2) != 0 || ((sel.second & 2) != 0 && sel.first != 0);
    const bool sides_near = (sel.first ^ sel.second) < 16;
    if (n >= kStreamFromQubits && !(halves_apart && sides_near)) return pair_lanes<Avx2Lanes>(amps, n, sel, op, part);
    return pair_lanes<Avx512Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::flatten]] bool index_lanes_avx512(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed,
                                         const IndexOp& op, Slice part) {
    if (n >= kStreamFromQubits) return index_lanes<Avx2Lanes>(amps, n, fixed, op, part);
    return index_lanes<Avx512Lanes>(amps, n, fixed, op, part);
}
ENGINE_REGISTER_LOOPS(pair_lanes_avx512, index_lanes_avx512)
#endif

ENGINE_LANE_LOOPS(kAvx512Lanes)

}  // namespace engine

#endif
