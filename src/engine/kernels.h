// The two loop shapes that every gate runs on: pairs of amplitudes updated together, and single
// amplitudes updated on their own. A gate supplies the selection and a small functor; the loops
// enumerate the selected indices directly and write no other amplitude. Each shape has a plain
// loop, one amplitude (or pair) per functor call, and a vector loop written once over the
// instruction sets of lanes.h, which hands the functor several side by side.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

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

/// Records the size of the widest amplitude type a pair loop hands it, and changes nothing: the
/// tests check with it that a vector build runs its own loop rather than the plain one.
struct WidestProbe {
    std::size_t* widest;
    template <class A>
    void operator()(A&, A&) const {
        if (sizeof(A) > *widest) *widest = sizeof(A);
    }
};

#ifdef ENGINE_HAVE_LANES

// The vector loops of each instruction set (register_loops.h), each compiled for its set in a
// file of its own (vector_baseline.cpp, vector_avx2.cpp, vector_avx512.cpp) for every functor
// of the gates, so that nothing else is compiled for more than plain x86-64. Each returns false,
// with nothing touched, when the state has too few registers for its loop; the plain loop runs
// then.
template <std::size_t N, class PairOp>
bool pair_lanes_baseline(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel, const PairOp& op, Slice part);
template <std::size_t N, class PairOp>
bool pair_lanes_avx2(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel, const PairOp& op, Slice part);
template <std::size_t N, class PairOp>
bool pair_lanes_avx512(Amplitude* amps, std::uint64_t n, const PairSelection<N>& sel, const PairOp& op, Slice part);
template <std::size_t N, class IndexOp>
bool index_lanes_baseline(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed, const IndexOp& op, Slice part);
template <std::size_t N, class IndexOp>
bool index_lanes_avx2(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed, const IndexOp& op, Slice part);
template <std::size_t N, class IndexOp>
bool index_lanes_avx512(Amplitude* amps, std::uint64_t n, const FixedBits<N>& fixed, const IndexOp& op, Slice part);

/// Whether a functor takes Lanes as well as single amplitudes; one that does not runs plain.
template <class PairOp>
constexpr bool pair_takes_lanes = std::is_invocable_v<const PairOp&, Lanes<Doubles2>&, Lanes<Doubles2>&>;
template <class IndexOp>
constexpr bool index_takes_lanes = std::is_invocable_v<const IndexOp&, Lanes<Doubles2>&>;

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
    if constexpr (pair_takes_lanes<PairOp>) {
        bool done = false;
        switch (loop_path()) {
            case LoopPath::kAvx512: done = pair_lanes_avx512(amps, n_qubits, sel, op, part); break;
            case LoopPath::kAvx2: done = pair_lanes_avx2(amps, n_qubits, sel, op, part); break;
            case LoopPath::kBaseline: done = pair_lanes_baseline(amps, n_qubits, sel, op, part); break;
            case LoopPath::kPlain: break;
        }
        if (done) return Status::ok();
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
    if constexpr (index_takes_lanes<IndexOp>) {
        bool done = false;
        switch (loop_path()) {
            case LoopPath::kAvx512: done = index_lanes_avx512(amps, n_qubits, fixed, op, part); break;
            case LoopPath::kAvx2: done = index_lanes_avx2(amps, n_qubits, fixed, op, part); break;
            case LoopPath::kBaseline: done = index_lanes_baseline(amps, n_qubits, fixed, op, part); break;
            case LoopPath::kPlain: break;
        }
        if (done) return Status::ok();
    }
#endif
    Amplitude* set = amps + fixed_mask(fixed);
    for_each_block(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) { index_block_body(set + base, blk, op); },
                   part);
    return Status::ok();
}

/// for_each_block for a fixed set given as a mask of any size (the controls of a many-controlled
/// gate): the same blocks over the two lowest free groups, the bits above them stepped through
/// as submasks of the free mask instead of inserted one fixed position at a time.
/// Precondition: n_qubits < 64.
template <class RunOp>
void for_each_block_masked(std::uint64_t n_qubits, std::uint64_t fixed, const RunOp& run_op, Slice part = {}) {
    const std::uint64_t free = ((std::uint64_t{1} << n_qubits) - 1) & ~fixed;
    // The lowest group of consecutive free positions in `m`: its first position and its length.
    auto group = [](std::uint64_t m) {
        if (m == 0) return std::pair<unsigned, unsigned>{0, 0};
        const unsigned pos = static_cast<unsigned>(std::countr_zero(m));
        return std::pair<unsigned, unsigned>{pos, static_cast<unsigned>(std::countr_one(m >> pos))};
    };
    const auto [inner_pos, inner_bits] = group(free);
    const std::uint64_t rest = free & ~(((std::uint64_t{1} << inner_bits) - 1) << inner_pos);
    const auto [outer_pos, outer_bits] = group(rest);
    const Block block{std::uint64_t{1} << inner_bits, std::uint64_t{1} << inner_pos, std::uint64_t{1} << outer_bits,
                      std::uint64_t{1} << outer_pos};
    const std::uint64_t high = rest & ~(((std::uint64_t{1} << outer_bits) - 1) << outer_pos);
    const std::uint64_t blocks = std::uint64_t{1} << std::popcount(high);
    std::uint64_t base = deposit_bits(part.begin(blocks), high);
    for (std::uint64_t b = part.begin(blocks); b < part.end(blocks); ++b, base = (base - high) & high) run_op(base, block);
}

/// The plain pair loop over a selection given as masks: op(first side, second side) for every
/// index whose bits at `fixed` are 0, OR `set`, the sides at | first and | second.
/// Precondition: as for_each_pair's check (the caller's operation checks its operands).
template <class PairOp>
void for_each_pair_masked(Amplitude* amps, std::uint64_t n_qubits, std::uint64_t fixed, std::uint64_t set,
                          std::uint64_t first, std::uint64_t second, const PairOp& op, Slice part = {}) {
    Amplitude* f = amps + (set | first);
    Amplitude* s = amps + (set | second);
    for_each_block_masked(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) {
        pair_block_body(f + base, s + base, blk, op);
    }, part);
}

/// The plain index loop: op(v) for every index whose bits at `fixed` are all 1.
template <class IndexOp>
void for_each_index_masked(Amplitude* amps, std::uint64_t n_qubits, std::uint64_t fixed, const IndexOp& op,
                           Slice part = {}) {
    Amplitude* v = amps + fixed;
    for_each_block_masked(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) {
        index_block_body(v + base, blk, op);
    }, part);
}

/// The quad loop: op(v0, v1, v2, v3) on the four amplitudes at b, b | low, b | high and
/// b | low | high, for every index b whose bits at `fixed` are 0, OR `set` (low and high are
/// fixed positions outside `set`).
template <class QuadOp>
void for_each_quad_masked(Amplitude* amps, std::uint64_t n_qubits, std::uint64_t fixed, std::uint64_t set,
                          std::uint64_t low, std::uint64_t high, const QuadOp& op, Slice part = {}) {
    Amplitude* v = amps + set;
    for_each_block_masked(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) {
        for (std::uint64_t b = 0; b < blk.blocks; ++b) {
            Amplitude* w = v + base + b * blk.block_stride;
            for (std::uint64_t j = 0; j < blk.run; ++j) {
                Amplitude* x = w + j * blk.stride;
                op(x[0], x[low], x[high], x[low | high]);
            }
        }
    }, part);
}

}  // namespace engine
