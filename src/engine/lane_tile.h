// A tile of amplitudes held side by side in vector lanes: the gate target that the circuit replay
// applies groups of gates to while the tile sits in cache.
//
// A tile covers 2^n amplitudes in lanes of width W (8, 4 or 2: the doubles in one vector register
// of AVX-512, AVX2 or plain x86-64). The lowest log2(W) bits of a tile index pick a lane, the bits
// above pick a LaneAmplitude: W real parts in one vector, then the W imaginary parts. Every functor
// of gate_ops.h then runs on W amplitudes at once, each lane doing exactly the operations that the
// functor does on one amplitude, so the bits are those of the one-by-one loops. A selection that
// involves the lane bits (a gate on one of the lowest qubits, or a control among them) is met by
// permutations and by keeping only the lanes that the selection names: when both sides of every
// pair lie in one vector, the sides of two vectors are gathered into one vector of first sides
// and one of second sides; otherwise partners are moved into the same lane and the functor runs
// a second time. Either way each amplitude goes through the functor's operations once, as in the
// one-by-one loops.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "engine/index.h"
#include "engine/kernels.h"
#include "engine/types.h"

namespace engine {

/// The lane widths, each tied to the instruction set its loops are compiled for.
inline constexpr unsigned kAvx512Lanes = 8, kAvx2Lanes = 4, kBaselineLanes = 2;

/// The widest lanes the processor runs, chosen once.
unsigned lane_width();
/// Tests switch the width to compare the builds; a width the processor lacks falls back to 2.
void set_lane_width(unsigned width);
/// Whether the processor runs the loops of this width.
bool lane_width_supported(unsigned width);

// The vector types of each width (an attribute cannot depend on a template parameter).
template <unsigned W>
struct LaneTypes;
#define ENGINE_LANE_TYPES(width)                                                         \
    template <>                                                                          \
    struct LaneTypes<width> {                                                            \
        using Values = double __attribute__((vector_size(sizeof(double) * width)));       \
        using Mask = std::int64_t __attribute__((vector_size(sizeof(double) * width)));   \
    };
ENGINE_LANE_TYPES(kAvx512Lanes)
ENGINE_LANE_TYPES(kAvx2Lanes)
ENGINE_LANE_TYPES(kBaselineLanes)
#undef ENGINE_LANE_TYPES

template <unsigned W>
using LaneValues = typename LaneTypes<W>::Values;
template <unsigned W>
using LaneMask = typename LaneTypes<W>::Mask;

/// W amplitudes, lane by lane.
template <unsigned W>
struct alignas(sizeof(double) * W) LaneAmplitude {
    LaneValues<W> re;
    LaneValues<W> im;
};

template <unsigned W>
inline constexpr unsigned kLaneBitsOf = static_cast<unsigned>(std::countr_zero(W));

// The instruction sets of the lane loops of each width.
#if defined(__x86_64__) || defined(__i386__)
#define ENGINE_LANES_AVX512 [[gnu::target("avx512f,avx512dq,avx512vl")]]
#define ENGINE_LANES_AVX2 [[gnu::target("avx2")]]
#else
#define ENGINE_LANES_AVX512
#define ENGINE_LANES_AVX2
#endif

namespace lanes {

/// A lane mask or permutation kept in one byte per lane: the plans of a group are read for every
/// tile, so they stay small, and a loop widens what it uses into registers once per run.
template <unsigned W>
struct LaneBytes {
    std::int8_t v[W];
    [[gnu::always_inline]] LaneMask<W> widen() const {
        LaneMask<W> m;
        for (unsigned l = 0; l < W; ++l) m[l] = v[l];
        return m;
    }
};

/// One pair selection of gate_ops.h, split into its lane and vector parts.
template <unsigned W>
struct PairPlan {
    std::uint64_t free;          // vector-index bits that the loop runs over
    std::uint64_t first, second; // vector-index offsets of the two sides (set bits included)
    bool lanes_involved;         // some fixed bit is a lane bit
    bool across_lanes;           // the two sides of a pair lie in different lanes
    LaneBytes<W> keep_a, keep_b; // lanes that take the first side's or the second side's result
    LaneBytes<W> partner;        // lane l's partner lane: l ^ (lane bits of first ^ second)
    // Both sides of every pair in one vector (first == second), and more than one vector to
    // visit: two vectors at a time, gathered into one vector of sides x and one of their partners
    // y, lane j of x (a first side where the selection names the pair) pairing with lane j of y.
    bool in_vector;
    LaneBytes<W> gather_x;       // from (vector s, next vector) to x; to y: gather_x ^ across
    LaneBytes<W> scatter;        // from (x, y) back to vector s; to the next: scatter + W / 2
};

template <unsigned W>
struct IndexPlan {
    std::uint64_t free;
    std::uint64_t set;           // vector-index bits forced to 1
    bool lanes_involved;
    LaneBytes<W> keep;           // lanes whose fixed lane bits are all 1
};

// `yes` in the lanes that `keep` names, `no` in the others.
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> where(const LaneMask<W>& keep, const LaneAmplitude<W>& yes,
                                                     const LaneAmplitude<W>& no) {
    return {keep ? yes.re : no.re, keep ? yes.im : no.im};
}

// The lanes of `v` in the order that `m` names: lane l takes lane m[l].
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> permuted(const LaneAmplitude<W>& v, const LaneMask<W>& m) {
    return {__builtin_shuffle(v.re, m), __builtin_shuffle(v.im, m)};
}

// Lane l takes lane m[l] of u and v seen as one vector of 2W lanes.
template <unsigned W>
[[gnu::always_inline]] inline LaneAmplitude<W> merged(const LaneAmplitude<W>& u, const LaneAmplitude<W>& v,
                                                      const LaneMask<W>& m) {
    return {__builtin_shuffle(u.re, v.re, m), __builtin_shuffle(u.im, v.im, m)};
}

// Calls body(s) for every submask s of `mask`, ascending: the vector indices a loop visits.
template <class Body>
[[gnu::always_inline]] inline void for_each_submask(std::uint64_t mask, const Body& body) {
    std::uint64_t s = 0;
    do {
        body(s);
        s = (s - mask) & mask;
    } while (s != 0);
}

// The loops take the plan and the functor by value: the compiler then keeps them in registers
// instead of loading them again after every store to the tile, which it must assume may change
// them.
template <unsigned W, class Op>
[[gnu::always_inline]] inline void pair_body(LaneAmplitude<W>* t, const PairPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const first = t + p.first;
    A* const second = t + p.second;
    if (!p.lanes_involved) {
        for_each_submask(p.free, [&](std::uint64_t s) { op(first[s], second[s]); });
        return;
    }
    const LaneMask<W> keep_a = p.keep_a.widen(), keep_b = p.keep_b.widen();
    if (!p.across_lanes) {
        // Lane bits only among the controls: the pairs lie lane by lane, and the lanes whose
        // controls are not all set keep their values.
        for_each_submask(p.free, [&](std::uint64_t s) {
            A& a = first[s];
            A& b = second[s];
            A a1 = a, b1 = b;
            op(a1, b1);
            a = where(keep_a, a1, a);
            b = where(keep_b, b1, b);
        });
        return;
    }
    const LaneMask<W> partner = p.partner.widen();
    for_each_submask(p.free, [&](std::uint64_t s) {
        A& a = first[s];
        A& b = second[s];
        const A old_a = a, old_b = b;
        // Each side's partner moved into the same lane: (a, partner of a) gives the new first
        // sides, (partner of b, b) the new second sides.
        A a1 = old_a, b1 = permuted(old_b, partner);
        op(a1, b1);
        A a2 = permuted(old_a, partner), b2 = old_b;
        op(a2, b2);
        // When both sides are one vector, its first-side lanes come from the first run and its
        // second-side lanes from the second.
        if (&a == &b) {
            a = where(keep_a, a1, where(keep_b, b2, old_a));
        } else {
            a = where(keep_a, a1, old_a);
            b = where(keep_b, b2, old_b);
        }
    });
}

// Pairs whose two sides lie in one vector (PairPlan::in_vector).
template <unsigned W, class Op>
[[gnu::always_inline]] inline void pair_in_vector_body(LaneAmplitude<W>* t, const PairPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const first = t + p.first;
    const LaneMask<W> keep = p.keep_a.widen() | p.keep_b.widen();
    const LaneMask<W> partner = p.partner.widen();
    if constexpr (moves_only<Op>()) {
        // An exchange: each selected lane takes its partner's amplitude.
        for_each_submask(p.free, [&](std::uint64_t s) { first[s] = where(keep, permuted(first[s], partner), first[s]); });
        return;
    }
    const LaneMask<W> gather_x = p.gather_x.widen(), gather_y = gather_x ^ partner[0];
    const LaneMask<W> scatter_0 = p.scatter.widen(), scatter_1 = scatter_0 + static_cast<std::int64_t>(W / 2);
    const LaneMask<W> keep_xy = __builtin_shuffle(keep, keep, gather_x);  // pairs that the selection names
    // The functor runs once for the pairs of two vectors, as it does for pairs across vectors,
    // instead of twice per vector: vectors s and s + low, low the lowest bit the loop runs over.
    const std::uint64_t low = p.free & (~p.free + 1);
    for_each_submask(p.free & ~low, [&](std::uint64_t s) {
        A& v0 = first[s];
        A& v1 = first[s | low];
        const A old_x = merged(v0, v1, gather_x), old_y = merged(v0, v1, gather_y);
        A x = old_x, y = old_y;
        op(x, y);
        x = where(keep_xy, x, old_x);
        y = where(keep_xy, y, old_y);
        v0 = merged(x, y, scatter_0);
        v1 = merged(x, y, scatter_1);
    });
}

template <unsigned W, class Op>
[[gnu::always_inline]] inline void index_body(LaneAmplitude<W>* t, const IndexPlan<W> p, const Op op) {
    using A = LaneAmplitude<W>;
    A* const at = t + p.set;
    if (!p.lanes_involved) {
        for_each_submask(p.free, [&](std::uint64_t s) { op(at[s]); });
        return;
    }
    const LaneMask<W> keep = p.keep.widen();
    for_each_submask(p.free, [&](std::uint64_t s) {
        A w = at[s];
        op(w);
        at[s] = where(keep, w, at[s]);
    });
}

// The loops of each width, compiled for its instruction set.
template <unsigned W>
struct Loops;

#define ENGINE_LANE_LOOPS(width, target)                                                                   \
    template <>                                                                                            \
    struct Loops<width> {                                                                                  \
        template <class Op>                                                                                \
        target static void pairs(LaneAmplitude<width>* t, const PairPlan<width>& p, const Op& op) {        \
            pair_body(t, p, op);                                                                           \
        }                                                                                                  \
        template <class Op>                                                                                \
        target static void pairs_in_vector(LaneAmplitude<width>* t, const PairPlan<width>& p, const Op& op) { \
            pair_in_vector_body(t, p, op);                                                                 \
        }                                                                                                  \
        template <class Op>                                                                                \
        target static void indices(LaneAmplitude<width>* t, const IndexPlan<width>& p, const Op& op) {     \
            index_body(t, p, op);                                                                          \
        }                                                                                                  \
    };
ENGINE_LANE_LOOPS(kAvx512Lanes, ENGINE_LANES_AVX512)
ENGINE_LANE_LOOPS(kAvx2Lanes, ENGINE_LANES_AVX2)
ENGINE_LANE_LOOPS(kBaselineLanes, )
#undef ENGINE_LANE_LOOPS

/// Lanes whose bits at `mask` equal `value`.
template <unsigned W>
LaneBytes<W> lanes_where(std::uint64_t mask, std::uint64_t value) {
    LaneBytes<W> m;
    for (unsigned l = 0; l < W; ++l) m.v[l] = (l & mask) == value ? -1 : 0;
    return m;
}

}  // namespace lanes

template <unsigned W>
class LaneTile;

/// One gate prepared for a tile: its loop plan and functor, ready to run on any tile of the same
/// shape. Preparing once per group keeps the angle functions, checks and plans out of the tiles.
template <unsigned W>
class LaneGate {
public:
    /// Runs the gate on the tile at `tile`.
    void run(LaneAmplitude<W>* tile) const { run_(tile, *this); }

private:
    friend class LaneTile<W>;
    using Run = void (*)(LaneAmplitude<W>*, const LaneGate&);
    static constexpr std::size_t kOpBytes = 4 * sizeof(double);

    template <class Op>
    const Op& op() const { return *std::launder(reinterpret_cast<const Op*>(op_)); }
    template <class Op>
    void set_op(const Op& op) {
        static_assert(sizeof(Op) <= kOpBytes && alignof(Op) <= alignof(double) && std::is_trivially_copyable_v<Op>);
        new (op_) Op(op);
    }

    Run run_ = nullptr;
    // A gate runs one loop: the plan of the other is never read.
    union {
        lanes::PairPlan<W> pair_;
        lanes::IndexPlan<W> index_{};
    };
    alignas(double) unsigned char op_[kOpBytes] = {};
};

/// The shape of a tile of 2^n_qubits amplitudes in lanes of width W (n_qubits >= log2 W) as a gate
/// target (gate_ops.h): a gate applied to it is not run but prepared into a LaneGate.
template <unsigned W>
class LaneTile {
public:
    static constexpr unsigned kLaneBits = kLaneBitsOf<W>;

    explicit LaneTile(std::uint64_t n_qubits) : n_(n_qubits) {}
    std::uint64_t n_qubits() const { return n_; }

    /// Where the next gate applied to this target is prepared; it stays untouched when the gate
    /// selects nothing (then prepared() is false).
    void prepare_into(LaneGate<W>* gate) {
        gate_ = gate;
        prepared_ = false;
    }
    bool prepared() const { return prepared_; }

    template <std::size_t N, class PairOp>
    Status pairs(const PairSelection<N>& sel, const PairOp& op) {
        const std::uint64_t fixed = fixed_mask(sel.fixed);
        const std::uint64_t used = sel.set | sel.first | sel.second;
        const bool disjoint = (sel.set & sel.first) == 0 && (sel.set & sel.second) == 0 && (sel.first & sel.second) == 0;
        if (!fixed_bits_fit(sel.fixed, n_) || (used & ~fixed) != 0 || !disjoint || sel.first == sel.second) {
            return outside_state_fault();
        }
        constexpr std::uint64_t lane = W - 1;
        gate_->pair_ = lanes::PairPlan<W>{};
        lanes::PairPlan<W>& p = gate_->pair_;
        p.free = vector_bits() & ~(fixed >> kLaneBits);
        p.first = (sel.set | sel.first) >> kLaneBits;
        p.second = (sel.set | sel.second) >> kLaneBits;
        p.lanes_involved = (fixed & lane) != 0;
        p.across_lanes = ((sel.first ^ sel.second) & lane) != 0;
        p.keep_a = lanes::lanes_where<W>(fixed & lane, (sel.set | sel.first) & lane);
        p.keep_b = lanes::lanes_where<W>(fixed & lane, (sel.set | sel.second) & lane);
        const std::uint64_t across = (sel.first ^ sel.second) & lane;
        for (unsigned l = 0; l < W; ++l) p.partner.v[l] = static_cast<std::int8_t>(l ^ across);
        p.in_vector = p.across_lanes && p.first == p.second && p.free != 0;
        if (p.in_vector) {
            // x takes the lanes that agree with the first side in the lowest bit where the sides
            // differ, y their partners; lanes 0..W/2-1 of x and y come from the first vector,
            // the others from the second.
            const std::uint64_t d = across & (~across + 1);
            unsigned j = 0;
            for (unsigned l = 0; l < W && j < W / 2; ++l) {
                if ((l & d) != (sel.first & d)) continue;
                const unsigned m = l ^ static_cast<unsigned>(across);
                p.gather_x.v[j] = static_cast<std::int8_t>(l);
                p.gather_x.v[j + W / 2] = static_cast<std::int8_t>(W + l);
                p.scatter.v[l] = static_cast<std::int8_t>(j);
                p.scatter.v[m] = static_cast<std::int8_t>(W + j);
                ++j;
            }
        }
        gate_->set_op(op);
        gate_->run_ = p.in_vector ? &run_pairs_in_vector<PairOp> : &run_pairs<PairOp>;
        prepared_ = true;
        return Status::ok();
    }

    template <std::size_t N, class IndexOp>
    Status indices(const FixedBits<N>& fixed_at, const IndexOp& op) {
        if (!fixed_bits_fit(fixed_at, n_)) return outside_state_fault();
        const std::uint64_t fixed = fixed_mask(fixed_at);
        constexpr std::uint64_t lane = W - 1;
        gate_->index_ = lanes::IndexPlan<W>{};
        lanes::IndexPlan<W>& p = gate_->index_;
        p.free = vector_bits() & ~(fixed >> kLaneBits);
        p.set = fixed >> kLaneBits;
        p.lanes_involved = (fixed & lane) != 0;
        p.keep = lanes::lanes_where<W>(fixed & lane, fixed & lane);
        gate_->set_op(op);
        gate_->run_ = &run_indices<IndexOp>;
        prepared_ = true;
        return Status::ok();
    }

private:
    template <class Op>
    static void run_pairs(LaneAmplitude<W>* t, const LaneGate<W>& g) {
        lanes::Loops<W>::pairs(t, g.pair_, g.template op<Op>());
    }
    template <class Op>
    static void run_pairs_in_vector(LaneAmplitude<W>* t, const LaneGate<W>& g) {
        lanes::Loops<W>::pairs_in_vector(t, g.pair_, g.template op<Op>());
    }
    template <class Op>
    static void run_indices(LaneAmplitude<W>* t, const LaneGate<W>& g) {
        lanes::Loops<W>::indices(t, g.index_, g.template op<Op>());
    }

    std::uint64_t vector_bits() const { return (std::uint64_t{1} << (n_ - kLaneBits)) - 1; }

    std::uint64_t n_;
    LaneGate<W>* gate_ = nullptr;
    bool prepared_ = false;
};

/// Copies `count` (a multiple of W) contiguous amplitudes into count / W lane amplitudes, and back.
template <unsigned W>
void load_lanes(LaneAmplitude<W>* to, const Amplitude* from, std::uint64_t count);
template <unsigned W>
void store_lanes(Amplitude* to, const LaneAmplitude<W>* from, std::uint64_t count);

}  // namespace engine
