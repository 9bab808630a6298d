// The five native kernels. Each one is a pair selection (which indices are exchanged or combined
// with which partner) bound to the one pair loop below, which visits only the selected indices.
#include "native/native.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace native {
namespace {

// The k-th index whose bit q is 0 (in ascending order). Precondition: q < 63.
constexpr std::uint64_t insert_zero_bit(std::uint64_t k, unsigned q) {
    return ((k >> q) << (q + 1)) | (k & ((std::uint64_t{1} << q) - 1));
}

// The mask of qubit q, after checking that every index with bits 0..q lies inside the view
// (2^(q+1) <= size()). An index at or above 63 is rejected too: its block 2^(q+1) would not fit
// in 64 bits, and shifting by 64 or more is undefined. Both throw the view's bounds error before
// any element is touched.
std::uint64_t qubit_mask(AmplitudeView view, std::uint64_t q) {
    if (q >= 63) throw std::out_of_range("n < this->size()");
    view.at((std::uint64_t{2} << q) - 1);
    return std::uint64_t{1} << q;
}

// The pairs of one kernel: the indices whose bits at `fixed` (distinct, ascending) equal the bits
// of `ones` there, each paired with itself XOR `flip` (flip only has bits at `fixed`). Every
// other bit is free, so there are size() >> N pairs and no two share an index.
template <std::size_t N>
struct PairSelection {
    std::array<unsigned, N> fixed;
    std::uint64_t ones;
    std::uint64_t flip;

    // The k-th selected index; strictly increasing in k.
    std::uint64_t index(std::uint64_t k) const {
        for (unsigned q : fixed) k = insert_zero_bit(k, q);
        return k | ones;
    }
};

template <std::size_t N>
PairSelection<N> select(std::array<std::uint64_t, N> fixed, std::uint64_t ones, std::uint64_t flip) {
    std::sort(fixed.begin(), fixed.end());
    PairSelection<N> s{{}, ones, flip};
    for (std::size_t i = 0; i < N; ++i) s.fixed[i] = static_cast<unsigned>(fixed[i]);
    return s;
}

// Calls op(a[i], a[i ^ flip]) for every selected index i in ascending order. The bound is
// checked once up front: both i and i ^ flip grow with k, so the last pair holds the largest
// index touched, and once that is inside the view every access in the loop is.
template <std::size_t N, class PairOp>
void for_each_pair(AmplitudeView view, const PairSelection<N>& sel, const PairOp& op) {
    const std::uint64_t count = view.size() >> N;
    if (count == 0) return;
    const std::uint64_t last = sel.index(count - 1);
    view.at(std::max(last, last ^ sel.flip));
    NativeAmplitude* amps = view.data();
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t i = sel.index(k);
        op(amps[i], amps[i ^ sel.flip]);
    }
}

// Exchanges the two amplitudes unchanged, all 16 bytes.
struct Exchange {
    void operator()(NativeAmplitude& a, NativeAmplitude& b) const { std::swap(a, b); }
};

// The Hadamard pair update: (b + a)·f at the index with bit q clear, (a - b)·f at its partner.
// Each sum and difference is rounded before the product (the build has no contraction).
struct Hadamard {
    double f;
    void operator()(NativeAmplitude& lo, NativeAmplitude& hi) const {
        const NativeAmplitude a = lo, b = hi;
        lo.re = (b.re + a.re) * f;
        lo.im = (b.im + a.im) * f;
        hi.re = (a.re - b.re) * f;
        hi.im = (a.im - b.im) * f;
    }
};

}  // namespace

void native_h(AmplitudeView view, std::uint64_t q) {
    const std::uint64_t m = qubit_mask(view, q);
    // 1/sqrt(2) as the binary64 quotient: 0x3FE6A09E667F3BCC, one ulp below the correctly rounded value.
    const double f = 1.0 / std::sqrt(2.0);
    for_each_pair(view, select<1>({q}, 0, m), Hadamard{f});
}

void native_x(AmplitudeView view, std::uint64_t q) {
    const std::uint64_t m = qubit_mask(view, q);
    for_each_pair(view, select<1>({q}, 0, m), Exchange{});
}

// Indices with bit c set and bit t clear, paired with bit t set. c == t selects nothing.
void native_cx(AmplitudeView view, std::uint64_t c, std::uint64_t t) {
    const std::uint64_t mc = qubit_mask(view, c), mt = qubit_mask(view, t);
    if (c == t) return;
    for_each_pair(view, select<2>({c, t}, mc, mt), Exchange{});
}

// Indices with both control bits set and bit t clear, paired with bit t set. A target equal to a
// control selects nothing; equal controls leave one control, as in cx.
void native_ccx(AmplitudeView view, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
    const std::uint64_t m1 = qubit_mask(view, c1), m2 = qubit_mask(view, c2), mt = qubit_mask(view, t);
    if (t == c1 || t == c2) return;
    if (c1 == c2) {
        for_each_pair(view, select<2>({c1, t}, m1, mt), Exchange{});
    } else {
        for_each_pair(view, select<3>({c1, c2, t}, m1 | m2, mt), Exchange{});
    }
}

// With the control set, an index whose two target bits differ is exchanged with the index that
// has both target bits flipped. Each such pair is taken from its smaller index, the one whose
// higher target bit is clear and lower target bit set. That choice decides the cases where the
// control is a target: as the higher target it would have to be both set and clear (nothing is
// selected); as the lower target it is simply part of the pattern, and the call swaps the two
// qubits under no further control. Equal targets never differ, so they select nothing.
void native_cswap(AmplitudeView view, std::uint64_t c, std::uint64_t t1, std::uint64_t t2) {
    const std::uint64_t mc = qubit_mask(view, c);
    qubit_mask(view, t1);
    qubit_mask(view, t2);
    if (t1 == t2) return;
    const auto [lo, hi] = std::minmax(t1, t2);
    const std::uint64_t mlo = std::uint64_t{1} << lo, mhi = std::uint64_t{1} << hi;
    if (c == hi) return;
    if (c == lo) {
        for_each_pair(view, select<2>({lo, hi}, mlo, mlo | mhi), Exchange{});
    } else {
        for_each_pair(view, select<3>({c, lo, hi}, mc | mlo, mlo | mhi), Exchange{});
    }
}

}  // namespace native
