// Bit helpers for amplitude indices: qubit masks that stay defined for any 64-bit operand, and
// the enumeration of the indices whose chosen bits are zero. Bit q of an index is qubit q.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace engine {

/// The mask of qubit q, or 0 when q >= 64: such a qubit has no bit in any index, and a shift
/// by 64 or more would be undefined.
constexpr std::uint64_t qubit_mask(std::uint64_t q) { return q < 64 ? std::uint64_t{1} << q : 0; }

/// The k-th index (in ascending order) whose bit q is 0: bits of k from q upwards move up by one.
/// Precondition: q < 63.
constexpr std::uint64_t insert_zero_bit(std::uint64_t k, unsigned q) {
    return ((k >> q) << (q + 1)) | (k & ((std::uint64_t{1} << q) - 1));
}

/// Bit positions that a loop holds fixed, ascending and distinct.
template <std::size_t N>
using FixedBits = std::array<unsigned, N>;

/// The given qubits in ascending order. Precondition: distinct, each below 63.
template <class... Q>
constexpr FixedBits<sizeof...(Q)> fixed_bits(Q... qubits) {
    FixedBits<sizeof...(Q)> bits{static_cast<unsigned>(qubits)...};
    for (std::size_t i = 1; i < bits.size(); ++i) {  // insertion sort of at most three entries
        for (std::size_t j = i; j > 0 && bits[j - 1] > bits[j]; --j) {
            const unsigned tmp = bits[j - 1];
            bits[j - 1] = bits[j];
            bits[j] = tmp;
        }
    }
    return bits;
}

/// The k-th index (ascending) whose bits at the fixed positions are all 0. Inserting from the lowest
/// position up keeps each later position pointing at its final place in the index.
template <std::size_t N>
constexpr std::uint64_t insert_zero_bits(std::uint64_t k, const FixedBits<N>& fixed) {
    for (const unsigned q : fixed) k = insert_zero_bit(k, q);
    return k;
}

/// The mask of all fixed positions.
template <std::size_t N>
constexpr std::uint64_t fixed_mask(const FixedBits<N>& fixed) {
    std::uint64_t mask = 0;
    for (const unsigned q : fixed) mask |= std::uint64_t{1} << q;
    return mask;
}

/// The index-th submask of `mask` in ascending order: the bits of `index` placed, lowest first, at
/// the positions of the bits of `mask`.
constexpr std::uint64_t deposit_bits(std::uint64_t index, std::uint64_t mask) {
    std::uint64_t out = 0;
    for (; mask != 0 && index != 0; mask &= mask - 1, index >>= 1)
        if (index & 1) out |= mask & (~mask + 1);
    return out;
}

/// The positions of the bits of `mask` as FixedBits<N>. Precondition: N bits are set.
template <std::size_t N>
constexpr FixedBits<N> fixed_bits_of(std::uint64_t mask) {
    FixedBits<N> bits{};
    for (std::size_t i = 0; i < N; ++i, mask &= mask - 1) bits[i] = static_cast<unsigned>(__builtin_ctzll(mask));
    return bits;
}

/// True when the positions ascend strictly and all lie below n_qubits, so that every index built
/// from them stays below 2^n_qubits.
template <std::size_t N>
constexpr bool fixed_bits_fit(const FixedBits<N>& fixed, std::uint64_t n_qubits) {
    for (std::size_t i = 0; i < N; ++i) {
        if (fixed[i] >= n_qubits || (i > 0 && fixed[i - 1] >= fixed[i])) return false;
    }
    return true;
}

}  // namespace engine
