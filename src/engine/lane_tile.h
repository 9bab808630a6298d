// A tile of amplitudes held eight side by side: the gate target that the circuit replay applies
// groups of gates to while the tile sits in cache.
//
// A tile covers 2^n amplitudes. Bits 0, 1 and 2 of a tile index pick a lane, the bits above
// pick a LaneAmplitude: eight real parts in one vector, then the eight imaginary parts. Every
// functor of gate_ops.h then runs on eight amplitudes at once, each lane doing exactly the
// operations that the functor does on one amplitude, so the bits are those of the one-by-one
// loops. A selection that involves the lane bits (a gate on qubit 0, 1 or 2, or a control
// among them) is met by moving partners into the same lane with a permutation, running the
// functor on all lanes and keeping only the lanes that the selection names; that costs a second
// run of the functor, never a different result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/index.h"
#include "engine/kernels.h"
#include "engine/types.h"

namespace engine {

inline constexpr unsigned kLaneBits = 3;
inline constexpr unsigned kLanes = 1u << kLaneBits;

using LaneValues = double __attribute__((vector_size(sizeof(double) * kLanes)));
using LaneMask = std::int64_t __attribute__((vector_size(sizeof(double) * kLanes)));

/// Eight amplitudes, lane by lane.
struct alignas(64) LaneAmplitude {
    LaneValues re;
    LaneValues im;
};

/// The instruction set the lane loops are compiled for, picked once from the processor.
enum class LaneIsa { kBaseline, kAvx2, kAvx512 };
LaneIsa lane_isa();
/// Tests switch the choice to compare the builds; an unsupported choice falls back to baseline.
void set_lane_isa(LaneIsa isa);

#if defined(__x86_64__) || defined(__i386__)
#define ENGINE_TARGET_AVX512 [[gnu::target("avx512f,avx512dq,avx512vl")]]
#else
#define ENGINE_TARGET_AVX512
#endif

namespace lanes {

/// One pair selection of gate_ops.h, split into its lane and vector parts.
struct PairPlan {
    std::uint64_t free;          // vector-index bits that the loop runs over
    std::uint64_t first, second; // vector-index offsets of the two sides (set bits included)
    bool lanes_involved;         // some fixed bit is a lane bit
    LaneMask keep_a, keep_b;     // lanes that take the first side's or second side's result
    LaneMask partner;            // lane l's partner lane: l ^ (lane bits of first ^ second)
};

struct IndexPlan {
    std::uint64_t free;
    std::uint64_t set;           // vector-index bits forced to 1
    bool lanes_involved;
    LaneMask keep;               // lanes whose fixed lane bits are all 1
};

template <class Op>
[[gnu::always_inline]] inline void pair_body(LaneAmplitude* t, const PairPlan& p, const Op& op) {
    std::uint64_t s = 0;
    if (!p.lanes_involved) {
        do {
            op(t[s | p.first], t[s | p.second]);
            s = (s - p.free) & p.free;
        } while (s != 0);
        return;
    }
    do {
        LaneAmplitude& a = t[s | p.first];
        LaneAmplitude& b = t[s | p.second];
        const LaneAmplitude old_a = a, old_b = b;
        // Each side's partner moved into the same lane: (a, partner of a) gives the new first
        // sides, (partner of b, b) the new second sides.
        LaneAmplitude a1 = old_a;
        LaneAmplitude b1{__builtin_shuffle(old_b.re, p.partner), __builtin_shuffle(old_b.im, p.partner)};
        op(a1, b1);
        LaneAmplitude a2{__builtin_shuffle(old_a.re, p.partner), __builtin_shuffle(old_a.im, p.partner)};
        LaneAmplitude b2 = old_b;
        op(a2, b2);
        // When both sides are one vector, its first-side lanes come from the first run and its
        // second-side lanes from the second.
        if (&a == &b) {
            a.re = p.keep_a ? a1.re : (p.keep_b ? b2.re : old_a.re);
            a.im = p.keep_a ? a1.im : (p.keep_b ? b2.im : old_a.im);
        } else {
            a.re = p.keep_a ? a1.re : old_a.re;
            a.im = p.keep_a ? a1.im : old_a.im;
            b.re = p.keep_b ? b2.re : old_b.re;
            b.im = p.keep_b ? b2.im : old_b.im;
        }
        s = (s - p.free) & p.free;
    } while (s != 0);
}

template <class Op>
[[gnu::always_inline]] inline void index_body(LaneAmplitude* t, const IndexPlan& p, const Op& op) {
    std::uint64_t s = 0;
    do {
        LaneAmplitude& v = t[s | p.set];
        if (!p.lanes_involved) {
            op(v);
        } else {
            const LaneAmplitude old = v;
            LaneAmplitude w = old;
            op(w);
            v.re = p.keep ? w.re : old.re;
            v.im = p.keep ? w.im : old.im;
        }
        s = (s - p.free) & p.free;
    } while (s != 0);
}

template <class Op>
void pairs_baseline(LaneAmplitude* t, const PairPlan& p, const Op& op) { pair_body(t, p, op); }
template <class Op>
ENGINE_TARGET_AVX2 void pairs_avx2(LaneAmplitude* t, const PairPlan& p, const Op& op) { pair_body(t, p, op); }
template <class Op>
ENGINE_TARGET_AVX512 void pairs_avx512(LaneAmplitude* t, const PairPlan& p, const Op& op) { pair_body(t, p, op); }
template <class Op>
void indices_baseline(LaneAmplitude* t, const IndexPlan& p, const Op& op) { index_body(t, p, op); }
template <class Op>
ENGINE_TARGET_AVX2 void indices_avx2(LaneAmplitude* t, const IndexPlan& p, const Op& op) { index_body(t, p, op); }
template <class Op>
ENGINE_TARGET_AVX512 void indices_avx512(LaneAmplitude* t, const IndexPlan& p, const Op& op) { index_body(t, p, op); }

/// Lanes whose bits at `mask` equal `value`.
inline LaneMask lanes_where(std::uint64_t mask, std::uint64_t value) {
    LaneMask m;
    for (unsigned l = 0; l < kLanes; ++l) m[l] = (l & mask) == value ? -1 : 0;
    return m;
}

}  // namespace lanes

/// One gate prepared for a tile: its loop plan and functor, ready to run on any tile of the same
/// shape. Preparing once per group keeps the angle functions, checks and plans out of the tiles.
class LaneGate {
public:
    void run(LaneAmplitude* tile) const { run_(tile, *this); }

private:
    friend class LaneTile;
    using Run = void (*)(LaneAmplitude*, const LaneGate&);
    static constexpr std::size_t kOpBytes = 4 * sizeof(double);

    template <class Op>
    const Op& op() const { return *reinterpret_cast<const Op*>(op_); }
    template <class Op>
    void set_op(const Op& op) {
        static_assert(sizeof(Op) <= kOpBytes && alignof(Op) <= alignof(double) && std::is_trivially_copyable_v<Op>);
        new (op_) Op(op);
    }

    Run run_ = nullptr;
    lanes::PairPlan pair_{};
    lanes::IndexPlan index_{};
    alignas(double) unsigned char op_[kOpBytes] = {};
};

/// The shape of a tile of 2^n_qubits amplitudes (n_qubits >= kLaneBits) as a gate target
/// (gate_ops.h): a gate applied to it is not run but prepared into a LaneGate.
class LaneTile {
public:
    explicit LaneTile(std::uint64_t n_qubits) : n_(n_qubits) {}
    std::uint64_t n_qubits() const { return n_; }

    /// Where the next gate applied to this target is prepared; it stays untouched when the gate
    /// selects nothing (then prepared() is false).
    void prepare_into(LaneGate* gate) { gate_ = gate; prepared_ = false; }
    bool prepared() const { return prepared_; }

    template <std::size_t N, class PairOp>
    Status pairs(const PairSelection<N>& sel, const PairOp& op) {
        const std::uint64_t fixed = fixed_mask(sel.fixed);
        const std::uint64_t used = sel.set | sel.first | sel.second;
        const bool disjoint = (sel.set & sel.first) == 0 && (sel.set & sel.second) == 0 && (sel.first & sel.second) == 0;
        if (!fixed_bits_fit(sel.fixed, n_) || (used & ~fixed) != 0 || !disjoint || sel.first == sel.second) {
            return outside_state_fault();
        }
        constexpr std::uint64_t lane = kLanes - 1;
        lanes::PairPlan& p = gate_->pair_;
        p.free = vector_bits() & ~(fixed >> kLaneBits);
        p.first = (sel.set | sel.first) >> kLaneBits;
        p.second = (sel.set | sel.second) >> kLaneBits;
        p.lanes_involved = (fixed & lane) != 0;
        p.keep_a = lanes::lanes_where(fixed & lane, (sel.set | sel.first) & lane);
        p.keep_b = lanes::lanes_where(fixed & lane, (sel.set | sel.second) & lane);
        for (unsigned l = 0; l < kLanes; ++l) p.partner[l] = l ^ ((sel.first ^ sel.second) & lane);
        gate_->set_op(op);
        switch (lane_isa()) {
            case LaneIsa::kAvx512: gate_->run_ = &run_pairs<PairOp, LaneIsa::kAvx512>; break;
            case LaneIsa::kAvx2: gate_->run_ = &run_pairs<PairOp, LaneIsa::kAvx2>; break;
            case LaneIsa::kBaseline: gate_->run_ = &run_pairs<PairOp, LaneIsa::kBaseline>; break;
        }
        prepared_ = true;
        return Status::ok();
    }

    template <std::size_t N, class IndexOp>
    Status indices(const FixedBits<N>& fixed_at, const IndexOp& op) {
        if (!fixed_bits_fit(fixed_at, n_)) return outside_state_fault();
        const std::uint64_t fixed = fixed_mask(fixed_at);
        constexpr std::uint64_t lane = kLanes - 1;
        lanes::IndexPlan& p = gate_->index_;
        p.free = vector_bits() & ~(fixed >> kLaneBits);
        p.set = fixed >> kLaneBits;
        p.lanes_involved = (fixed & lane) != 0;
        p.keep = lanes::lanes_where(fixed & lane, fixed & lane);
        gate_->set_op(op);
        switch (lane_isa()) {
            case LaneIsa::kAvx512: gate_->run_ = &run_indices<IndexOp, LaneIsa::kAvx512>; break;
            case LaneIsa::kAvx2: gate_->run_ = &run_indices<IndexOp, LaneIsa::kAvx2>; break;
            case LaneIsa::kBaseline: gate_->run_ = &run_indices<IndexOp, LaneIsa::kBaseline>; break;
        }
        prepared_ = true;
        return Status::ok();
    }

private:
    template <class Op, LaneIsa kIsa>
    static void run_pairs(LaneAmplitude* t, const LaneGate& g) {
        if constexpr (kIsa == LaneIsa::kAvx512) lanes::pairs_avx512(t, g.pair_, g.op<Op>());
        else if constexpr (kIsa == LaneIsa::kAvx2) lanes::pairs_avx2(t, g.pair_, g.op<Op>());
        else lanes::pairs_baseline(t, g.pair_, g.op<Op>());
    }
    template <class Op, LaneIsa kIsa>
    static void run_indices(LaneAmplitude* t, const LaneGate& g) {
        if constexpr (kIsa == LaneIsa::kAvx512) lanes::indices_avx512(t, g.index_, g.op<Op>());
        else if constexpr (kIsa == LaneIsa::kAvx2) lanes::indices_avx2(t, g.index_, g.op<Op>());
        else lanes::indices_baseline(t, g.index_, g.op<Op>());
    }

    std::uint64_t vector_bits() const { return (std::uint64_t{1} << (n_ - kLaneBits)) - 1; }

    std::uint64_t n_;
    LaneGate* gate_ = nullptr;
    bool prepared_ = false;
};

/// Copies `count` (a multiple of 8) contiguous amplitudes into count / 8 lane amplitudes, and back.
void load_lanes(LaneAmplitude* to, const Amplitude* from, std::uint64_t count);
void store_lanes(Amplitude* to, const LaneAmplitude* from, std::uint64_t count);

}  // namespace engine
