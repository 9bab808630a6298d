// The instruction-set choice of the lane loops, and the copies between amplitudes and lanes.
#include "engine/lane_tile.h"

#include <cstring>

namespace engine {

namespace {

bool supports(LaneIsa isa) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // may run before the runtime's own initialisation of the cpu model
    switch (isa) {
        case LaneIsa::kAvx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
        case LaneIsa::kAvx2: return __builtin_cpu_supports("avx2");
        case LaneIsa::kBaseline: return true;
    }
    return false;
#else
    return isa == LaneIsa::kBaseline;
#endif
}

LaneIsa best_isa() {
    if (supports(LaneIsa::kAvx512)) return LaneIsa::kAvx512;
    if (supports(LaneIsa::kAvx2)) return LaneIsa::kAvx2;
    return LaneIsa::kBaseline;
}

LaneIsa g_isa = best_isa();

template <class Body>
[[gnu::always_inline]] inline void each_group(std::uint64_t count, const Body& body) {
    for (std::uint64_t g = 0; g < count / kLanes; ++g) body(g);
}

}  // namespace

LaneIsa lane_isa() { return g_isa; }
void set_lane_isa(LaneIsa isa) { g_isa = supports(isa) ? isa : LaneIsa::kBaseline; }

namespace {

// Eight amplitudes are two vectors of interleaved parts; the real parts are the even positions
// of the pair, the imaginary parts the odd ones.
constexpr LaneMask kEven = {0, 2, 4, 6, 8, 10, 12, 14};
constexpr LaneMask kOdd = {1, 3, 5, 7, 9, 11, 13, 15};
constexpr LaneMask kLow = {0, 8, 1, 9, 2, 10, 3, 11};
constexpr LaneMask kHigh = {4, 12, 5, 13, 6, 14, 7, 15};
static_assert(sizeof(LaneValues) == 4 * sizeof(Amplitude));

[[gnu::always_inline]] inline void load_body(LaneAmplitude* to, const Amplitude* from, std::uint64_t count) {
    each_group(count, [&](std::uint64_t g) {
        LaneValues lo, hi;
        std::memcpy(&lo, from + g * kLanes, sizeof lo);
        std::memcpy(&hi, from + g * kLanes + kLanes / 2, sizeof hi);
        to[g].re = __builtin_shuffle(lo, hi, kEven);
        to[g].im = __builtin_shuffle(lo, hi, kOdd);
    });
}

[[gnu::always_inline]] inline void store_body(Amplitude* to, const LaneAmplitude* from, std::uint64_t count) {
    each_group(count, [&](std::uint64_t g) {
        const LaneValues lo = __builtin_shuffle(from[g].re, from[g].im, kLow);
        const LaneValues hi = __builtin_shuffle(from[g].re, from[g].im, kHigh);
        std::memcpy(to + g * kLanes, &lo, sizeof lo);
        std::memcpy(to + g * kLanes + kLanes / 2, &hi, sizeof hi);
    });
}

void load_baseline(LaneAmplitude* to, const Amplitude* from, std::uint64_t count) { load_body(to, from, count); }
ENGINE_TARGET_AVX2 void load_avx2(LaneAmplitude* to, const Amplitude* from, std::uint64_t count) {
    load_body(to, from, count);
}
ENGINE_TARGET_AVX512 void load_avx512(LaneAmplitude* to, const Amplitude* from, std::uint64_t count) {
    load_body(to, from, count);
}
void store_baseline(Amplitude* to, const LaneAmplitude* from, std::uint64_t count) { store_body(to, from, count); }
ENGINE_TARGET_AVX2 void store_avx2(Amplitude* to, const LaneAmplitude* from, std::uint64_t count) {
    store_body(to, from, count);
}
ENGINE_TARGET_AVX512 void store_avx512(Amplitude* to, const LaneAmplitude* from, std::uint64_t count) {
    store_body(to, from, count);
}

}  // namespace

void load_lanes(LaneAmplitude* to, const Amplitude* from, std::uint64_t count) {
    switch (g_isa) {
        case LaneIsa::kAvx512: return load_avx512(to, from, count);
        case LaneIsa::kAvx2: return load_avx2(to, from, count);
        case LaneIsa::kBaseline: return load_baseline(to, from, count);
    }
}

void store_lanes(Amplitude* to, const LaneAmplitude* from, std::uint64_t count) {
    switch (g_isa) {
        case LaneIsa::kAvx512: return store_avx512(to, from, count);
        case LaneIsa::kAvx2: return store_avx2(to, from, count);
        case LaneIsa::kBaseline: return store_baseline(to, from, count);
    }
}

}  // namespace engine
