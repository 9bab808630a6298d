// The loops over a tile in lanes (lane_tile.h), and the copies between amplitudes and lanes.
// This header is compiled only by the files that build the loops of one lane width each, with
// the flags of that width's instruction set (vector_baseline.cpp: 2, vector_avx2.cpp: 4,
// vector_avx512.cpp: 8). All but the entries is local to each of those files (an unnamed
// namespace), so no code compiled for one instruction set can stand in for another's.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/gate_ops.h"
#include "engine/kernels.h"
#include "engine/lane_tile.h"
#include "engine/types.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine {
namespace lanes {
namespace {

// ---- The lane moves of each width, written with the instructions of its set where the file is
// ---- compiled for it, else lane by lane (on other processors, where only lanes of 2 run). Each
// ---- copies bits.

/// A permutation read once per loop from a plan's bytes: lane l of the result takes lane m[l]
/// of a vector.
template <unsigned W>
struct Permute {
    LaneBytes<W> m;
    explicit Permute(const LaneBytes<W>& bytes) : m(bytes) {}
    [[gnu::always_inline]] LaneValues<W> operator()(const LaneValues<W>& v) const {
        LaneValues<W> r{};
        for (unsigned l = 0; l < W; ++l) r[l] = v[m.v[l]];
        return r;
    }
};

/// The same for two vectors u and v seen as one of 2W lanes (u's first).
template <unsigned W>
struct Merge {
    LaneBytes<W> m;
    explicit Merge(const LaneBytes<W>& bytes) : m(bytes) {}
    [[gnu::always_inline]] LaneValues<W> operator()(const LaneValues<W>& u, const LaneValues<W>& v) const {
        LaneValues<W> r{};
        for (unsigned l = 0; l < W; ++l) r[l] = m.v[l] < static_cast<int>(W) ? u[m.v[l]] : v[m.v[l] - W];
        return r;
    }
};

/// W consecutive amplitudes (real and imaginary parts in turn: two vectors lo, hi) to one
/// LaneAmplitude, and back.
template <unsigned W>
struct Interleave {
    [[gnu::always_inline]] static void load(LaneAmplitude<W>& to, const Amplitude* from) {
        for (unsigned l = 0; l < W; ++l) to.re[l] = from[l].re, to.im[l] = from[l].im;
    }
    [[gnu::always_inline]] static void store(Amplitude* to, const LaneAmplitude<W>& from) {
        for (unsigned l = 0; l < W; ++l) to[l] = {from.re[l], from.im[l]};
    }
};

#if defined(__x86_64__)
// Lanes of 2, on SSE2 (every x86-64), which has no permutation by indices in a register: a lane
// takes the other lane of its vector where `swap` says so.
template <>
struct Permute<2> {
    LaneMask<2> swap;
    explicit Permute(const LaneBytes<2>& m) : swap{m.v[0] != 0 ? -1 : 0, m.v[1] != 1 ? -1 : 0} {}
    [[gnu::always_inline]] LaneValues<2> operator()(const LaneValues<2>& v) const {
        const LaneValues<2> other = _mm_shuffle_pd(v, v, 1);
        return swap ? other : v;
    }
};

template <>
struct Merge<2> {
    LaneMask<2> from_v, swap;  // lanes taken from v rather than u; from the other lane
    explicit Merge(const LaneBytes<2>& m)
        : from_v{m.v[0] & 2 ? -1 : 0, m.v[1] & 2 ? -1 : 0}, swap{(m.v[0] & 1) != 0 ? -1 : 0, (m.v[1] & 1) != 1 ? -1 : 0} {}
    [[gnu::always_inline]] LaneValues<2> operator()(const LaneValues<2>& u, const LaneValues<2>& v) const {
        const LaneValues<2> same = from_v ? v : u;
        const LaneValues<2> other = from_v ? LaneValues<2>(_mm_shuffle_pd(v, v, 1)) : LaneValues<2>(_mm_shuffle_pd(u, u, 1));
        return swap ? other : same;
    }
};

template <>
struct Interleave<2> {
    [[gnu::always_inline]] static void load(LaneAmplitude<2>& to, const Amplitude* from) {
        const __m128d lo = _mm_loadu_pd(&from[0].re), hi = _mm_loadu_pd(&from[1].re);
        to.re = _mm_unpacklo_pd(lo, hi);
        to.im = _mm_unpackhi_pd(lo, hi);
    }
    [[gnu::always_inline]] static void store(Amplitude* to, const LaneAmplitude<2>& from) {
        _mm_storeu_pd(&to[0].re, _mm_unpacklo_pd(from.re, from.im));
        _mm_storeu_pd(&to[1].re, _mm_unpackhi_pd(from.re, from.im));
    }
};
#endif  // __x86_64__

#if defined(__AVX2__)
// Lanes of 4, on AVX2: vpermd moves the two 32-bit halves of each double.
inline __m256i double_indices(const LaneBytes<4>& m, int mask) {
    return _mm256_setr_epi32(2 * (m.v[0] & mask), 2 * (m.v[0] & mask) + 1, 2 * (m.v[1] & mask), 2 * (m.v[1] & mask) + 1,
                             2 * (m.v[2] & mask), 2 * (m.v[2] & mask) + 1, 2 * (m.v[3] & mask), 2 * (m.v[3] & mask) + 1);
}

inline __m256d permute4(const __m256d v, const __m256i index) {
    return _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), index));
}

template <>
struct Permute<4> {
    __m256i index;
    explicit Permute(const LaneBytes<4>& m) : index(double_indices(m, 3)) {}
    [[gnu::always_inline]] LaneValues<4> operator()(const LaneValues<4>& v) const { return permute4(v, index); }
};

template <>
struct Merge<4> {
    __m256i index;   // the lane within u or v
    __m256d from_v;  // all ones in the lanes taken from v
    explicit Merge(const LaneBytes<4>& m)
        : index(double_indices(m, 3)),
          from_v(_mm256_castsi256_pd(_mm256_setr_epi64x(m.v[0] & 4 ? -1 : 0, m.v[1] & 4 ? -1 : 0, m.v[2] & 4 ? -1 : 0,
                                                        m.v[3] & 4 ? -1 : 0))) {}
    [[gnu::always_inline]] LaneValues<4> operator()(const LaneValues<4>& u, const LaneValues<4>& v) const {
        return _mm256_blendv_pd(permute4(u, index), permute4(v, index), from_v);
    }
};

// (r0, i0, r1, i1), (r2, i2, r3, i3): unpacking gives (r0, r2, r1, r3) and (i0, i2, i1, i3), and
// exchanging the middle lanes the parts in order; the same moves in reverse store them.
template <>
struct Interleave<4> {
    [[gnu::always_inline]] static void load(LaneAmplitude<4>& to, const Amplitude* from) {
        const __m256d lo = _mm256_loadu_pd(&from[0].re), hi = _mm256_loadu_pd(&from[2].re);
        to.re = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);
        to.im = _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), 0xD8);
    }
    [[gnu::always_inline]] static void store(Amplitude* to, const LaneAmplitude<4>& from) {
        const __m256d re = _mm256_permute4x64_pd(from.re, 0xD8), im = _mm256_permute4x64_pd(from.im, 0xD8);
        _mm256_storeu_pd(&to[0].re, _mm256_unpacklo_pd(re, im));
        _mm256_storeu_pd(&to[2].re, _mm256_unpackhi_pd(re, im));
    }
};
#endif  // __AVX2__

#if defined(__AVX512F__)
// GCC 12 reports the undefined start register of some AVX-512 intrinsics as uninitialised
// wherever they are inlined; the register is overwritten entirely.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Lanes of 8, on AVX-512: vpermpd and vpermt2pd take the lanes' indices as they are.
inline __m512i lane_indices(const LaneBytes<8>& m) {
    return _mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m.v)));
}

template <>
struct Permute<8> {
    __m512i index;
    explicit Permute(const LaneBytes<8>& m) : index(lane_indices(m)) {}
    [[gnu::always_inline]] LaneValues<8> operator()(const LaneValues<8>& v) const { return _mm512_permutexvar_pd(index, v); }
};

template <>
struct Merge<8> {
    __m512i index;
    explicit Merge(const LaneBytes<8>& m) : index(lane_indices(m)) {}
    [[gnu::always_inline]] LaneValues<8> operator()(const LaneValues<8>& u, const LaneValues<8>& v) const {
        return _mm512_permutex2var_pd(u, index, v);
    }
};

template <>
struct Interleave<8> {
    [[gnu::always_inline]] static void load(LaneAmplitude<8>& to, const Amplitude* from) {
        const __m512d lo = _mm512_loadu_pd(&from[0].re), hi = _mm512_loadu_pd(&from[4].re);
        to.re = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi);
        to.im = _mm512_permutex2var_pd(lo, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), hi);
    }
    [[gnu::always_inline]] static void store(Amplitude* to, const LaneAmplitude<8>& from) {
        _mm512_storeu_pd(&to[0].re, _mm512_permutex2var_pd(from.re, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), from.im));
        _mm512_storeu_pd(&to[4].re,
                         _mm512_permutex2var_pd(from.re, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), from.im));
    }
};
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // __AVX512F__

// ---- The loops, written once for every width.

// `yes` in the lanes that `keep` names, `no` in the others.
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> where(const LaneMask<W>& keep, const LaneAmplitude<W>& yes,
                                                     const LaneAmplitude<W>& no) {
    return {keep ? yes.re : no.re, keep ? yes.im : no.im};
}

// The lanes of `v` in the order that a Permute names, part by part.
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> permuted(const LaneAmplitude<W>& v, const Permute<W>& m) {
    return {m(v.re), m(v.im)};
}

// The lanes of u and v, seen as one vector of 2W lanes, in the order that a Merge names.
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> merged(const LaneAmplitude<W>& u, const LaneAmplitude<W>& v,
                                                      const Merge<W>& m) {
    return {m(u.re, v.re), m(u.im, v.im)};
}

// Calls body(s) for every submask s of `mask`, ascending: the vector indices a loop visits.
template <class Body>
[[gnu::always_inline]] inline void for_each_submask(std::uint64_t mask, const Body& body) {
    std::uint64_t s = 0;
    do {
        body(s);
        s = (s - mask) & mask;
    } while (s != 0);
}

// The loops take the plan and the functor by value: the compiler then keeps them in registers
// instead of loading them again after every store to the tile, which it must assume may change
// them.
template <unsigned W, class Op>
[[gnu::always_inline]] inline void pair_body(LaneAmplitude<W>* t, const PairPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const first = t + p.first;
    A* const second = t + p.second;
    if (!p.lanes_involved) {
        for_each_submask(p.free, [&](std::uint64_t s) { op(first[s], second[s]); });
        return;
    }
    const LaneMask<W> keep_a = p.keep_a.widen(), keep_b = p.keep_b.widen();
    if (!p.across_lanes) {
        // Lane bits only among the controls: the pairs lie lane by lane, and the lanes whose
        // controls are not all set keep their values.
        for_each_submask(p.free, [&](std::uint64_t s) {
            A& a = first[s];
            A& b = second[s];
            A a1 = a, b1 = b;
            op(a1, b1);
            a = where(keep_a, a1, a);
            b = where(keep_b, b1, b);
        });
        return;
    }
    const Permute<W> partner(p.partner);
    for_each_submask(p.free, [&](std::uint64_t s) {
        A& a = first[s];
        A& b = second[s];
        const A old_a = a, old_b = b;
        // Each side's partner moved into the same lane: (a, partner of a) gives the new first
        // sides, (partner of b, b) the new second sides.
        A a1 = old_a, b1 = permuted(old_b, partner);
        op(a1, b1);
        A a2 = permuted(old_a, partner), b2 = old_b;
        op(a2, b2);
        // When both sides are one vector, its first-side lanes come from the first run and its
        // second-side lanes from the second.
        if (&a == &b) {
            a = where(keep_a, a1, where(keep_b, b2, old_a));
        } else {
            a = where(keep_a, a1, old_a);
            b = where(keep_b, b2, old_b);
        }
    });
}

// Pairs whose two sides lie in one vector (PairPlan::in_vector).
template <unsigned W, class Op>
[[gnu::always_inline]] inline void pair_in_vector_body(LaneAmplitude<W>* t, const PairPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const first = t + p.first;
    const Permute<W> partner(p.partner);
    if constexpr (moves_only<Op>()) {
        // An exchange: each selected lane takes its partner's amplitude.
        const LaneMask<W> keep = p.keep_a.widen() | p.keep_b.widen();
        for_each_submask(p.free, [&](std::uint64_t s) { first[s] = where(keep, permuted(first[s], partner), first[s]); });
        return;
    }
    // y gathers the partners of x's lanes; the next vector takes the upper halves of x and y;
    // keep_xy: the lanes of x and y whose pairs the selection names.
    LaneBytes<W> to_y = p.gather_x, to_next = p.scatter, named = p.gather_x;
    for (unsigned l = 0; l < W; ++l) {
        to_y.v[l] = static_cast<std::int8_t>(p.gather_x.v[l] ^ p.partner.v[0]);
        to_next.v[l] = static_cast<std::int8_t>(p.scatter.v[l] + W / 2);
        const unsigned from = static_cast<unsigned>(p.gather_x.v[l]) % W;
        named.v[l] = static_cast<std::int8_t>(p.keep_a.v[from] | p.keep_b.v[from]);
    }
    const Merge<W> gather_x(p.gather_x), gather_y(to_y), scatter_0(p.scatter), scatter_1(to_next);
    const LaneMask<W> keep_xy = named.widen();
    // The functor runs once for the pairs of two vectors, as it does for pairs across vectors,
    // instead of twice per vector: vectors s and s + low, low the lowest bit the loop runs over.
    const std::uint64_t low = p.free & (~p.free + 1);
    for_each_submask(p.free & ~low, [&](std::uint64_t s) {
        A& v0 = first[s];
        A& v1 = first[s | low];
        const A old_x = merged(v0, v1, gather_x), old_y = merged(v0, v1, gather_y);
        A x = old_x, y = old_y;
        op(x, y);
        x = where(keep_xy, x, old_x);
        y = where(keep_xy, y, old_y);
        v0 = merged(x, y, scatter_0);
        v1 = merged(x, y, scatter_1);
    });
}

template <unsigned W, class Op>
[[gnu::always_inline]] inline void index_body(LaneAmplitude<W>* t, const IndexPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const at = t + p.set;
    if (!p.lanes_involved) {
        for_each_submask(p.free, [&](std::uint64_t s) { op(at[s]); });
        return;
    }
    const LaneMask<W> keep = p.keep.widen();
    for_each_submask(p.free, [&](std::uint64_t s) {
        A w = at[s];
        op(w);
        at[s] = where(keep, w, at[s]);
    });
}

}  // namespace

template <unsigned W>
template <class Op>
[[gnu::flatten]] void Loops<W>::pairs(LaneAmplitude<W>* t, const LaneGate<W>& g) {
    pair_body(t, g.pair_, g.template op<Op>());
}

template <unsigned W>
template <class Op>
[[gnu::flatten]] void Loops<W>::pairs_in_vector(LaneAmplitude<W>* t, const LaneGate<W>& g) {
    pair_in_vector_body(t, g.pair_, g.template op<Op>());
}

template <unsigned W>
template <class Op>
[[gnu::flatten]] void Loops<W>::indices(LaneAmplitude<W>* t, const LaneGate<W>& g) {
    index_body(t, g.index_, g.template op<Op>());
}

}  // namespace lanes

template <unsigned W>
[[gnu::flatten]] void load_lanes(LaneAmplitude<W>* to, const Amplitude* from, std::uint64_t count) {
    for (std::uint64_t g = 0; g < count / W; ++g) lanes::Interleave<W>::load(to[g], from + g * W);
}

template <unsigned W>
[[gnu::flatten]] void store_lanes(Amplitude* to, const LaneAmplitude<W>* from, std::uint64_t count) {
    for (std::uint64_t g = 0; g < count / W; ++g) lanes::Interleave<W>::store(to + g * W, from[g]);
}

// Explicit instantiations of the loops and copies of lanes of width W for every functor of the gates.
#define ENGINE_LANE_LOOPS(W)                                                                      \
    ENGINE_PAIR_FUNCTORS(ENGINE_LANE_PAIR_LOOPS, W)                                               \
    ENGINE_INDEX_FUNCTORS(ENGINE_LANE_INDEX_LOOP, W)                                              \
    template void load_lanes<W>(LaneAmplitude<W>*, const Amplitude*, std::uint64_t);              \
    template void store_lanes<W>(Amplitude*, const LaneAmplitude<W>*, std::uint64_t);
#define ENGINE_LANE_PAIR_LOOPS(W, Op)                                                             \
    template void lanes::Loops<W>::pairs<Op>(LaneAmplitude<W>*, const LaneGate<W>&);              \
    template void lanes::Loops<W>::pairs_in_vector<Op>(LaneAmplitude<W>*, const LaneGate<W>&);
#define ENGINE_LANE_INDEX_LOOP(W, Op) \
    template void lanes::Loops<W>::indices<Op>(LaneAmplitude<W>*, const LaneGate<W>&);

}  // namespace engine
