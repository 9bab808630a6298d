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
    const std::uint64_t count = std::uint64_t{1} << (n_qubits - N);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t base = insert_zero_bits(k, sel.fixed) | sel.set;
        op(amps[base | sel.first], amps[base | sel.second]);
    }
    return Status::ok();
}

/// Calls op(v) once for every index whose bits at the fixed positions are all 1, in ascending order.
/// Nothing is touched unless every such index lies inside the 2^n_qubits amplitudes.
template <std::size_t N, class IndexOp>
Status for_each_index(Amplitude* amps, std::uint64_t n_qubits, const FixedBits<N>& fixed, const IndexOp& op) {
    if (!fixed_bits_fit(fixed, n_qubits)) return outside_state_fault();
    const std::uint64_t set = fixed_mask(fixed);
    const std::uint64_t count = std::uint64_t{1} << (n_qubits - N);
    for (std::uint64_t k = 0; k < count; ++k) op(amps[insert_zero_bits(k, fixed) | set]);
    return Status::ok();
}

}  // namespace engine
