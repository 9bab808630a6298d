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

/// Enumerates the indices whose fixed bits are all 0 as runs of evenly spaced indices, calling
/// run_op(first index, run length, stride) in ascending order. When the lowest m positions are all
/// fixed, the free bits between them and the next fixed position give runs of stride 2^m (stride 1
/// when bit 0 is free). Long runs keep the bit insertion out of the inner loops.
/// Precondition: fixed_bits_fit(fixed, n_qubits).
template <std::size_t N, class RunOp>
void for_each_run(std::uint64_t n_qubits, const FixedBits<N>& fixed, const RunOp& run_op) {
    unsigned m = 0;
    while (m < N && fixed[m] == m) ++m;
    const std::uint64_t stride = std::uint64_t{1} << m;
    const std::uint64_t run = std::uint64_t{1} << ((m < N ? fixed[m] : n_qubits) - m);
    const std::uint64_t count = std::uint64_t{1} << (n_qubits - N);
    for (std::uint64_t k = 0; k < count; k += run) run_op(insert_zero_bits(k, fixed), run, stride);
}

/// op(first[j * stride], second[j * stride]) for j < run. The two sides never share an element.
template <class PairOp>
[[gnu::always_inline]] inline void pair_run_body(Amplitude* __restrict first, Amplitude* __restrict second,
                                                 std::uint64_t run, std::uint64_t stride, const PairOp& op) {
    if (stride == 1) {
        for (std::uint64_t j = 0; j < run; ++j) op(first[j], second[j]);
    } else {
        for (std::uint64_t j = 0; j < run; ++j) op(first[j * stride], second[j * stride]);
    }
}

template <class PairOp>
void pair_run_baseline(Amplitude* first, Amplitude* second, std::uint64_t run, std::uint64_t stride, const PairOp& op) {
    pair_run_body(first, second, run, stride, op);
}

template <class PairOp>
ENGINE_TARGET_AVX2 void pair_run_avx2(Amplitude* first, Amplitude* second, std::uint64_t run,
                                           std::uint64_t stride, const PairOp& op) {
    pair_run_body(first, second, run, stride, op);
}

/// op(v[j * stride]) for j < run.
template <class IndexOp>
[[gnu::always_inline]] inline void index_run_body(Amplitude* v, std::uint64_t run, std::uint64_t stride,
                                                  const IndexOp& op) {
    if (stride == 1) {
        for (std::uint64_t j = 0; j < run; ++j) op(v[j]);
    } else {
        for (std::uint64_t j = 0; j < run; ++j) op(v[j * stride]);
    }
}

template <class IndexOp>
void index_run_baseline(Amplitude* v, std::uint64_t run, std::uint64_t stride, const IndexOp& op) {
    index_run_body(v, run, stride, op);
}

template <class IndexOp>
ENGINE_TARGET_AVX2 void index_run_avx2(Amplitude* v, std::uint64_t run, std::uint64_t stride, const IndexOp& op) {
    index_run_body(v, run, stride, op);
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
    const auto run_op = vector_loops_enabled() ? &pair_run_avx2<PairOp> : &pair_run_baseline<PairOp>;
    for_each_run(n_qubits, sel.fixed, [&](std::uint64_t base, std::uint64_t run, std::uint64_t stride) {
        base |= sel.set;
        run_op(amps + (base | sel.first), amps + (base | sel.second), run, stride, op);
    });
    return Status::ok();
}

/// Calls op(v) once for every index whose bits at the fixed positions are all 1, in ascending order.
/// Nothing is touched unless every such index lies inside the 2^n_qubits amplitudes.
template <std::size_t N, class IndexOp>
Status for_each_index(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op) {
    if (!fixed_bits_fit(fixed, n_qubits)) return outside_state_fault();
    const std::uint64_t set = fixed_mask(fixed);
    const auto run_op = vector_loops_enabled() ? &index_run_avx2<IndexOp> : &index_run_baseline<IndexOp>;
    for_each_run(n_qubits, fixed, [&](std::uint64_t base, std::uint64_t run, std::uint64_t stride) {
        run_op(amps + (base | set), run, stride, op);
    });
    return Status::ok();
}

}  // namespace engine
