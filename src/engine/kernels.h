// The two loop shapes that every gate runs on: pairs of amplitudes updated together, and single
// amplitudes updated on their own. A gate supplies the selection and a small functor; the loops
// enumerate the selected indices directly and write no other amplitude. Each shape has a plain
// loop, one amplitude (or pair) per functor call, and a vector loop written once over the
// instruction sets of lanes.h, which hands the functor several side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/index.h"
#include "engine/lanes.h"
#include "engine/types.h"

namespace engine {

/// The pairs a pair loop visits. Each index whose fixed bits are all 0, OR `set` (bits forced to 1
/// on both sides, such as controls), is a base b; the loop hands the functor the amplitudes at
/// b | first and b | second. `set`, `first` and `second` use fixed positions only.
template <std::size_t N>
struct PairSelection {
    FixedBits<N> fixed;
    std::uint64_t set;
    std::uint64_t first;
    std::uint64_t second;
};

/// The builds of the loops. kPlain is the reference: one amplitude (or pair) per functor call,
/// compiled for plain x86-64 (or whatever the target is). The others hand the functor Lanes of
/// several amplitudes side by side: kBaseline two (SSE2, part of every x86-64), kAvx2 four and
/// kAvx512 eight (four on states that stream from memory, see kStreamFromQubits). All give the
/// same bits: every build does the functor's operations one instruction each, as written
/// (lanes.h), and none contracts multiply-adds.
enum class LoopPath { kPlain, kBaseline, kAvx2, kAvx512 };

/// The path the loops take: the widest this processor runs, chosen once at load time.
LoopPath loop_path();
/// Whether this build and this processor can run `path`.
bool loop_path_available(LoopPath path);
/// Switches the loops to `path` (tests compare the paths); false, and nothing changes, when it
/// is not available.
bool set_loop_path(LoopPath path);
/// "plain", "baseline", "AVX2" or "AVX-512".
const char* loop_path_name(LoopPath path);

/// A share of a loop's work: part `index` of `count` contiguous parts of its enumeration (in the
/// order of the indices it visits), for one of `count` workers. The whole loop is part 0 of 1.
struct Slice {
    unsigned index = 0;
    unsigned count = 1;
    /// The first item of this part of `items`, and the end of it.
    std::uint64_t begin(std::uint64_t items) const { return items / count * index + std::min<std::uint64_t>(items % count, index); }
    std::uint64_t end(std::uint64_t items) const { return Slice{index + 1, count}.begin(items); }
};

/// The indices whose fixed bits are all 0, as blocks of evenly spaced runs: index
/// base + b * block_stride + j * stride for b < blocks and j < run.
struct Block {
    std::uint64_t run, stride, blocks, block_stride;
};

/// Enumerates the indices whose fixed bits are all 0 block by block in ascending order of base,
/// calling run_op(base, block). A block spans the two lowest groups of consecutive free bit
/// positions: the inner runs step through the lower group (stride 1 when bit 0 is free), the
/// blocks through the next one. Only the bits above them go through bit insertion, so the loops
/// inside a block are plain strided loops.
/// `part` limits it to a contiguous share of the blocks.
/// Precondition: fixed_bits_fit(fixed, n_qubits).
template <std::size_t N, class RunOp>
void for_each_block(std::uint64_t n_qubits, const FixedBits<N>& fixed, const RunOp& run_op, Slice part = {}) {
    // The free group starting at `pos`: its length in bits, up to the next fixed position or n.
    std::size_t next = 0;
    auto group_at = [&](unsigned pos) {
        while (next < N && fixed[next] < pos) ++next;
        const std::uint64_t end = next < N ? fixed[next] : n_qubits;
        return static_cast<unsigned>(end - pos);
    };
    // The lowest free position at or above `pos`.
    auto free_from = [&](unsigned pos) {
        for (std::size_t i = 0; i < N; ++i)
            if (fixed[i] == pos) ++pos;
        return pos;
    };
    const unsigned inner_pos = free_from(0);
    const unsigned inner_bits = group_at(inner_pos);
    const unsigned outer_pos = free_from(inner_pos + inner_bits);
    const unsigned outer_bits = outer_pos < n_qubits ? group_at(outer_pos) : 0;
    const Block block{std::uint64_t{1} << inner_bits, std::uint64_t{1} << inner_pos, std::uint64_t{1} << outer_bits,
                      std::uint64_t{1} << outer_pos};
    const std::uint64_t per_block = block.run * block.blocks;
    const std::uint64_t count = std::uint64_t{1} << (n_qubits - N);
    const std::uint64_t blocks = count / per_block;
    for (std::uint64_t k = part.begin(blocks) * per_block; k < part.end(blocks) * per_block; k += per_block)
        run_op(insert_zero_bits(k, fixed), block);
}

/// One functor call on single amplitudes: on Lanes<double>, the arithmetic of lanes.h, when the
/// functor takes them (so that the plain loops and the vector loops round and pick NaNs alike),
/// else on the amplitudes themselves.
template <class PairOp>
[[gnu::always_inline]] inline void call_on_pair(const PairOp& op, Amplitude& x, Amplitude& y) {
#ifdef ENGINE_HAVE_PARTS
    if constexpr (std::is_invocable_v<const PairOp&, Lanes<double>&, Lanes<double>&>) {
        Lanes<double> a{{x.re}, {x.im}}, b{{y.re}, {y.im}};
        op(a, b);
        x = {a.re.v, a.im.v};
        y = {b.re.v, b.im.v};
    } else
#endif
    {
        op(x, y);
    }
}

template <class IndexOp>
[[gnu::always_inline]] inline void call_on_index(const IndexOp& op, Amplitude& x) {
#ifdef ENGINE_HAVE_PARTS
    if constexpr (std::is_invocable_v<const IndexOp&, Lanes<double>&>) {
        Lanes<double> a{{x.re}, {x.im}};
        op(a);
        x = {a.re.v, a.im.v};
    } else
#endif
    {
        op(x);
    }
}

/// op(first[...], second[...]) over one block. The two sides never share an element.
template <class PairOp>
[[gnu::always_inline]] inline void pair_block_body(Amplitude* __restrict first, Amplitude* __restrict second,
                                                   const Block& blk, const PairOp& op) {
    for (std::uint64_t b = 0; b < blk.blocks; ++b) {
        Amplitude* __restrict f = first + b * blk.block_stride;
        Amplitude* __restrict s = second + b * blk.block_stride;
        if (blk.stride == 1) {
            for (std::uint64_t j = 0; j < blk.run; ++j) call_on_pair(op, f[j], s[j]);
        } else {
            for (std::uint64_t j = 0; j < blk.run; ++j) call_on_pair(op, f[j * blk.stride], s[j * blk.stride]);
        }
    }
}

/// op(v[...]) over one block.
template <class IndexOp>
[[gnu::always_inline]] inline void index_block_body(Amplitude* v, const Block& blk, const IndexOp& op) {
    for (std::uint64_t b = 0; b < blk.blocks; ++b) {
        Amplitude* w = v + b * blk.block_stride;
        if (blk.stride == 1) {
            for (std::uint64_t j = 0; j < blk.run; ++j) call_on_index(op, w[j]);
        } else {
            for (std::uint64_t j = 0; j < blk.run; ++j) call_on_index(op, w[j * blk.stride]);
        }
    }
}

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
RegisterGroups<G> register_groups(std::uint64_t n_qubits, const FixedBits<N>& fixed, unsigned amps,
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
std::uint64_t group_base(const RegisterGroups<G>& g, std::uint64_t i, unsigned amps) {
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

/// From 2^kStreamFromQubits amplitudes on, a state streams from main memory rather than from a
/// cache, and two things change (both measured with benchmarks/bench_gates.py next to a sweep of
/// as many bytes again, on a machine whose last-level cache is large: each costs time up to 21
/// qubits, 32 MiB, where the lines still come from that cache, and saves it from 22 on):
///  - Control qubits 2 and 3 (and the qubits of diagonal gates there) leave every other run of
///    one or two lines unread, a pattern the memory system streams badly: such a gate costs up
///    to 1.5 plain sweeps, though it reads and writes less than one. Reading every line in turn
///    and writing only the selected ones costs less than a sweep. So the loops walk through
///    those runs too: they read them, store nothing there, and the functor works on them in
///    vain only where a group holds both kinds of register. Runs of four or more lines (qubits
///    4 and up) stream well as they are.
///  - The AVX-512 build runs its loops on 256-bit registers, half a line each: on 512-bit ones
///    the gates with arithmetic cost 10 to 25 % more than a sweep, on 256-bit ones less than
///    one (in a cache, 512-bit registers are up to a quarter faster). Except pair loops in which
///    qubit 1 tells the lines' halves apart other than as the one bit between the two sides (a
///    control on it, or swap(1, q)) while the two sides lie within four lines of each other (the
///    other bits between them are 2 and 3): 256-bit registers then visit the halves of nearby
///    lines apart, which streams badly (up to 1.2 sweeps), and whole lines do not. With the
///    sides further apart, 256-bit registers do as well or better.
constexpr std::uint64_t kStreamFromQubits = 22;
constexpr std::uint64_t kWalkedBits = 0xC;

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
    GroupWalk(const RegisterGroups<G>& g, unsigned amps, std::uint64_t first) {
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
    void advance(const RegisterGroups<G>& g) {
        base = next_group(base, g.fixed, g.step);
        ahead = next_group(ahead, g.fixed, g.step);
    }
};

/// Whether a functor works part by part: the same operations on the real parts as on the
/// imaginary parts, each new part made from the old parts of its own kind only (a functor says
/// so with `static constexpr bool kPartwise = true`). Such a functor may be handed registers as
/// they come from memory, real and imaginary parts in turn, as if they were Lanes: every double
/// goes through the same operations either way, so the bits are the same, and the loops skip
/// splitting and joining the parts.
template <class Op>
constexpr bool is_partwise() {
    if constexpr (requires { Op::kPartwise; }) {
        return Op::kPartwise;
    } else {
        return false;
    }
}

/// Whether a functor only moves amplitudes between the two sides of a pair, bits unchanged (it
/// says so with `static constexpr bool kMovesOnly = true`). In a cache, such a functor runs
/// faster on the plain loop, 16-byte moves, than on registers whose every other amplitude must
/// be moved across: where qubit 0 is fixed, the vector loops leave it to the plain one.
template <class Op>
constexpr bool moves_only() {
    if constexpr (requires { Op::kMovesOnly; }) {
        return Op::kMovesOnly;
    } else {
        return false;
    }
}

#ifdef ENGINE_HAVE_LANES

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
inline void pair_whole(Amplitude* amps, std::uint64_t side_a, std::uint64_t side_b, const RegisterGroups<2>& steps,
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
inline void pair_pick(Amplitude* amps, std::uint64_t side, const RegisterGroups<4>& steps, std::uint64_t begin,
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
inline void pair_masked(Amplitude* amps, std::uint64_t side_a, std::uint64_t side_b, std::uint64_t walked,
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
inline void index_registers(Amplitude* amps, std::uint64_t set, std::uint64_t walked, const RegisterGroups<2>& steps,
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
inline bool pair_lanes(Amplitude* amps, std::uint64_t n_qubits, const PairSelection<N>& sel, const PairOp& op,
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
inline bool index_lanes(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op,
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

// One entry per instruction set, compiled for its target. `flatten` inlines everything above,
// functor included, into the entry, so that all of it is compiled for that target.
template <std::size_t N, class PairOp>
[[gnu::flatten]] bool pair_lanes_on(Sse2Lanes, Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel,
                                    const PairOp& op, Slice part) {
    return pair_lanes<Sse2Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class PairOp>
[[gnu::target(ENGINE_TARGET_AVX2), gnu::flatten]] bool pair_lanes_on(Avx2Lanes, Amplitude* amps, std::uint64_t n,
                                                                     const PairSelection<N>& sel, const PairOp& op,
                                                                     Slice part) {
    return pair_lanes<Avx2Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class PairOp>
[[gnu::target(ENGINE_TARGET_AVX512), gnu::flatten]] bool pair_lanes_on(Avx512Lanes, Amplitude* amps, std::uint64_t n,
                                                                       const PairSelection<N>& sel,
                                                                       const PairOp& op, Slice part) {
    const bool halves_apart = ((sel.set | sel.first) & 2) != 0 || ((sel.second & 2) != 0 && sel.first != 0);
    const bool sides_near = (sel.first ^ sel.second) < 16;
    if (n >= kStreamFromQubits && !(halves_apart && sides_near)) return pair_lanes<Avx2Lanes>(amps, n, sel, op, part);
    return pair_lanes<Avx512Lanes>(amps, n, sel, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::flatten]] bool index_lanes_on(Sse2Lanes, Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed,
                                     const IndexOp& op, Slice part) {
    return index_lanes<Sse2Lanes>(amps, n, fixed, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::target(ENGINE_TARGET_AVX2), gnu::flatten]] bool index_lanes_on(Avx2Lanes, Amplitude* amps, std::uint64_t n,
                                                                      const FixedBits<N>& fixed, const IndexOp& op,
                                                                      Slice part) {
    return index_lanes<Avx2Lanes>(amps, n, fixed, op, part);
}
template <std::size_t N, class IndexOp>
[[gnu::target(ENGINE_TARGET_AVX512), gnu::flatten]] bool index_lanes_on(Avx512Lanes, Amplitude* amps, std::uint64_t n,
                                                                        const FixedBits<N>& fixed,
                                                                        const IndexOp& op, Slice part) {
    if (n >= kStreamFromQubits) return index_lanes<Avx2Lanes>(amps, n, fixed, op, part);
    return index_lanes<Avx512Lanes>(amps, n, fixed, op, part);
}

/// Whether a functor takes Lanes as well as single amplitudes; one that does not runs plain.
template <class PairOp, class Isa>
constexpr bool pair_takes_lanes = std::is_invocable_v<const PairOp&, Lanes<typename Isa::V>&, Lanes<typename Isa::V>&>;
template <class IndexOp, class Isa>
constexpr bool index_takes_lanes = std::is_invocable_v<const IndexOp&, Lanes<typename Isa::V>&>;

/// Calls attempt(Isa{}) for the instruction set whose loops the processor runs; false (the plain
/// loop runs instead) when it is the plain one or when the attempt declines.
template <class Attempt>
bool on_vector_path(const Attempt& attempt) {
    switch (loop_path()) {
        case LoopPath::kAvx512: return attempt(Avx512Lanes{});
        case LoopPath::kAvx2: return attempt(Avx2Lanes{});
        case LoopPath::kBaseline: return attempt(Sse2Lanes{});
        case LoopPath::kPlain: break;
    }
    return false;
}

#endif  // ENGINE_HAVE_LANES

/// The error of a selection that would reach outside the array; gates check their operands
/// first, so this marks a broken internal rule, never a user error.
inline Error outside_state_fault() { return Error{ErrorKind::kPanic, "amplitude index outside the state vector"}; }

/// Calls op(first, second) once per selected pair: on single amplitudes, or on Lanes of several
/// pairs side by side when the functor takes them (in the vector builds). The functor must read
/// both sides before writing either, and treat every lane alike: the pairs do not overlap, so
/// updating them where they lie, in any order, gives the same result as computing into a fresh
/// array. Nothing is touched unless every index of the selection lies inside the 2^n_qubits amplitudes.
/// `part` limits the loop to a contiguous share of its pairs; the parts of one call (all with the
/// same count) together visit every selected pair once.
template <std::size_t N, class PairOp>
Status for_each_pair(Amplitude* amps, std::uint64_t n_qubits, const PairSelection<N>& sel, const PairOp& op,
                     Slice part = {}) {
    const std::uint64_t fixed = fixed_mask(sel.fixed);
    const std::uint64_t used = sel.set | sel.first | sel.second;
    const bool disjoint = (sel.set & sel.first) == 0 && (sel.set & sel.second) == 0 && (sel.first & sel.second) == 0;
    if (!fixed_bits_fit(sel.fixed, n_qubits) || (used & ~fixed) != 0 || !disjoint || sel.first == sel.second) {
        return outside_state_fault();
    }
#ifdef ENGINE_HAVE_LANES
    if (on_vector_path([&](auto isa) {
            if constexpr (pair_takes_lanes<PairOp, decltype(isa)>) return pair_lanes_on(isa, amps, n_qubits, sel, op, part);
            return false;
        })) {
        return Status::ok();
    }
#endif
    Amplitude* first = amps + (sel.set | sel.first);
    Amplitude* second = amps + (sel.set | sel.second);
    for_each_block(n_qubits, sel.fixed, [&](std::uint64_t base, const Block& blk) {
        pair_block_body(first + base, second + base, blk, op);
    }, part);
    return Status::ok();
}

/// Calls op(v) once for every index whose bits at the fixed positions are all 1: on single
/// amplitudes, or on Lanes of several side by side, as for_each_pair.
/// Nothing is touched unless every such index lies inside the 2^n_qubits amplitudes.
template <std::size_t N, class IndexOp>
Status for_each_index(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op,
                      Slice part = {}) {
    if (!fixed_bits_fit(fixed, n_qubits)) return outside_state_fault();
#ifdef ENGINE_HAVE_LANES
    if (on_vector_path([&](auto isa) {
            if constexpr (index_takes_lanes<IndexOp, decltype(isa)>) return index_lanes_on(isa, amps, n_qubits, fixed, op, part);
            return false;
        })) {
        return Status::ok();
    }
#endif
    Amplitude* set = amps + fixed_mask(fixed);
    for_each_block(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) { index_block_body(set + base, blk, op); },
                   part);
    return Status::ok();
}

}  // namespace engine
