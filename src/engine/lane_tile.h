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

template <unsigned W>
class LaneGate;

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

/// The loops over a tile in lanes of width W (lane_loops.h), compiled for W's instruction set in
/// a file of its own (vector_*.cpp) for every functor of the gates. Each runs one prepared gate.
template <unsigned W>
struct Loops {
    template <class Op>
    static void pairs(LaneAmplitude<W>* t, const LaneGate<W>& g);
    template <class Op>
    static void pairs_in_vector(LaneAmplitude<W>* t, const LaneGate<W>& g);
    template <class Op>
    static void indices(LaneAmplitude<W>* t, const LaneGate<W>& g);
};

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
    friend struct lanes::Loops<W>;
    using Run = void (*)(LaneAmplitude<W>*, const LaneGate&);
    static constexpr std::size_t kOpBytes = 8 * sizeof(double);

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
        if (!fixed_bits_fit(sel.fixed, n_)) return outside_state_fault();
        return pairs_masked(fixed_mask(sel.fixed), sel.set, sel.first, sel.second, op);
    }

    /// pairs() for a selection given as masks, of any number of fixed positions.
    template <class PairOp>
    Status pairs_masked(std::uint64_t fixed, std::uint64_t set, std::uint64_t first, std::uint64_t second,
                        const PairOp& op) {
        const PairSelection<0> sel{{}, set, first, second};
        const std::uint64_t used = sel.set | sel.first | sel.second;
        const bool disjoint = (sel.set & sel.first) == 0 && (sel.set & sel.second) == 0 && (sel.first & sel.second) == 0;
        if ((fixed >> n_) != 0 || (used & ~fixed) != 0 || !disjoint || sel.first == sel.second) {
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
        gate_->run_ = p.in_vector ? &lanes::Loops<W>::template pairs_in_vector<PairOp>
                                  : &lanes::Loops<W>::template pairs<PairOp>;
        prepared_ = true;
        return Status::ok();
    }

    template <std::size_t N, class IndexOp>
    Status indices(const FixedBits<N>& fixed_at, const IndexOp& op) {
        if (!fixed_bits_fit(fixed_at, n_)) return outside_state_fault();
        return indices_masked(fixed_mask(fixed_at), op);
    }

    /// indices() for fixed positions given as a mask.
    template <class IndexOp>
    Status indices_masked(std::uint64_t fixed, const IndexOp& op) {
        if ((fixed >> n_) != 0) return outside_state_fault();
        constexpr std::uint64_t lane = W - 1;
        gate_->index_ = lanes::IndexPlan<W>{};
        lanes::IndexPlan<W>& p = gate_->index_;
        p.free = vector_bits() & ~(fixed >> kLaneBits);
        p.set = fixed >> kLaneBits;
        p.lanes_involved = (fixed & lane) != 0;
        p.keep = lanes::lanes_where<W>(fixed & lane, fixed & lane);
        gate_->set_op(op);
        gate_->run_ = &lanes::Loops<W>::template indices<IndexOp>;
        prepared_ = true;
        return Status::ok();
    }

private:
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
