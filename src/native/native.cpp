// The five native kernels. Each one is a pair selection (which indices are exchanged or combined
// with which partner) bound to the one pair loop below, which visits only the selected indices.
#include "native/native.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace native {
namespace {

// The mask of qubit q, after checking that every index with bits 0..q lies inside the view
// (2^(q+1) <= size()). An index at or above 63 is rejected too: its block 2^(q+1) would not fit
// in 64 bits, and shifting by 64 or more is undefined. Both throw the view's bounds error before
// any element is touched.
std::uint64_t qubit_mask(AmplitudeView view, std::uint64_t q) {
    if (q >= 63) throw std::out_of_range("n < this->size()");
    view.at((std::uint64_t{2} << q) - 1);
    return std::uint64_t{1} << q;
}

// The pairs of one kernel: each index i with every bit of `ones` set and every bit of `zeros`
// clear is paired with i ^ flip, where flip lies inside ones | zeros and includes a bit of
// `zeros`, so the partner is the larger index. The other bits are free, so no two pairs share an
// index. When ones and zeros share a bit, the condition cannot hold and nothing is selected:
// that is how repeated operands come to select nothing.
struct PairSelection {
    std::uint64_t ones;
    std::uint64_t zeros;
    std::uint64_t flip;
};

// Every bit an index below n can have: n - 1 with all lower bits filled in (all ones for n = 0).
constexpr std::uint64_t index_bits(std::uint64_t n) {
    std::uint64_t m = n - 1;
    for (unsigned shift = 1; shift < 64; shift *= 2) m |= m >> shift;
    return m;
}

// Calls op(a[i], a[i ^ flip]) for every selected index i of the view, in ascending order.
// The free bits below the lowest fixed bit make runs of contiguous indices (and contiguous
// partners), which the inner loop walks; the outer loop steps through the other free bits as
// submasks in ascending order. Every index touched is at most free | ones or free | (ones ^ flip),
// so that bound is checked once, before the first access, and the loop itself reads raw memory.
template <class PairOp>
void for_each_pair(AmplitudeView view, PairSelection sel, const PairOp& op) {
    if ((sel.ones & sel.zeros) != 0) return;
    const std::uint64_t fixed = sel.ones | sel.zeros;
    const std::uint64_t run = fixed & -fixed;  // the lowest fixed bit
    const std::uint64_t outer = index_bits(view.size()) & ~fixed & ~(run - 1);
    const std::uint64_t free = outer | (run - 1);
    view.at(std::max(free | sel.ones, free | (sel.ones ^ sel.flip)));
    NativeAmplitude* amps = view.data();
    std::uint64_t s = 0;
    do {
        NativeAmplitude* lo = amps + (s | sel.ones);
        NativeAmplitude* hi = amps + ((s | sel.ones) ^ sel.flip);
        for (std::uint64_t j = 0; j < run; ++j) op(lo[j], hi[j]);
        s = (s - outer) & outer;  // the next submask of `outer`; back to 0 after the last
    } while (s != 0);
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
    for_each_pair(view, {0, m, m}, Hadamard{f});
}

void native_x(AmplitudeView view, std::uint64_t q) {
    const std::uint64_t m = qubit_mask(view, q);
    for_each_pair(view, {0, m, m}, Exchange{});
}

// Bit c set and bit t clear, exchanged with bit t set. c == t selects nothing.
void native_cx(AmplitudeView view, std::uint64_t c, std::uint64_t t) {
    const std::uint64_t mc = qubit_mask(view, c), mt = qubit_mask(view, t);
    for_each_pair(view, {mc, mt, mt}, Exchange{});
}

// Both control bits set and bit t clear, exchanged with bit t set. A target equal to a control
// selects nothing; equal controls are one control, as in cx.
void native_ccx(AmplitudeView view, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
    const std::uint64_t m1 = qubit_mask(view, c1), m2 = qubit_mask(view, c2), mt = qubit_mask(view, t);
    for_each_pair(view, {m1 | m2, mt, mt}, Exchange{});
}

// With the control set, an index whose two target bits differ is exchanged with the index that
// has both target bits flipped. Each such pair is taken from its smaller index, the one whose
// higher target bit is clear and lower target bit set. That choice decides the cases where the
// control is a target: as the higher target it would have to be both set and clear (nothing is
// selected); as the lower target it merges into the pattern, and the call swaps the two qubits
// under no further control. Equal targets never differ, so they select nothing.
void native_cswap(AmplitudeView view, std::uint64_t c, std::uint64_t t1, std::uint64_t t2) {
    const std::uint64_t mc = qubit_mask(view, c), m1 = qubit_mask(view, t1), m2 = qubit_mask(view, t2);
    const std::uint64_t lower = std::min(m1, m2), higher = std::max(m1, m2);
    for_each_pair(view, {mc | lower, higher, lower | higher}, Exchange{});
}

}  // namespace native
