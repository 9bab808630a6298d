// The vector loops of kernels.h: registers of several amplitudes side by side, over the moves of
// lanes.h. This header is compiled only by the files that build the loops of one instruction set
// each, with that set's compiler flags (vector_baseline.cpp, vector_avx2.cpp, vector_avx512.cpp).
// Everything here is local to each of those files (an unnamed namespace), so no code compiled for
// one instruction set can stand in for another's or for the rest of the program, which runs on
// any x86-64. The loops and the moves they make are always inlined: `flatten` on the entries
// inlines only their direct callees under clang, and a move left as a call costs a gate on a
// large state up to half its time again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/gate_ops.h"
#include "engine/index.h"
#include "engine/kernels.h"
#include "engine/lanes.h"
#include "engine/types.h"

#ifdef ENGINE_HAVE_LANES

namespace engine {
namespace {

// ---- The vector builds. Registers always hold whole runs of consecutive amplitudes, loaded and
// ---- stored at full width. The fixed bits below a register's width (lane bits) are dealt with
// ---- inside the registers; the others by the enumeration of registers.

/// The enumeration of registers of kAmps amplitudes whose fixed bits at or above the register
/// width are 0, in groups of G: register j of a group starts at base + offset[j], and the k-th
/// register of the enumeration is the index of its first amplitude k * kAmps with the fixed
/// bits inserted (a group's base plus the offset of its own member, as they use different bits).
template <unsigned G>
struct RegisterGroups {
    std::uint64_t offset[G];
    std::uint64_t fixed;   // the fixed positions at or above the register width
    std::uint64_t step;    // from one group's base to the next: register G of the enumeration
    std::uint64_t groups;  // how many groups; 0 when there are fewer than G registers
};

/// `walked`: fixed positions that the enumeration runs through as if free (see kWalkedBits).
template <unsigned G, std::size_t N>
[[gnu::always_inline]] inline RegisterGroups<G> register_groups(std::uint64_t n_qubits, const FixedBits<N>& fixed, unsigned amps,
                                  std::uint64_t walked = 0) {
    RegisterGroups<G> g{};
    const std::uint64_t lane_bits = amps - 1;
    FixedBits<N> high = fixed;  // the fixed bits below the width stay free here; the lanes have them
    std::size_t kept = 0;
    for (const unsigned q : fixed)
        if ((std::uint64_t{1} << q) > lane_bits && ((walked >> q) & 1) == 0) high[kept++] = q;
    g.fixed = 0;
    for (std::size_t i = 0; i < kept; ++i) g.fixed |= std::uint64_t{1} << high[i];
    auto nth = [&](std::uint64_t k) {
        for (std::size_t i = 0; i < kept; ++i) k = insert_zero_bit(k, high[i]);
        return k;
    };
    for (unsigned j = 0; j < G; ++j) g.offset[j] = nth(j * std::uint64_t{amps});
    g.step = nth(G * std::uint64_t{amps});
    g.groups = (std::uint64_t{1} << (n_qubits - kept)) / (G * std::uint64_t{amps});
    return g;
}

/// The base of group i: the index i * G * kAmps with zeros inserted at the fixed positions.
template <unsigned G>
[[gnu::always_inline]] inline std::uint64_t group_base(const RegisterGroups<G>& g, std::uint64_t i, unsigned amps) {
    std::uint64_t k = i * G * amps;
    for (std::uint64_t m = g.fixed; m != 0; m &= m - 1) k = insert_zero_bit(k, static_cast<unsigned>(__builtin_ctzll(m)));
    return k;
}

/// The next group's base after `base`: adding `step` with the fixed bits held at 1 carries
/// across them, and clearing them again gives the next register whose fixed bits are 0.
constexpr std::uint64_t next_group(std::uint64_t base, std::uint64_t fixed, std::uint64_t step) {
    return ((base | fixed) + step) & ~fixed;
}

/// Reads one byte at p and discards it, so that the memory system sees the line read.
[[gnu::always_inline]] inline void touch_line(const Amplitude* p) { (void)*reinterpret_cast<const volatile char*>(p); }

/// The walk of a group loop through memory: the base of the current group, and the base of the
/// group kPrefetchBytes of each side's registers ahead, whose registers the loop asks for early.
/// On a large state the processor's own prefetching alone leaves a gate with much work per
/// group (rx, sx) well behind a plain sweep when a side's registers do not follow each other
/// in memory (target qubit 2 or 3): the processor does not run far enough ahead by itself.
/// The distance is the best of those tried with benchmarks/bench_gates.py (512 B to 4 KiB).
template <unsigned G>
struct GroupWalk {
    static constexpr std::uint64_t kPrefetchBytes = 1024;
    std::uint64_t base = 0, ahead = 0, distance = 1;

    /// The walk from group `first` on.
    [[gnu::always_inline]] GroupWalk(const RegisterGroups<G>& g, unsigned amps, std::uint64_t first) {
        distance = kPrefetchBytes / (G * amps * sizeof(Amplitude));
        if (distance == 0) distance = 1;
        if (first != 0) base = group_base(g, first, amps);
        if (first + distance >= g.groups) return;  // nothing to prefetch: a small state, or the end
        ahead = group_base(g, first + distance, amps);
    }
    /// Before group i: asks for the registers of the group `distance` ahead on both sides, if
    /// there is one. Inlined early: a call that only prefetches counts as free of effects and
    /// would be dropped.
    [[gnu::always_inline]] void prefetch(const Amplitude* first, const Amplitude* second, const RegisterGroups<G>& g,
                                         std::uint64_t i) const {
        if (i + distance >= g.groups) return;
        const Amplitude* lower = first < second ? first : second;  // in ascending order, as the loads
        const Amplitude* upper = first < second ? second : first;
        for (unsigned j = 0; j < G; ++j) __builtin_prefetch(lower + ahead + g.offset[j], 1);
        if (upper == lower) return;
        for (unsigned j = 0; j < G; ++j) __builtin_prefetch(upper + ahead + g.offset[j], 1);
    }
    [[gnu::always_inline]] void advance(const RegisterGroups<G>& g) {
        base = next_group(base, g.fixed, g.step);
        ahead = next_group(ahead, g.fixed, g.step);
    }
};


/// op on the pairs of registers (x0, x1) and (y0, y1), the first side's and the second's.
template <class Isa, class PairOp>
[[gnu::always_inline]] inline void apply_to_registers(const PairOp& op, typename Isa::V& x0, typename Isa::V& x1,
                                                      typename Isa::V& y0, typename Isa::V& y1) {
    using V = typename Isa::V;
    if constexpr (is_partwise<PairOp>()) {
        Lanes<V> a{{x0}, {x1}}, b{{y0}, {y1}};
        op(a, b);
        x0 = a.re.v, x1 = a.im.v, y0 = b.re.v, y1 = b.im.v;
    } else {
        Lanes<V> a, b;
        Isa::split(x0, x1, a);
        Isa::split(y0, y1, b);
        op(a, b);
        Isa::join(a, x0, x1);
        Isa::join(b, y0, y1);
    }
}

/// op on the amplitudes of the registers x0 and x1.
template <class Isa, class IndexOp>
[[gnu::always_inline]] inline void apply_to_registers(const IndexOp& op, typename Isa::V& x0, typename Isa::V& x1) {
    using V = typename Isa::V;
    if constexpr (is_partwise<IndexOp>()) {
        Lanes<V> v{{x0}, {x1}};
        op(v);
        x0 = v.re.v, x1 = v.im.v;
    } else {
        Lanes<V> v;
        Isa::split(x0, x1, v);
        op(v);
        Isa::join(v, x0, x1);
    }
}

// How a pair loop meets the lane bits (the selection's bits below the register width):
//  - none fixed: every register is all one side of the pairs (pair_whole);
//  - only the bit that tells the sides apart: each register holds both sides, which pick
//    separates into a register of each (pair_pick);
//  - otherwise: the functor runs on every lane, each register's partner lanes moved beside it,
//    and only the lanes of the selection are stored (pair_masked). pair_masked also serves the
//    selections that walk (kWalkedBits).
//
// The loops copy the steps and the functor into the function, so that the compiler sees that
// stores through the amplitude pointers cannot change them, and keeps them (and the functor's
// constants) in registers.

// Two registers of each side.
template <class Isa, class PairOp>
[[gnu::always_inline]] inline void pair_whole(Amplitude* amps, std::uint64_t side_a, std::uint64_t side_b, const RegisterGroups<2>& steps,
                       std::uint64_t begin, std::uint64_t end, const PairOp& functor) {
    using V = typename Isa::V;
    const RegisterGroups<2> g = steps;
    const PairOp op = functor;
    GroupWalk<2> at(g, Isa::kAmps, begin);
    Amplitude *first = amps + side_a, *second = amps + side_b;
    const bool ascending = side_a < side_b;
    for (std::uint64_t i = begin; i < end; ++i) {
        at.prefetch(first, second, g, i);
        Amplitude *x0 = first + at.base + g.offset[0], *x1 = first + at.base + g.offset[1];
        Amplitude *y0 = second + at.base + g.offset[0], *y1 = second + at.base + g.offset[1];
        V r0, r1, s0, s1;
        if (ascending) {  // the sides in turn, the lower one first
            Isa::load(x0, r0);
            Isa::load(y0, s0);
            Isa::load(x1, r1);
            Isa::load(y1, s1);
        } else {
            Isa::load(y0, s0);
            Isa::load(x0, r0);
            Isa::load(y1, s1);
            Isa::load(x1, r1);
        }
        apply_to_registers<Isa>(op, r0, r1, s0, s1);
        if (ascending) {
            Isa::store(x0, r0);
            Isa::store(y0, s0);
            Isa::store(x1, r1);
            Isa::store(y1, s1);
        } else {
            Isa::store(y0, s0);
            Isa::store(x0, r0);
            Isa::store(y1, s1);
            Isa::store(x1, r1);
        }
        at.advance(g);
    }
}

// Four registers, each with both sides.
template <class Isa, class PairOp>
[[gnu::always_inline]] inline void pair_pick(Amplitude* amps, std::uint64_t side, const RegisterGroups<4>& steps, std::uint64_t begin,
                      std::uint64_t end, const typename Isa::Shuffle& shuffle, const PairOp& functor) {
    using V = typename Isa::V;
    const RegisterGroups<4> g = steps;
    const typename Isa::Shuffle sh = shuffle;
    const PairOp op = functor;
    GroupWalk<4> at(g, Isa::kAmps, begin);
    Amplitude* first = amps + side;
    for (std::uint64_t i = begin; i < end; ++i) {
        at.prefetch(first, first, g, i);
        Amplitude* x[4];
        V r[4];
        for (unsigned j = 0; j < 4; ++j) {
            x[j] = first + at.base + g.offset[j];
            Isa::load(x[j], r[j]);
        }
        Isa::pick(r[0], r[1], sh);  // r[0], r[2]: first side; r[1], r[3]: second side
        Isa::pick(r[2], r[3], sh);
        apply_to_registers<Isa>(op, r[0], r[2], r[1], r[3]);
        Isa::unpick(r[0], r[1], sh);
        Isa::unpick(r[2], r[3], sh);
        for (unsigned j = 0; j < 4; ++j) Isa::store(x[j], r[j]);
        at.advance(g);
    }
}

// Two registers of first-side lanes and the two that hold their partners, the same two (kSame)
// when no fixed bit above the lanes tells the sides apart. Everything is loaded before anything
// is stored.
template <class Isa, bool kSame, class PairOp>
[[gnu::always_inline]] inline void pair_masked(Amplitude* amps, std::uint64_t side_a, std::uint64_t side_b, std::uint64_t walked,
                        const RegisterGroups<2>& steps, std::uint64_t begin, std::uint64_t end,
                        const typename Isa::Shuffle& shuffle, const PairOp& functor) {
    using V = typename Isa::V;
    const RegisterGroups<2> g = steps;
    const typename Isa::Shuffle sh = shuffle;
    const PairOp op = functor;
    GroupWalk<2> at(g, Isa::kAmps, begin);
    constexpr std::uint64_t kLaneBits = Isa::kAmps - 1;
    Amplitude *first = amps + (side_a & ~kLaneBits & ~walked), *second = amps + (side_b & ~kLaneBits & ~walked);
    const bool ascending = first < second;
    for (std::uint64_t i = begin; i < end; ++i) {
        at.prefetch(first, second, g, i);
        Amplitude *x0 = first + at.base + g.offset[0], *x1 = first + at.base + g.offset[1];
        Amplitude *y0 = second + at.base + g.offset[0], *y1 = second + at.base + g.offset[1];
        const bool in0 = ((at.base + g.offset[0]) & walked) == walked;
        const bool in1 = ((at.base + g.offset[1]) & walked) == walked;
        if (!in0 && !in1) {  // a walked run: read, nothing else
            touch_line(x0);
            touch_line(y0);
            touch_line(x1);
            touch_line(y1);
            at.advance(g);
            continue;
        }
        V r0, r1, s0, s1;
        if constexpr (kSame) {
            Isa::load(x0, r0);
            Isa::load(x1, r1);
            s0 = r0, s1 = r1;
        } else if (ascending) {  // the sides in turn, the lower one first, as in pair_whole
            Isa::load(x0, r0);
            Isa::load(y0, s0);
            Isa::load(x1, r1);
            Isa::load(y1, s1);
        } else {
            Isa::load(y0, s0);
            Isa::load(x0, r0);
            Isa::load(y1, s1);
            Isa::load(x1, r1);
        }
        Isa::permute(s0, sh);
        Isa::permute(s1, sh);
        apply_to_registers<Isa>(op, r0, r1, s0, s1);
        Isa::permute(s0, sh);
        Isa::permute(s1, sh);
        if constexpr (kSame) {  // both sides in one register: one store of the two kinds of lane
            Isa::blend(r0, s0, sh.partner_mask);
            Isa::blend(r1, s1, sh.partner_mask);
            Isa::store_masked(x0, r0, in0 ? sh.both : sh.none);
            Isa::store_masked(x1, r1, in1 ? sh.both : sh.none);
        } else if (ascending) {
            Isa::store_masked(x0, r0, in0 ? sh.mask : sh.none);
            Isa::store_masked(y0, s0, in0 ? sh.partner_mask : sh.none);
            Isa::store_masked(x1, r1, in1 ? sh.mask : sh.none);
            Isa::store_masked(y1, s1, in1 ? sh.partner_mask : sh.none);
        } else {
            Isa::store_masked(y0, s0, in0 ? sh.partner_mask : sh.none);
            Isa::store_masked(x0, r0, in0 ? sh.mask : sh.none);
            Isa::store_masked(y1, s1, in1 ? sh.partner_mask : sh.none);
            Isa::store_masked(x1, r1, in1 ? sh.mask : sh.none);
        }
        at.advance(g);
    }
}

// The index loop: two registers; with fixed lane bits or walked runs (kMasked), the functor runs
// on every lane and only the selected lanes are stored.
template <class Isa, bool kMasked, class IndexOp>
[[gnu::always_inline]] inline void index_registers(Amplitude* amps, std::uint64_t set, std::uint64_t walked, const RegisterGroups<2>& steps,
                            std::uint64_t begin, std::uint64_t end, const typename Isa::Shuffle& shuffle,
                            const IndexOp& functor) {
    using V = typename Isa::V;
    const RegisterGroups<2> g = steps;
    const typename Isa::Shuffle sh = shuffle;
    const IndexOp op = functor;
    GroupWalk<2> at(g, Isa::kAmps, begin);
    constexpr std::uint64_t kLaneBits = Isa::kAmps - 1;
    Amplitude* first = amps + (set & ~kLaneBits & ~walked);
    for (std::uint64_t i = begin; i < end; ++i) {
        at.prefetch(first, first, g, i);
        Amplitude *x0 = first + at.base + g.offset[0], *x1 = first + at.base + g.offset[1];
        const bool in0 = ((at.base + g.offset[0]) & walked) == walked;
        const bool in1 = ((at.base + g.offset[1]) & walked) == walked;
        if (!in0 && !in1) {  // a walked run: read, nothing else
            touch_line(x0);
            touch_line(x1);
            at.advance(g);
            continue;
        }
        V r0, r1;
        Isa::load(x0, r0);
        Isa::load(x1, r1);
        apply_to_registers<Isa>(op, r0, r1);
        if constexpr (kMasked) {
            Isa::store_masked(x0, r0, in0 ? sh.mask : sh.none);
            Isa::store_masked(x1, r1, in1 ? sh.mask : sh.none);
        } else {
            Isa::store(x0, r0);
            Isa::store(x1, r1);
        }
        at.advance(g);
    }
}

/// The pair loop of one instruction set. False, with nothing touched, when the state has too
/// few registers for a group; the caller then runs the plain loop.
template <class Isa, std::size_t N, class PairOp>
[[gnu::always_inline]] inline bool pair_lanes(Amplitude* amps, std::uint64_t n_qubits, const PairSelection<N>& sel, const PairOp& op,
                       Slice part) {
    const std::uint64_t lane_bits = Isa::kAmps - 1;
    const unsigned set_low = sel.set & lane_bits, first_low = sel.first & lane_bits, second_low = sel.second & lane_bits;
    const std::uint64_t set = sel.set & ~lane_bits, first = sel.first & ~lane_bits, second = sel.second & ~lane_bits;
    const std::uint64_t walked = n_qubits >= kStreamFromQubits ? set & kWalkedBits : 0;
    if constexpr (moves_only<PairOp>()) {
        if (n_qubits < kStreamFromQubits && ((set_low | first_low | second_low) & 1) != 0) return false;
    }
    typename Isa::Shuffle sh;
    if (walked == 0 && (set_low | first_low | second_low) == 0) {
        const RegisterGroups<2> g = register_groups<2>(n_qubits, sel.fixed, Isa::kAmps);
        if (g.groups == 0) return false;
        pair_whole<Isa>(amps, sel.set | sel.first, sel.set | sel.second, g, part.begin(g.groups), part.end(g.groups), op);
        return true;
    }
    if constexpr (Isa::kAmps > 1) {
        if (walked == 0 && set_low == 0 && first_low == 0 && first == second) {
            // Only the sides' bit is a lane bit: set and first above the lanes coincide.
            const RegisterGroups<4> g = register_groups<4>(n_qubits, sel.fixed, Isa::kAmps);
            if (g.groups == 0) return false;
            Isa::shuffle(0, 0, static_cast<unsigned>(__builtin_ctz(second_low)), sh);
            pair_pick<Isa>(amps, set | first, g, part.begin(g.groups), part.end(g.groups), sh, op);
            return true;
        }
    }
    const RegisterGroups<2> g = register_groups<2>(n_qubits, sel.fixed, Isa::kAmps, walked);
    if (g.groups == 0) return false;
    unsigned lanes = 0;  // the lanes of first-side amplitudes
    for (unsigned l = 0; l < Isa::kAmps; ++l)
        if ((l & set_low) == set_low && (l & first_low) == first_low && (l & second_low) == 0) lanes |= 1u << l;
    Isa::shuffle(lanes, first_low ^ second_low, 0, sh);
    if ((first ^ second) == 0) {
        pair_masked<Isa, true>(amps, sel.set | sel.first, sel.set | sel.second, walked, g, part.begin(g.groups),
                               part.end(g.groups), sh, op);
    } else {
        pair_masked<Isa, false>(amps, sel.set | sel.first, sel.set | sel.second, walked, g, part.begin(g.groups),
                                part.end(g.groups), sh, op);
    }
    return true;
}

template <class Isa, std::size_t N, class IndexOp>
[[gnu::always_inline]] inline bool index_lanes(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op,
                        Slice part) {
    const std::uint64_t lane_bits = Isa::kAmps - 1;
    const std::uint64_t set = fixed_mask(fixed);
    const unsigned set_low = set & lane_bits;
    const std::uint64_t walked = n_qubits >= kStreamFromQubits ? set & ~lane_bits & kWalkedBits : 0;
    const RegisterGroups<2> g = register_groups<2>(n_qubits, fixed, Isa::kAmps, walked);
    if (g.groups == 0) return false;
    typename Isa::Shuffle sh;
    if (set_low == 0 && walked == 0) {
        index_registers<Isa, false>(amps, set, 0, g, part.begin(g.groups), part.end(g.groups), sh, op);
        return true;
    }
    unsigned lanes = 0;
    for (unsigned l = 0; l < Isa::kAmps; ++l)
        if ((l & set_low) == set_low) lanes |= 1u << l;
    Isa::shuffle(lanes, 0, 0, sh);
    index_registers<Isa, true>(amps, set, walked, g, part.begin(g.groups), part.end(g.groups), sh, op);
    return true;
}

}  // namespace

// Explicit instantiations of an instruction set's entries (pair_lanes_<set>, index_lanes_<set>)
// for every functor of the gates, and for the probe the tests use.
#define ENGINE_REGISTER_LOOPS(pair_entry, index_entry)                                                    \
    ENGINE_PAIR_SELECTIONS(ENGINE_REGISTER_PAIR_LOOP, pair_entry)                                        \
    ENGINE_INDEX_SELECTIONS(ENGINE_REGISTER_INDEX_LOOP, index_entry)                                     \
    ENGINE_REGISTER_PAIR_LOOP(pair_entry, WidestProbe, 1)
#define ENGINE_REGISTER_PAIR_LOOP(entry, Op, N) \
    template bool entry<N, Op>(Amplitude*, std::uint64_t, const PairSelection<N>&, const Op&, Slice);
#define ENGINE_REGISTER_INDEX_LOOP(entry, Op, N) \
    template bool entry<N, Op>(Amplitude*, std::uint64_t, const FixedBits<N>&, const Op&, Slice);

}  // namespace engine

#endif  // ENGINE_HAVE_LANES
