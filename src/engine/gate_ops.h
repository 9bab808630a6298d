// The twenty gates, written once for any target that holds amplitudes: the full state vector
// (gates.cpp) or a tile of it (the circuit replay). Each gate checks its operands, picks which
// amplitudes it selects, and hands a small functor to the target's pair or index loop.
//
// A target offers n_qubits(), pairs(PairSelection<N>, op) and indices(FixedBits<N>, op), whose
// contracts are those of for_each_pair and for_each_index in kernels.h. The functors are templates
// over the amplitude type, so a target may hand them one amplitude or several side by side (any
// type whose re and im parts take +, - and * with binary64 operands lane by lane). A functor that
// treats real and imaginary parts alike says so (kPartwise), which lets the vector loops of
// kernels.h hand it registers without splitting the parts first; one that only moves amplitudes
// says that too (kMovesOnly), which picks the faster loop in a cache.
//
// The functors spell each amplitude out part by part, one binary64 rounding per operation (the
// build forbids contraction into fused multiply-adds). Products with the zero parts of a factor
// are kept on purpose: 0.0·x and (-0.0)·x decide the sign of a zero result and pass NaN and
// infinities through, so they cannot be dropped or replaced by negations.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/index.h"
#include "engine/kernels.h"
#include "engine/engine.h"
#include "engine/types.h"
#include "engine/workers.h"

namespace engine {

/// A state vector as a gate target: the loops of kernels.h over its whole amplitude array. Every
/// loop first prepares the state for writing (a fresh large state is backed by memory then). On a
/// large state, with threads asked for, each worker runs its own contiguous part of the loop.
class StateSpan {
public:
    explicit StateSpan(StateVector& sv) : sv_(sv) {}
    std::uint64_t n_qubits() const { return sv_.n_qubits(); }
    template <std::size_t N, class PairOp>
    Status pairs(const PairSelection<N>& sel, const PairOp& op) {
        return shared([&](Slice part) { return for_each_pair(sv_.data(), sv_.n_qubits(), sel, op, part); });
    }
    template <std::size_t N, class IndexOp>
    Status indices(const FixedBits<N>& fixed, const IndexOp& op) {
        return shared([&](Slice part) { return for_each_index(sv_.data(), sv_.n_qubits(), fixed, op, part); });
    }

    /// pairs() for a selection given as masks, of any number of fixed positions: up to three take
    /// the loops of pairs() (vector loops included), more the plain loop.
    template <class PairOp>
    Status pairs_masked(std::uint64_t fixed, std::uint64_t set, std::uint64_t first, std::uint64_t second,
                        const PairOp& op) {
        switch (std::popcount(fixed)) {
            case 1: return pairs(PairSelection<1>{fixed_bits_of<1>(fixed), set, first, second}, op);
            case 2: return pairs(PairSelection<2>{fixed_bits_of<2>(fixed), set, first, second}, op);
            case 3: return pairs(PairSelection<3>{fixed_bits_of<3>(fixed), set, first, second}, op);
            default: break;
        }
        return shared([&](Slice part) {
            for_each_pair_masked(sv_.data(), sv_.n_qubits(), fixed, set, first, second, op, part);
            return Status::ok();
        });
    }
    /// indices() for fixed positions given as a mask, as pairs_masked.
    template <class IndexOp>
    Status indices_masked(std::uint64_t fixed, const IndexOp& op) {
        switch (std::popcount(fixed)) {
            case 1: return indices(fixed_bits_of<1>(fixed), op);
            case 2: return indices(fixed_bits_of<2>(fixed), op);
            case 3: return indices(fixed_bits_of<3>(fixed), op);
            default: break;
        }
        return shared([&](Slice part) {
            for_each_index_masked(sv_.data(), sv_.n_qubits(), fixed, op, part);
            return Status::ok();
        });
    }
    /// for_each_quad_masked over the state.
    template <class QuadOp>
    Status quads_masked(std::uint64_t fixed, std::uint64_t set, std::uint64_t low, std::uint64_t high,
                        const QuadOp& op) {
        return shared([&](Slice part) {
            for_each_quad_masked(sv_.data(), sv_.n_qubits(), fixed, set, low, high, op, part);
            return Status::ok();
        });
    }

private:
    // Each worker gets at least this many amplitudes. Below 2^20 amplitudes, waking the workers and
    // moving the state's lines between the cores' caches cost about what the split saves: on two
    // threads h(0) ran at 0.56 of its one-thread speed at 2^17, 1.03 at 2^19, 1.12 at 2^20 and 1.69
    // at 2^21 (benchmarks/bench_threads.py --work sweep).
    static constexpr std::uint64_t kThreadAmplitudes = std::uint64_t{1} << 19;

    // Runs loop(part) for every part on the workers. A loop's selection check fails alike in every
    // part, before any of them touches an amplitude.
    template <class Loop>
    Status shared(const Loop& loop) {
        Expected<unsigned> threads = workers::threads_for(sv_.length(), kThreadAmplitudes);
        if (!threads) return threads.error();
        if (Status ready = sv_.prepare_write(); !ready) return ready;
        if (*threads <= 1) return loop(Slice{});
        Status first;
        const bool ran = workers::parallel(*threads, [&](unsigned w, unsigned t) {
            Status st = loop(Slice{w, t});
            if (w == 0) first = std::move(st);
        });
        if (!ran) return Error{ErrorKind::kPanic, "a worker failed inside a gate"};
        return first;
    }

    StateVector& sv_;
};

}  // namespace engine

namespace engine::ops {

// ---- Pair functors: (a, b) are the amplitudes whose selected bit is 0 and 1. Each reads both
// ---- old values before writing, so in-place updates equal updates into a fresh array.

// Exchanges two amplitudes byte for byte (x, cx, swap, ccx, cswap).
struct Exchange {
    static constexpr bool kPartwise = true;
    static constexpr bool kMovesOnly = true;
    template <class A>
    void operator()(A& a, A& b) const {
        const A old_a = a;
        a = b;
        b = old_a;
    }
};

// y and cy: the bit-0 side is (-0.0 - 1.0i)·b, the bit-1 side (0.0 + 1.0i)·a. The products by
// ±1.0 are exact and written as the bare part; the -0.0 real part of the first factor is what
// makes y|0> = (0.0, -0.0) at index 0.
struct YPair {
    template <class A>
    void operator()(A& a, A& b) const {
        const A old_a = a, old_b = b;
        a = {(-0.0) * old_b.re + old_b.im, (-0.0) * old_b.im - old_b.re};
        b = {0.0 * old_a.re - old_a.im, 0.0 * old_a.im + old_a.re};
    }
};

// (a + b)·k_h and (a - b)·k_h.
struct HPair {
    static constexpr bool kPartwise = true;
    double k_h;
    template <class A>
    void operator()(A& a, A& b) const {
        const A old_a = a, old_b = b;
        a = {(old_a.re + old_b.re) * k_h, (old_a.im + old_b.im) * k_h};
        b = {(old_a.re - old_b.re) * k_h, (old_a.im - old_b.im) * k_h};
    }
};

// sx: sp·a + sm·b and sm·a + sp·b with sp = 0.5 + 0.5i, sm = 0.5 - 0.5i. Each part is the sum of
// the two complex products; halving is exact.
struct SxPair {
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {(0.5 * o.re - 0.5 * o.im) + (0.5 * p.re + 0.5 * p.im),
             (0.5 * o.im + 0.5 * o.re) + (0.5 * p.im - 0.5 * p.re)};
        b = {(0.5 * o.re + 0.5 * o.im) + (0.5 * p.re - 0.5 * p.im),
             (0.5 * o.im - 0.5 * o.re) + (0.5 * p.im + 0.5 * p.re)};
    }
};

// sxdg: sm·a + sp·b and sp·a + sm·b, the conjugate of sx.
struct SxdgPair {
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {(0.5 * o.re + 0.5 * o.im) + (0.5 * p.re - 0.5 * p.im),
             (0.5 * o.im - 0.5 * o.re) + (0.5 * p.im + 0.5 * p.re)};
        b = {(0.5 * o.re - 0.5 * o.im) + (0.5 * p.re + 0.5 * p.im),
             (0.5 * o.im + 0.5 * o.re) + (0.5 * p.im - 0.5 * p.re)};
    }
};

// rx: C·a + (0.0 - S·i)·b, and the same with a and b exchanged. c = cos, s = sin of the half angle.
struct RxPair {
    double c, s;
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {(0.0 * p.re + s * p.im) + c * o.re, (0.0 * p.im - s * p.re) + c * o.im};
        b = {(0.0 * o.re + s * o.im) + c * p.re, (0.0 * o.im - s * o.re) + c * p.im};
    }
};

// ry: C·a - S·b and C·b + S·a, both real factors.
struct RyPair {
    static constexpr bool kPartwise = true;
    double c, s;
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {c * o.re - s * p.re, c * o.im - s * p.im};
        b = {c * p.re + s * o.re, c * p.im + s * o.im};
    }
};

// rz: (C - S·i)·a on the bit-0 side and (C + S·i)·b on the bit-1 side; each amplitude depends on
// its own old value only. The bit-0 side multiplies by minus_s, the exact negation of s.
struct RzPair {
    double c, s, minus_s;
    RzPair(double c_, double s_) : c(c_), s(s_), minus_s(-s_) {}
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {c * o.re - minus_s * o.im, c * o.im + minus_s * o.re};
        b = {c * p.re - s * p.im, c * p.im + s * p.re};
    }
};

// ---- Diagonal functors: the new amplitude from its own old value.

// z and cz: flips both sign bits, so a zero becomes -0.0 and a NaN keeps its payload.
struct Negate {
    static constexpr bool kPartwise = true;
    template <class A>
    void operator()(A& v) const { v = {-v.re, -v.im}; }
};

// s: (0.0 + 1.0i)·v.
struct TimesI {
    template <class A>
    void operator()(A& v) const {
        const A o = v;
        v = {0.0 * o.re - o.im, 0.0 * o.im + o.re};
    }
};

// sdg: (0.0 - 1.0i)·v.
struct TimesMinusI {
    template <class A>
    void operator()(A& v) const {
        const A o = v;
        v = {0.0 * o.re + o.im, 0.0 * o.im - o.re};
    }
};

// 0x3FE6A09E667F3BCD: 1/sqrt(2) correctly rounded. (1.0 / std::sqrt(2.0), used by h, lands one
// unit in the last place below it.)
constexpr double kT = 0.7071067811865476;

// t: (k + k·i)·v with k = kT.
struct TPhase {
    template <class A>
    void operator()(A& v) const {
        const A o = v;
        v = {kT * o.re - kT * o.im, kT * o.im + kT * o.re};
    }
};

// tdg: (k - k·i)·v with k = kT.
struct TdgPhase {
    template <class A>
    void operator()(A& v) const {
        const A o = v;
        v = {kT * o.re + kT * o.im, kT * o.im - kT * o.re};
    }
};

// cp: (C + S·i)·v with C, S of the full angle.
struct Phase {
    double c, s;
    template <class A>
    void operator()(A& v) const {
        const A o = v;
        v = {c * o.re - s * o.im, c * o.im + s * o.re};
    }
};

// ---- Selections.

// Pairs (i, i | 1 << q) for every i whose bit q is 0.
template <class Target, class PairOp>
Status pairs_on_qubit(Target& sv, std::uint64_t q, const PairOp& op) {
    if (q >= sv.n_qubits()) return index_error(msg::kQubitRange);
    return sv.pairs(PairSelection<1>{fixed_bits(q), 0, 0, qubit_mask(q)}, op);
}

// Every amplitude whose bit q is 1.
template <class Target, class IndexOp>
Status where_qubit_set(Target& sv, std::uint64_t q, const IndexOp& op) {
    if (q >= sv.n_qubits()) return index_error(msg::kQubitRange);
    return sv.indices(fixed_bits(q), op);
}

// Pairs (i, i | 1 << target) for every i with bit control 1 and bit target 0.
// Precondition: control != target, both below n_qubits.
template <class Target, class PairOp>
Status controlled_pairs(Target& sv, std::uint64_t control, std::uint64_t target, const PairOp& op) {
    const PairSelection<2> sel{fixed_bits(control, target), qubit_mask(control), 0, qubit_mask(target)};
    return sv.pairs(sel, op);
}

// Every amplitude whose bits a and b are both 1 (unchecked operands). An operand at or above
// n_qubits is 0 in every index, so it selects nothing; a == b selects by one bit.
template <class Target, class IndexOp>
Status where_both_set(Target& sv, std::uint64_t a, std::uint64_t b, const IndexOp& op) {
    const std::uint64_t n = sv.n_qubits();
    if (a >= n || b >= n) return Status::ok();
    if (a == b) return sv.indices(fixed_bits(a), op);
    return sv.indices(fixed_bits(a, b), op);
}

// ---- Single-qubit gates.

template <class Target>
Status x(Target& sv, std::uint64_t q) { return pairs_on_qubit(sv, q, Exchange{}); }
template <class Target>
Status y(Target& sv, std::uint64_t q) { return pairs_on_qubit(sv, q, YPair{}); }
template <class Target>
Status z(Target& sv, std::uint64_t q) { return where_qubit_set(sv, q, Negate{}); }

// k_h is the binary64 quotient 1.0 / sqrt(2.0) (0x3FE6A09E667F3BCC), so h twice gives 0.9999999999999998.
template <class Target>
Status h(Target& sv, std::uint64_t q) { return pairs_on_qubit(sv, q, HPair{1.0 / std::sqrt(2.0)}); }

template <class Target>
Status s(Target& sv, std::uint64_t q) { return where_qubit_set(sv, q, TimesI{}); }
template <class Target>
Status sdg(Target& sv, std::uint64_t q) { return where_qubit_set(sv, q, TimesMinusI{}); }
template <class Target>
Status t(Target& sv, std::uint64_t q) { return where_qubit_set(sv, q, TPhase{}); }
template <class Target>
Status tdg(Target& sv, std::uint64_t q) { return where_qubit_set(sv, q, TdgPhase{}); }
template <class Target>
Status sx(Target& sv, std::uint64_t q) { return pairs_on_qubit(sv, q, SxPair{}); }
template <class Target>
Status sxdg(Target& sv, std::uint64_t q) { return pairs_on_qubit(sv, q, SxdgPair{}); }

// The rotations take the half angle: theta * 0.5 is one multiplication, then libm's cos and sin.
template <class Target>
Status rx(Target& sv, std::uint64_t q, double theta) {
    const double half = theta * 0.5;
    return pairs_on_qubit(sv, q, RxPair{std::cos(half), std::sin(half)});
}

template <class Target>
Status ry(Target& sv, std::uint64_t q, double theta) {
    const double half = theta * 0.5;
    return pairs_on_qubit(sv, q, RyPair{std::cos(half), std::sin(half)});
}

// rz changes every amplitude, with a different factor on each side of the pair.
template <class Target>
Status rz(Target& sv, std::uint64_t q, double theta) {
    const double half = theta * 0.5;
    return pairs_on_qubit(sv, q, RzPair{std::cos(half), std::sin(half)});
}

// ---- Multi-qubit gates. Repeated operands are allowed; the comments say what each selection
// ---- reduces to when operands coincide.

template <class Target>
Status cx(Target& sv, std::uint64_t control, std::uint64_t target) {
    const std::uint64_t n = sv.n_qubits();
    if (control >= n || target >= n) return index_error(msg::kControlTargetRange);
    if (control == target) return Status::ok();  // the bit would have to be both 1 and 0
    return controlled_pairs(sv, control, target, Exchange{});
}

// Exchanges the amplitude with bit q1 = 1, q2 = 0 and the one with bit q1 = 0, q2 = 1.
template <class Target>
Status swap(Target& sv, std::uint64_t q1, std::uint64_t q2) {
    const std::uint64_t n = sv.n_qubits();
    if (q1 >= n || q2 >= n) return index_error(msg::kSwapRange);
    if (q1 == q2) return Status::ok();
    const PairSelection<2> sel{fixed_bits(q1, q2), 0, qubit_mask(q1), qubit_mask(q2)};
    return sv.pairs(sel, Exchange{});
}

// The control is not checked: at or above n_qubits it selects nothing, whatever the target. An
// in-range control with an out-of-range target would pair every selected amplitude with one
// outside the array, so it fails like cx.
template <class Target>
Status cy(Target& sv, std::uint64_t control, std::uint64_t target) {
    const std::uint64_t n = sv.n_qubits();
    if (control >= n) return Status::ok();
    if (target >= n) return index_error(msg::kControlTargetRange);
    if (control == target) return Status::ok();
    return controlled_pairs(sv, control, target, YPair{});
}

// Unchecked; cz(q, q) negates where bit q is 1, as z(q).
template <class Target>
Status cz(Target& sv, std::uint64_t control, std::uint64_t target) {
    return where_both_set(sv, control, target, Negate{});
}

template <class Target>
Status ccx(Target& sv, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
    const std::uint64_t n = sv.n_qubits();
    if (t >= n || c1 >= n || c2 >= n) return index_error(msg::kIndexRange);
    if (t == c1 || t == c2) return Status::ok();               // target bit both 1 and 0
    if (c1 == c2) return controlled_pairs(sv, c1, t, Exchange{});  // one control: cx(c1, t)
    const PairSelection<3> sel{fixed_bits(c1, c2, t), qubit_mask(c1) | qubit_mask(c2), 0, qubit_mask(t)};
    return sv.pairs(sel, Exchange{});
}

// Exchanges, under control c, the amplitude with bit t1 = 1, t2 = 0 and the one with t1 = 0, t2 = 1.
template <class Target>
Status cswap(Target& sv, std::uint64_t c, std::uint64_t t1, std::uint64_t t2) {
    const std::uint64_t n = sv.n_qubits();
    if (c >= n || t1 >= n || t2 >= n) return index_error(msg::kQubitRange);
    if (t1 == t2 || t2 == c) return Status::ok();  // bit t2 would have to be both 0 and 1
    if (t1 == c) {
        // Bit c = 1, t2 = 0 trades with bit c = 0, t2 = 1: swap(c, t2).
        const PairSelection<2> sel{fixed_bits(c, t2), 0, qubit_mask(c), qubit_mask(t2)};
        return sv.pairs(sel, Exchange{});
    }
    const PairSelection<3> sel{fixed_bits(c, t1, t2), qubit_mask(c), qubit_mask(t1), qubit_mask(t2)};
    return sv.pairs(sel, Exchange{});
}

// Unchecked; the full angle, unlike the rotations.
template <class Target>
Status cp(Target& sv, std::uint64_t control, std::uint64_t target, double theta) {
    return where_both_set(sv, control, target, Phase{std::cos(theta), std::sin(theta)});
}

// ---- Operations beyond the twenty gates: any 2x2 unitary under any number of controls, and 4x4
// ---- unitaries. A product of complex numbers x·y is spelled (x.re·y.re - x.im·y.im,
// ---- x.re·y.im + x.im·y.re), and the products of a row are summed from the left.

// (a, b) -> (m00·a + m01·b, m10·a + m11·b).
struct Matrix2Pair {
    Amplitude m00, m01, m10, m11;
    template <class A>
    void operator()(A& a, A& b) const {
        const A o = a, p = b;
        a = {(m00.re * o.re - m00.im * o.im) + (m01.re * p.re - m01.im * p.im),
             (m00.re * o.im + m00.im * o.re) + (m01.re * p.im + m01.im * p.re)};
        b = {(m10.re * o.re - m10.im * o.im) + (m11.re * p.re - m11.im * p.im),
             (m10.re * o.im + m10.im * o.re) + (m11.re * p.im + m11.im * p.re)};
    }
};

// (v0, v1, v2, v3) -> m·(v0, v1, v2, v3) for a 4x4 matrix m, row-major; v1 differs from v0 in the
// low qubit, v2 in the high one. One amplitude at a time (no vector loop has this shape).
struct Matrix4Quad {
    const Amplitude* m;
    void operator()(Amplitude& v0, Amplitude& v1, Amplitude& v2, Amplitude& v3) const {
        const Amplitude in[4] = {v0, v1, v2, v3};
        Amplitude* out[4] = {&v0, &v1, &v2, &v3};
        for (int r = 0; r < 4; ++r) {
            const Amplitude* row = m + 4 * r;
            double re = row[0].re * in[0].re - row[0].im * in[0].im;
            double im = row[0].re * in[0].im + row[0].im * in[0].re;
            for (int c = 1; c < 4; ++c) {
                re = re + (row[c].re * in[c].re - row[c].im * in[c].im);
                im = im + (row[c].re * in[c].im + row[c].im * in[c].re);
            }
            *out[r] = {re, im};
        }
    }
};

inline bool is_value(const Amplitude& a, double re, double im) { return a.re == re && a.im == im; }

// The matrix m (row-major) on `target` where the qubits of `controls` read 1 at `values` and 0
// elsewhere. Three kinds run on cheaper loops, with their own arithmetic: the matrix of x
// exchanges the two sides, and a diagonal with 1 first changes only the |1> side, where all
// controls read 1 by the index loop (-1 negates, as z, anything else multiplies as cp's phase);
// every other matrix runs as Matrix2Pair. Operands: the target and every control below n_qubits,
// the target not a control, `values` within `controls`.
template <class Target>
Status controlled_unitary(Target& sv, std::uint64_t target, std::uint64_t controls, std::uint64_t values,
                          const Amplitude* m) {
    const std::uint64_t n = sv.n_qubits();
    if (target >= n || (controls >> n) != 0) return index_error(msg::kQubitRange);
    const std::uint64_t t = std::uint64_t{1} << target;
    if ((controls & t) != 0 || (values & ~controls) != 0) return value_error("a control is also the target");
    const std::uint64_t fixed = controls | t;
    const bool off_diagonal_zero = is_value(m[1], 0.0, 0.0) && is_value(m[2], 0.0, 0.0);
    if (is_value(m[0], 0.0, 0.0) && is_value(m[1], 1.0, 0.0) && is_value(m[2], 1.0, 0.0) && is_value(m[3], 0.0, 0.0))
        return sv.pairs_masked(fixed, values, 0, t, Exchange{});
    if (off_diagonal_zero && is_value(m[0], 1.0, 0.0) && values == controls) {
        if (is_value(m[3], -1.0, 0.0)) return sv.indices_masked(fixed, Negate{});
        return sv.indices_masked(fixed, Phase{m[3].re, m[3].im});
    }
    return sv.pairs_masked(fixed, values, 0, t, Matrix2Pair{m[0], m[1], m[2], m[3]});
}

// The 4x4 matrix m (row-major, index bit 0 = `low`, bit 1 = `high`) on the two qubits, under
// controls as controlled_unitary.
template <class Target>
Status unitary2(Target& sv, std::uint64_t low, std::uint64_t high, std::uint64_t controls, std::uint64_t values,
                const Amplitude* m) {
    const std::uint64_t n = sv.n_qubits();
    if (low >= n || high >= n || (controls >> n) != 0) return index_error(msg::kQubitRange);
    const std::uint64_t l = std::uint64_t{1} << low, h = std::uint64_t{1} << high;
    if (l == h || ((l | h) & controls) != 0 || (values & ~controls) != 0)
        return value_error("the qubits of an operation must be distinct");
    return sv.quads_masked(controls | l | h, values, l, h, Matrix4Quad{m});
}

}  // namespace engine::ops

// Every functor above that the gates hand to a pair or an index loop, and with the sizes N of
// the selections (PairSelection<N>, FixedBits<N>) it comes with: the vector loops, compiled in
// files of their own for each instruction set, are built for exactly these (register_loops.h,
// lane_loops.h). A gate that hands a loop anything else fails to link. X(arg, functor[, N]).
#define ENGINE_PAIR_FUNCTORS(X, arg)                                                                  \
    X(arg, ops::Exchange) X(arg, ops::YPair) X(arg, ops::HPair) X(arg, ops::SxPair) X(arg, ops::SxdgPair) \
    X(arg, ops::RxPair) X(arg, ops::RyPair) X(arg, ops::RzPair) X(arg, ops::Matrix2Pair)
#define ENGINE_INDEX_FUNCTORS(X, arg)                                                                     \
    X(arg, ops::Negate) X(arg, ops::TimesI) X(arg, ops::TimesMinusI) X(arg, ops::TPhase) X(arg, ops::TdgPhase) \
    X(arg, ops::Phase)
#define ENGINE_PAIR_SELECTIONS(X, arg)                                                                  \
    X(arg, ops::Exchange, 1) X(arg, ops::Exchange, 2) X(arg, ops::Exchange, 3) X(arg, ops::YPair, 1)      \
    X(arg, ops::YPair, 2) X(arg, ops::HPair, 1) X(arg, ops::SxPair, 1) X(arg, ops::SxdgPair, 1)            \
    X(arg, ops::RxPair, 1) X(arg, ops::RyPair, 1) X(arg, ops::RzPair, 1) X(arg, ops::Matrix2Pair, 1)  \
    X(arg, ops::Matrix2Pair, 2) X(arg, ops::Matrix2Pair, 3)
#define ENGINE_INDEX_SELECTIONS(X, arg)                                                                 \
    X(arg, ops::Negate, 1) X(arg, ops::Negate, 2) X(arg, ops::TimesI, 1) X(arg, ops::TimesMinusI, 1)      \
    X(arg, ops::TPhase, 1) X(arg, ops::TdgPhase, 1) X(arg, ops::Phase, 1) X(arg, ops::Phase, 2) \
    X(arg, ops::Negate, 3) X(arg, ops::Phase, 3)
