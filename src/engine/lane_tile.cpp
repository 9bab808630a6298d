// The lane width of the processor, and the copies between amplitudes and lanes.
#include "engine/lane_tile.h"

#include <cstring>
#include <utility>

namespace engine {

// The widths follow the instruction sets of the gate loops (kernels.h); lanes of two are plain
// vector arithmetic that any target compiles.
bool lane_width_supported(unsigned width) {
    switch (width) {
        case kAvx512Lanes: return loop_path_available(LoopPath::kAvx512);
        case kAvx2Lanes: return loop_path_available(LoopPath::kAvx2);
        case kBaselineLanes: return true;
        default: return false;
    }
}

namespace {

unsigned widest() {
    for (unsigned w : {kAvx512Lanes, kAvx2Lanes})
        if (lane_width_supported(w)) return w;
    return kBaselineLanes;
}

unsigned g_width = widest();

// W amplitudes are two vectors of interleaved parts: the real parts are the even positions of
// the pair, the imaginary parts the odd ones.
template <unsigned W, class F, std::size_t... I>
constexpr LaneMask<W> mask_of(F f, std::index_sequence<I...>) {
    return LaneMask<W>{f(static_cast<unsigned>(I))...};
}

template <unsigned W>
struct Interleave {
    static constexpr auto kLanes = std::make_index_sequence<W>();
    // Gathers from the pair (lo, hi): the even or odd positions.
    static constexpr LaneMask<W> even = mask_of<W>([](unsigned l) { return 2 * l; }, kLanes);
    static constexpr LaneMask<W> odd = mask_of<W>([](unsigned l) { return 2 * l + 1; }, kLanes);
    // Zips (re, im) back: the first or second half of the lanes, part by part.
    static constexpr LaneMask<W> low = mask_of<W>([](unsigned l) { return (l % 2 ? W : 0) + l / 2; }, kLanes);
    static constexpr LaneMask<W> high = mask_of<W>([](unsigned l) { return (l % 2 ? W : 0) + W / 2 + l / 2; }, kLanes);
};

template <unsigned W>
[[gnu::always_inline]] inline void load_body(LaneAmplitude<W>* to, const Amplitude* from, std::uint64_t count) {
    static_assert(sizeof(LaneValues<W>) * 2 == W * sizeof(Amplitude));
    for (std::uint64_t g = 0; g < count / W; ++g) {
        LaneValues<W> lo, hi;
        std::memcpy(&lo, from + g * W, sizeof lo);
        std::memcpy(&hi, from + g * W + W / 2, sizeof hi);
        to[g].re = __builtin_shuffle(lo, hi, Interleave<W>::even);
        to[g].im = __builtin_shuffle(lo, hi, Interleave<W>::odd);
    }
}

template <unsigned W>
[[gnu::always_inline]] inline void store_body(Amplitude* to, const LaneAmplitude<W>* from, std::uint64_t count) {
    for (std::uint64_t g = 0; g < count / W; ++g) {
        const LaneValues<W> lo = __builtin_shuffle(from[g].re, from[g].im, Interleave<W>::low);
        const LaneValues<W> hi = __builtin_shuffle(from[g].re, from[g].im, Interleave<W>::high);
        std::memcpy(to + g * W, &lo, sizeof lo);
        std::memcpy(to + g * W + W / 2, &hi, sizeof hi);
    }
}

}  // namespace

unsigned lane_width() { return g_width; }
void set_lane_width(unsigned width) { g_width = lane_width_supported(width) ? width : kBaselineLanes; }

template <>
ENGINE_LANES_AVX512 void load_lanes<kAvx512Lanes>(LaneAmplitude<kAvx512Lanes>* to, const Amplitude* from,
                                                   std::uint64_t count) {
    load_body<kAvx512Lanes>(to, from, count);
}
template <>
ENGINE_LANES_AVX2 void load_lanes<kAvx2Lanes>(LaneAmplitude<kAvx2Lanes>* to, const Amplitude* from,
                                               std::uint64_t count) {
    load_body<kAvx2Lanes>(to, from, count);
}
template <>
void load_lanes<kBaselineLanes>(LaneAmplitude<kBaselineLanes>* to, const Amplitude* from, std::uint64_t count) {
    load_body<kBaselineLanes>(to, from, count);
}
template <>
ENGINE_LANES_AVX512 void store_lanes<kAvx512Lanes>(Amplitude* to, const LaneAmplitude<kAvx512Lanes>* from,
                                                    std::uint64_t count) {
    store_body<kAvx512Lanes>(to, from, count);
}
template <>
ENGINE_LANES_AVX2 void store_lanes<kAvx2Lanes>(Amplitude* to, const LaneAmplitude<kAvx2Lanes>* from,
                                                std::uint64_t count) {
    store_body<kAvx2Lanes>(to, from, count);
}
template <>
void store_lanes<kBaselineLanes>(Amplitude* to, const LaneAmplitude<kBaselineLanes>* from, std::uint64_t count) {
    store_body<kBaselineLanes>(to, from, count);
}

}  // namespace engine
