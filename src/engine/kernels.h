// The two loop shapes that every gate runs on: pairs of amplitudes updated together, and single
// amplitudes updated on their own. A gate supplies the selection and a small functor; the loops
// enumerate the selected indices directly, so unselected amplitudes are never read or written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/index.h"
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

// The second build of the inner loops targets AVX2 on x86-64; elsewhere both builds are the same.
#if defined(__x86_64__) || defined(__i386__)
#define ENGINE_TARGET_AVX2 [[gnu::target("avx2")]]
#else
#define ENGINE_TARGET_AVX2
#endif

/// Whether the inner loops run their AVX2 build: chosen once from the processor. The baseline
/// build is the same source compiled for plain x86-64; both give the same bits, since neither
/// contracts multiply-adds. Tests switch it to compare the two.
bool vector_loops_enabled();
void set_vector_loops(bool enabled);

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
/// Precondition: fixed_bits_fit(fixed, n_qubits).
template <std::size_t N, class RunOp>
void for_each_block(std::uint64_t n_qubits, const FixedBits<N>& fixed, const RunOp& run_op) {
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
    for (std::uint64_t k = 0; k < count; k += per_block) run_op(insert_zero_bits(k, fixed), block);
}

/// op(first[...], second[...]) over one block. The two sides never share an element.
template <class PairOp>
[[gnu::always_inline]] inline void pair_block_body(Amplitude* __restrict first, Amplitude* __restrict second,
                                                   const Block& blk, const PairOp& op) {
    for (std::uint64_t b = 0; b < blk.blocks; ++b) {
        Amplitude* __restrict f = first + b * blk.block_stride;
        Amplitude* __restrict s = second + b * blk.block_stride;
        if (blk.stride == 1) {
            for (std::uint64_t j = 0; j < blk.run; ++j) op(f[j], s[j]);
        } else {
            for (std::uint64_t j = 0; j < blk.run; ++j) op(f[j * blk.stride], s[j * blk.stride]);
        }
    }
}

template <class PairOp>
void pair_block_baseline(Amplitude* first, Amplitude* second, const Block& blk, const PairOp& op) {
    pair_block_body(first, second, blk, op);
}

template <class PairOp>
ENGINE_TARGET_AVX2 void pair_block_avx2(Amplitude* first, Amplitude* second, const Block& blk, const PairOp& op) {
    pair_block_body(first, second, blk, op);
}

/// op(v[...]) over one block.
template <class IndexOp>
[[gnu::always_inline]] inline void index_block_body(Amplitude* v, const Block& blk, const IndexOp& op) {
    for (std::uint64_t b = 0; b < blk.blocks; ++b) {
        Amplitude* w = v + b * blk.block_stride;
        if (blk.stride == 1) {
            for (std::uint64_t j = 0; j < blk.run; ++j) op(w[j]);
        } else {
            for (std::uint64_t j = 0; j < blk.run; ++j) op(w[j * blk.stride]);
        }
    }
}

template <class IndexOp>
void index_block_baseline(Amplitude* v, const Block& blk, const IndexOp& op) {
    index_block_body(v, blk, op);
}

template <class IndexOp>
ENGINE_TARGET_AVX2 void index_block_avx2(Amplitude* v, const Block& blk, const IndexOp& op) {
    index_block_body(v, blk, op);
}

/// The error of a selection that would reach outside the array; gates check their operands
/// first, so this marks a broken internal rule, never a user error.
inline Error outside_state_fault() { return Error{ErrorKind::kPanic, "amplitude index outside the state vector"}; }

/// Calls op(first, second) once per selected pair, in ascending order of the base index.
/// The functor must read both amplitudes before writing either: the pairs do not overlap, so
/// updating them where they lie gives the same result as computing into a fresh array.
/// Nothing is touched unless every index of the selection lies inside the 2^n_qubits amplitudes.
template <std::size_t N, class PairOp>
Status for_each_pair(Amplitude* amps, std::uint64_t n_qubits, const PairSelection<N>& sel, const PairOp& op) {
    const std::uint64_t fixed = fixed_mask(sel.fixed);
    const std::uint64_t used = sel.set | sel.first | sel.second;
    const bool disjoint = (sel.set & sel.first) == 0 && (sel.set & sel.second) == 0 && (sel.first & sel.second) == 0;
    if (!fixed_bits_fit(sel.fixed, n_qubits) || (used & ~fixed) != 0 || !disjoint || sel.first == sel.second) {
        return outside_state_fault();
    }
    const auto block_op = vector_loops_enabled() ? &pair_block_avx2<PairOp> : &pair_block_baseline<PairOp>;
    for_each_block(n_qubits, sel.fixed, [&](std::uint64_t base, const Block& blk) {
        base |= sel.set;
        block_op(amps + (base | sel.first), amps + (base | sel.second), blk, op);
    });
    return Status::ok();
}

/// Calls op(v) once for every index whose bits at the fixed positions are all 1, in ascending order.
/// Nothing is touched unless every such index lies inside the 2^n_qubits amplitudes.
template <std::size_t N, class IndexOp>
Status for_each_index(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op) {
    if (!fixed_bits_fit(fixed, n_qubits)) return outside_state_fault();
    const std::uint64_t set = fixed_mask(fixed);
    const auto block_op = vector_loops_enabled() ? &index_block_avx2<IndexOp> : &index_block_baseline<IndexOp>;
    for_each_block(n_qubits, fixed, [&](std::uint64_t base, const Block& blk) { block_op(amps + (base | set), blk, op); });
    return Status::ok();
}

}  // namespace engine
