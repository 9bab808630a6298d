// Replay of a gate list in cache-sized tiles.
//
// Applied one by one, every gate on a large state costs a full pass over memory. The replay
// instead groups consecutive gates whose qubits fit in a small set of qubits and applies each
// group tile by tile: a tile is the amplitudes that share the values of every qubit outside the
// set. A tile is copied into a buffer that stays in the first-level cache, every gate of the group
// runs on the buffer, and the tile is copied back, so a group costs one pass over memory. The
// buffer holds the amplitudes side by side in vector lanes (lane_tile.h), so every gate runs on
// whole vectors, and each gate is prepared once per group, not once per tile. Between passes the
// replay moves the qubits that the next gates name to the lowest positions of the amplitude
// index, which every tile holds anyway (Layout below), so that fewer, longer groups fill the
// tiles; all qubits are back in place before it returns.
//
// The result is the same bit for bit as gate by gate: every gate combines the same amplitudes
// with the same functor, in the same order of gates, and amplitudes of different tiles never meet
// within a group. Only the order in which independent pairs are visited changes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "circuit/circuit.h"
#include "engine/lane_tile.h"
#include "engine/memory.h"
#include "engine/workers.h"

namespace circuit {
namespace {

using engine::Amplitude;

// Tiles of 2^11 amplitudes (32 KiB) fill most of a 48 KiB first-level cache, where the gates run
// two to three times as fast as from the second level. Measured with benchmarks/bench_run.py at 20
// and 24 qubits on such a processor (2 MiB second-level cache per core): tiles of 2^12 to 2^16
// amplitudes make fewer groups, but lose more in the gates than they save in passes; a second
// level of tiles (large groups over 2^16 amplitudes, split again into 2^11) lost as much in
// copies between the two caches. With the qubits moving between passes (Layout), measured again
// with benchmarks/compare_builds.py: 2^10 and 2^12 were 0-35 % slower at 16 to 24 qubits.
constexpr unsigned kTileQubits = 11;

// The least amplitudes per worker: below twice as many, a replay runs on the calling thread alone.
// A random 40-gate circuit ran on two threads at 0.74 of its one-thread speed at 2^15 amplitudes,
// 0.92 at 2^16 and 1.67 at 2^17 (benchmarks/bench_threads.py --work sweep).
constexpr std::uint64_t kThreadAmplitudes = std::uint64_t{1} << 16;

// The lowest kRunQubits positions are always in a tile, so that it is copied in runs of at least
// 2^kRunQubits contiguous amplitudes (512 bytes). Runs of 2^6 measured the same, 2^7 slower;
// prefetching the next tile into the caches (any hint) measured the same or slower.
constexpr unsigned kRunQubits = 5;

// How far the replay looks ahead for the next gate that names each qubit, when it chooses the
// qubits to move to the run positions.
constexpr std::size_t kLookahead = 256;

// How many operand slots of a gate hold qubits (the rest hold angles or nothing).
int qubit_slots(GateKind kind) {
    switch (kind) {
        case GateKind::cx: case GateKind::swap: case GateKind::cy: case GateKind::cz: case GateKind::cp: return 2;
        case GateKind::ccx: case GateKind::cswap: return 3;
        default: return 1;
    }
}

constexpr std::uint64_t bit(std::uint64_t q) { return std::uint64_t{1} << q; }

// Whether applying the gate to a state of n qubits fails its operand check. Mirrors the checks
// of the engine operations; the C++ tests compare the two over every operand combination.
bool fails_check(const Gate& g, std::uint64_t n) {
    const std::uint64_t a = g.slot[0].qubit, b = g.slot[1].qubit, c = g.slot[2].qubit;
    switch (g.kind) {
        case GateKind::cz: case GateKind::cp: return false;   // unchecked
        case GateKind::cy: return a < n && b >= n;            // an out-of-range control selects nothing
        default: break;
    }
    const int k = qubit_slots(g.kind);
    return a >= n || (k > 1 && b >= n) || (k > 2 && c >= n);
}

// The qubits below n that the gate names. Operands at or above n select nothing where the engine
// accepts them, so they stay out of the tile.
std::uint64_t named_qubits(const Gate& g, std::uint64_t n) {
    std::uint64_t mask = 0;
    for (int j = 0; j < qubit_slots(g.kind); ++j)
        if (g.slot[j].qubit < n) mask |= std::uint64_t{1} << g.slot[j].qubit;
    return mask;
}

// The same for operations beyond the twenty gates, as controlled_unitary and unitary2 check.
bool fails_check(const Operation& op, std::uint64_t n) {
    if (op.shape == Operation::Shape::gate) return fails_check(op.gate, n);
    const std::uint64_t a = op.gate.slot[0].qubit, b = op.gate.slot[1].qubit;
    if (a >= n || (op.controls >> n) != 0 || (op.values & ~op.controls) != 0 || (op.controls & bit(a)) != 0) return true;
    return op.shape == Operation::Shape::unitary2 && (b >= n || b == a || (op.controls & bit(b)) != 0);
}

std::uint64_t named_qubits(const Operation& op, std::uint64_t n) {
    if (op.shape == Operation::Shape::gate) return named_qubits(op.gate, n);
    std::uint64_t mask = op.controls | bit(op.gate.slot[0].qubit);
    if (op.shape == Operation::Shape::unitary2) mask |= bit(op.gate.slot[1].qubit);
    return mask;
}

// The qubits that must lie in a tile for the operation to run there. A control may lie outside:
// the tile's base then holds its bit, and the operation runs only in the tiles where it reads as
// required.
std::uint64_t tile_qubits(const Gate& g, std::uint64_t n) { return named_qubits(g, n); }
std::uint64_t tile_qubits(const Operation& op, std::uint64_t n) {
    return op.shape == Operation::Shape::unitary ? bit(op.gate.slot[0].qubit) : named_qubits(op, n);
}

// Whether the operation can run in a tile: the tiles have no loop over four amplitudes.
bool tile_runs(const Gate&) { return true; }
bool tile_runs(const Operation& op) { return op.shape != Operation::Shape::unitary2; }

Operation as_op(const Gate& g, const Operation*) { return Operation{Operation::Shape::gate, g, 0, 0, nullptr}; }
Gate as_op(const Gate& g, const Gate*) { return g; }

engine::Status apply_direct(engine::StateVector& sv, const Gate& g) { return apply_gate(sv, g); }
engine::Status apply_direct(engine::StateVector& sv, const Operation& op) { return apply_operation(sv, op); }
template <unsigned W>
engine::Status prepare(engine::LaneTile<W>& shape, const Gate& g) { return apply_gate_to(shape, g); }
template <unsigned W>
engine::Status prepare(engine::LaneTile<W>& shape, const Operation& op) { return apply_operation_to(shape, op); }

// The next submask of `mask` above `s` in ascending order; 0 after the last.
constexpr std::uint64_t next_submask(std::uint64_t s, std::uint64_t mask) { return (s - mask) & mask; }

// The rank of bit p among the bits of `mask`.
unsigned rank_in(std::uint64_t mask, unsigned p) { return static_cast<unsigned>(std::popcount(mask & (bit(p) - 1))); }

// Where each qubit's bit sits in the amplitude index while the replay runs. Between the passes of
// a long state the qubits move: the bits of the lowest positions are always in a tile (they make
// the contiguous runs that are copied), so the replay moves there the qubits that the next gates
// name, and a group then has every position of its tile for its own qubits. An amplitude only
// changes its place in memory, never its value; before the replay returns, every qubit is back
// at its own position.
struct Layout {
    std::array<std::uint8_t, 64> pos{};  // qubit -> position
    std::array<std::uint8_t, 64> at{};   // position -> qubit
    unsigned n = 0;

    explicit Layout(unsigned n_qubits) : n(n_qubits) {
        for (unsigned q = 0; q < n; ++q) pos[q] = at[q] = static_cast<std::uint8_t>(q);
    }
    bool identity() const {
        for (unsigned q = 0; q < n; ++q)
            if (pos[q] != q) return false;
        return true;
    }
    std::uint64_t positions_of(std::uint64_t qubits) const {
        std::uint64_t m = 0;
        for (; qubits != 0; qubits &= qubits - 1) m |= bit(pos[std::countr_zero(qubits)]);
        return m;
    }
    std::uint64_t qubits_at(std::uint64_t positions) const {
        std::uint64_t m = 0;
        for (; positions != 0; positions &= positions - 1) m |= bit(at[std::countr_zero(positions)]);
        return m;
    }
};

constexpr std::uint64_t kRunPositions = bit(kRunQubits) - 1;
constexpr unsigned kKeptQubits = 3;

// One pass over the state: the positions of its tile, the gates renumbered for the tile (the
// group's gates, then the swaps that move qubits into or out of the run positions), where each
// run of the tile starts on the way in and on the way out (relative to the tile's base; runs are
// 2^kRunQubits amplitudes), and the layout after it.
// The tiles that an operation of a pass runs in: those whose base (the positions outside the
// tile) reads `value` at `mask`.
struct Condition {
    std::uint64_t mask = 0;
    std::uint64_t value = 0;
};

template <class Op>
struct Pass {
    std::uint64_t tile = 0;
    std::vector<Op> gates;
    std::vector<Condition> conditions;  // one per gate
    std::vector<std::uint64_t> from, to;
    Layout after{0};
};

// The gate renumbered for `tile`: a qubit below n becomes the rank of its position among the
// tile's positions; an operand at or above n stays as it is, which is at or above the tile's own
// count too, so it selects (or fails) in the tile as it does on the state.
Gate to_tile(Gate g, const Layout& layout, std::uint64_t tile, Condition* = nullptr) {
    for (int j = 0; j < qubit_slots(g.kind); ++j) {
        const std::uint64_t q = g.slot[j].qubit;
        if (q < layout.n) g.slot[j].qubit = rank_in(tile, layout.pos[q]);
    }
    return g;
}

// The operation renumbered for `tile`; its controls outside the tile go to `outside`, in the
// positions of the state (with a tile of every position, there are none). Its qubits are all
// below n (it passed its check), its targets in the tile.
Operation to_tile(Operation op, const Layout& layout, std::uint64_t tile, Condition* outside = nullptr) {
    if (op.shape == Operation::Shape::gate) {
        op.gate = to_tile(op.gate, layout, tile);
        return op;
    }
    for (int j = 0; j < (op.shape == Operation::Shape::unitary2 ? 2 : 1); ++j)
        op.gate.slot[j].qubit = rank_in(tile, layout.pos[op.gate.slot[j].qubit]);
    std::uint64_t controls = 0, values = 0;
    for (std::uint64_t m = op.controls; m != 0; m &= m - 1) {
        const unsigned q = static_cast<unsigned>(std::countr_zero(m));
        const unsigned p = layout.pos[q];
        const bool one = (op.values >> q) & 1;
        if (tile & bit(p)) {
            controls |= bit(rank_in(tile, p));
            values |= one ? bit(rank_in(tile, p)) : 0;
        } else if (outside) {
            outside->mask |= bit(p);
            outside->value |= one ? bit(p) : 0;
        }
    }
    op.controls = controls;
    op.values = values;
    return op;
}

// Completes `pass` so that it leaves every qubit of its tile at `target[qubit]` (a permutation of
// the tile's positions). Qubits that enter or leave the run positions are exchanged in the buffer
// by swap gates (moves only); the others move by copying each run back to its new place.
template <class Op>
void move_to(Pass<Op>& pass, const Layout& layout, const std::array<std::uint8_t, 64>& target) {
    const std::uint64_t tile = pass.tile;
    const unsigned size = static_cast<unsigned>(std::popcount(tile));
    std::array<std::uint8_t, 64> content{};  // the qubit at each rank of the buffer
    unsigned r = 0;
    for (std::uint64_t m = tile; m != 0; m &= m - 1) content[r++] = layout.at[std::countr_zero(m)];
    for (r = 0; r < kRunQubits; ++r) {
        unsigned s = r;
        while (target[content[s]] != r) ++s;
        if (s == r) continue;
        Gate g{GateKind::swap, {}};
        g.slot[0].qubit = r;
        g.slot[1].qubit = s;
        pass.gates.push_back(as_op(g, static_cast<const Op*>(nullptr)));
        pass.conditions.emplace_back();
        std::swap(content[r], content[s]);
    }
    const std::uint64_t upper = tile & ~kRunPositions;
    const unsigned runs = size - kRunQubits;
    pass.from.assign(bit(runs), 0);
    pass.to.assign(bit(runs), 0);
    for (std::uint64_t k = 1, in = next_submask(0, upper); k < bit(runs); ++k, in = next_submask(in, upper)) {
        pass.from[k] = in;
        pass.to[k] = pass.to[k & (k - 1)] | bit(target[content[kRunQubits + std::countr_zero(k)]]);
    }
    pass.after = layout;
    for (r = 0; r < size; ++r) {
        pass.after.pos[content[r]] = target[content[r]];
        pass.after.at[target[content[r]]] = content[r];
    }
}

constexpr std::size_t kNever = SIZE_MAX;

// The index of the first gate at or after `from` that names each qubit, looking at most
// kLookahead gates ahead; kNever for the others.
template <class Op>
std::array<std::size_t, 64> first_uses(const std::vector<Op>& gates, std::size_t from, unsigned n) {
    std::array<std::size_t, 64> use;
    use.fill(kNever);
    unsigned seen = 0;
    const std::size_t stop = std::min(gates.size(), from + kLookahead);
    for (std::size_t i = from; i < stop && seen < n; ++i)
        for (std::uint64_t m = tile_qubits(gates[i], n); m != 0; m &= m - 1) {
            const unsigned q = static_cast<unsigned>(std::countr_zero(m));
            if (use[q] == kNever) use[q] = i, ++seen;
        }
    return use;
}

// Gives each of `qubits` a position among `allowed`, which loses the positions given: in turn, for
// all of them, the qubit's own position and the one it holds now (that one first with
// `current_first`) where still allowed, then the lowest allowed.
void place(std::span<const unsigned> qubits, std::uint64_t& allowed, bool current_first, const Layout& layout,
           std::array<std::uint8_t, 64>& target) {
    std::uint64_t placed = 0;
    auto take = [&](unsigned q, unsigned p) {
        target[q] = static_cast<std::uint8_t>(p);
        allowed &= ~bit(p);
        placed |= bit(q);
    };
    auto round = [&](auto position_of) {
        for (unsigned q : qubits)
            if (!(placed & bit(q)) && (allowed & bit(position_of(q)))) take(q, position_of(q));
    };
    auto own = [](unsigned q) { return q; };
    auto now = [&](unsigned q) { return unsigned{layout.pos[q]}; };
    if (current_first) {
        round(now);
        round(own);
    } else {
        round(own);
        round(now);
    }
    for (unsigned q : qubits)
        if (!(placed & bit(q))) take(q, static_cast<unsigned>(std::countr_zero(allowed)));
}

// Plans the pass of the longest run of gates from `begin` that pass their checks on the state and
// whose qubits fit in `size` positions together with the run positions, and returns its end
// (`begin` when the gate there fails its check, or cannot run in a tile). On a state longer than a tile, the tile is
// filled up with the qubits named soonest after the group, and the pass leaves the qubits named
// soonest at the run positions.
template <class Op>
std::size_t plan_group(const std::vector<Op>& gates, std::size_t begin, const Layout& layout, unsigned size,
                       Pass<Op>& pass) {
    const unsigned n = layout.n;
    std::uint64_t used = layout.qubits_at(kRunPositions);
    std::size_t end = begin;
    while (end < gates.size() && !fails_check(gates[end], n) && tile_runs(gates[end])) {
        const std::uint64_t with = used | tile_qubits(gates[end], n);
        if (std::popcount(with) > static_cast<int>(size)) break;
        used = with;
        ++end;
    }
    if (end == begin) return begin;
    std::array<std::uint8_t, 64> target = layout.pos;
    if (n > size) {
        const std::array<std::size_t, 64> use = first_uses(gates, end, n);
        // Qubits in order of preference, each in the low byte of its key: named sooner; among
        // qubits never named again, those whose own position is low, then those that already sit
        // low (fewer moves, now and on the way back).
        auto key = [&](unsigned q) {
            const std::uint64_t soon = use[q] == kNever ? kLookahead : use[q] - end;
            return soon << 10 | std::uint64_t{use[q] == kNever && q >= kRunQubits} << 9 |
                   std::uint64_t{layout.pos[q] >= kRunQubits} << 8 | q;
        };
        std::array<std::uint64_t, 64> order;
        unsigned count = 0;
        for (unsigned q = 0; q < n; ++q)
            if (!(used & bit(q))) order[count++] = key(q);
        std::sort(order.begin(), order.begin() + count);
        for (unsigned i = 0; std::popcount(used) < static_cast<int>(size); ++i) used |= bit(order[i] & 0xff);

        // The lowest positions keep their qubits: gates on them run across vector lanes, slower,
        // so the qubits named soonest go to the other run positions.
        count = 0;
        for (std::uint64_t m = used; m != 0; m &= m - 1) {
            const unsigned q = static_cast<unsigned>(std::countr_zero(m));
            order[count++] = std::uint64_t{layout.pos[q] >= kKeptQubits} << 32 | key(q);
        }
        std::sort(order.begin(), order.begin() + count);
        std::array<unsigned, 64> members;
        for (unsigned i = 0; i < count; ++i) members[i] = static_cast<unsigned>(order[i] & 0xff);
        const std::uint64_t tile = layout.positions_of(used);
        std::uint64_t low_positions = kRunPositions, high_positions = tile & ~kRunPositions;
        place(std::span(members.data(), kRunQubits), low_positions, true, layout, target);
        place(std::span(members.data() + kRunQubits, count - kRunQubits), high_positions, false, layout, target);
        pass.tile = tile;
    } else {
        pass.tile = bit(n) - 1;
    }
    pass.gates.clear();
    pass.conditions.clear();
    for (std::size_t i = begin; i < end; ++i) {
        Condition& c = pass.conditions.emplace_back();
        pass.gates.push_back(to_tile(gates[i], layout, pass.tile, &c));
    }
    move_to(pass, layout, target);
    return end;
}

// Plans a pass that moves qubits back to their own positions; false when all of them are there.
// The tile follows the cycles of the layout from the run positions on, so that each position
// taken in receives its own qubit.
template <class Op>
bool plan_restore(const Layout& layout, unsigned size, Pass<Op>& pass) {
    if (layout.identity()) return false;
    std::uint64_t tile = kRunPositions;
    for (unsigned p = kRunQubits; p < layout.n; ++p)
        for (unsigned x = p; x >= kRunQubits && layout.at[x] != x && !(tile & bit(x)) &&
                             std::popcount(tile) < static_cast<int>(size);
             x = layout.at[x])
            tile |= bit(x);
    std::array<unsigned, 64> qubits;
    unsigned count = 0;
    for (std::uint64_t m = layout.qubits_at(tile); m != 0; m &= m - 1) qubits[count++] = static_cast<unsigned>(std::countr_zero(m));
    std::array<std::uint8_t, 64> target = layout.pos;
    std::uint64_t allowed = tile;
    place(std::span(qubits.data(), count), allowed, false, layout, target);
    pass.tile = tile;
    pass.gates.clear();
    pass.conditions.clear();
    move_to(pass, layout, target);
    return true;
}

// Owning storage for 2^qubits amplitudes in lanes, aligned for the widest vector loads.
struct AlignedFree {
    void operator()(void* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
};
template <unsigned W>
using LaneBuffer = std::unique_ptr<engine::LaneAmplitude<W>[], AlignedFree>;
template <unsigned W>
LaneBuffer<W> lane_buffer(unsigned qubits) {
    const std::size_t bytes = (std::size_t{1} << qubits) * sizeof(Amplitude);
    return LaneBuffer<W>(static_cast<engine::LaneAmplitude<W>*>(::operator new[](bytes, std::align_val_t{64})));
}

// The replay in tiles with lanes of width W. Precondition: n_qubits >= kRunQubits.
template <unsigned W, class Op>
class LaneReplay {
public:
    // `threads` workers, each with a buffer (which the caller has checked to fit).
    LaneReplay(engine::StateVector& sv, unsigned threads)
        : sv_(sv), size_(static_cast<unsigned>(std::min<std::uint64_t>(sv.n_qubits(), kTileQubits))),
          threads_(threads), layout_(static_cast<unsigned>(sv.n_qubits())) {
        for (unsigned w = 0; w < threads; ++w) buffers_.push_back(lane_buffer<W>(size_));
    }

    engine::Status apply(const std::vector<Op>& gates, engine::Poll poll) {
        engine::Status st = apply_groups(gates, poll);
        // Every way out leaves the qubits at their own positions.
        if (engine::Status moved = restore(); !moved) return moved;
        return st;
    }

private:
    // Passes that only move amplitudes, until every qubit is at its own position.
    engine::Status restore() {
        while (plan_restore(layout_, size_, pass_))
            if (engine::Status moved = run(); !moved) return moved;
        return engine::Status::ok();
    }

    engine::Status apply_groups(const std::vector<Op>& gates, engine::Poll poll) {
        const std::uint64_t n = sv_.n_qubits();
        for (std::size_t begin = 0; begin < gates.size();) {
            if (poll()) return engine::interrupted();
            const std::size_t end = plan_group(gates, begin, layout_, size_, pass_);
            if (end == begin && !fails_check(gates[begin], n)) {
                // An operation that no tile runs (a 4x4 unitary, or more qubits than a tile
                // holds) runs on the whole state as it lies: its qubits at their present positions.
                if (engine::Status st = apply_direct(sv_, to_tile(gates[begin], layout_, sv_.length() - 1)); !st)
                    return st;
                ++begin;
                continue;
            }
            if (end == begin) {
                // The gate at `begin` fails its check: the engine operation reports the error and
                // leaves the state as it is. (Should the two ever disagree, the gate is simply
                // applied.) The engine sees the state in its own layout.
                if (engine::Status moved = restore(); !moved) return moved;
                if (engine::Status st = apply_direct(sv_, gates[begin]); !st) return st;
                ++begin;
                continue;
            }
            if (engine::Status st = run(); !st) return st;
            begin = end;
        }
        return engine::Status::ok();
    }

    // Runs pass_ over every tile, and takes its layout. The tiles are independent: with several
    // workers, worker w takes the w-th contiguous range of tiles (in the order of their bases) with
    // a buffer of its own, which changes only when each tile is visited.
    engine::Status run() {
        prepared_.clear();
        engine::LaneTile<W> shape(std::popcount(pass_.tile));
        for (std::size_t i = 0; i < pass_.gates.size(); ++i) {
            Prepared& p = prepared_.emplace_back();
            p.when = pass_.conditions[i];
            shape.prepare_into(&p.gate);
            engine::Status st = prepare(shape, pass_.gates[i]);
            if (!st) return engine::Error{engine::ErrorKind::kPanic, "a gate failed inside a tile: " + st.error().message};
            if (!shape.prepared()) prepared_.pop_back();
        }
        const std::uint64_t outside = (sv_.length() - 1) & ~pass_.tile;
        const std::uint64_t tiles = std::uint64_t{1} << std::popcount(outside);
        const unsigned threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_, tiles));
        const bool ok = engine::workers::parallel(threads, [&](unsigned w, unsigned t) {
            const std::uint64_t first = engine::workers::slice_begin(tiles, w, t);
            const std::uint64_t end = engine::workers::slice_begin(tiles, w + 1, t);
            run_tiles(buffers_[w].get(), engine::deposit_bits(first, outside), end - first, outside);
        });
        if (!ok) return engine::Error{engine::ErrorKind::kPanic, "a worker failed inside a tile"};
        layout_ = pass_.after;
        return engine::Status::ok();
    }

    // `count` tiles from the one at `base` on, in the order of their bases, through `buffer`.
    void run_tiles(engine::LaneAmplitude<W>* buffer, std::uint64_t base, std::uint64_t count,
                   std::uint64_t outside) const {
        Amplitude* amps = sv_.data();
        constexpr std::uint64_t run = bit(kRunQubits);
        const std::size_t runs = pass_.from.size();
        for (std::uint64_t i = 0; i < count; ++i, base = next_submask(base, outside)) {
            for (std::size_t k = 0; k < runs; ++k) engine::load_lanes<W>(buffer + k * (run / W), amps + (base | pass_.from[k]), run);
            for (const Prepared& p : prepared_)
                if ((base & p.when.mask) == p.when.value) p.gate.run(buffer);
            for (std::size_t k = 0; k < runs; ++k) engine::store_lanes<W>(amps + (base | pass_.to[k]), buffer + k * (run / W), run);
        }
    }

    engine::StateVector& sv_;
    unsigned size_;
    unsigned threads_;
    std::vector<LaneBuffer<W>> buffers_;  // one per worker
    Layout layout_;
    Pass<Op> pass_;
    // A gate of the pass prepared for the tile, and the tiles it runs in.
    struct Prepared {
        engine::LaneGate<W> gate;
        Condition when;
    };
    std::vector<Prepared> prepared_;
};

template <class Op>
engine::Status replay(const std::vector<Op>& gates, engine::StateVector& sv, engine::Poll poll) {
    if (gates.empty()) return engine::Status::ok();
    // Workers pay from about kThreadAmplitudes amplitudes each: a pass there takes a few hundred
    // microseconds or more, against tens of microseconds to wake and wait for the workers
    // (benchmarks/bench_threads.py).
    engine::Expected<unsigned> threads = engine::workers::threads_for(sv.length(), kThreadAmplitudes);
    if (!threads) return threads.error();
    // The first write to a fresh large state backs all of its pages (seconds at 30 qubits); here it
    // can be interrupted, inside the first group it could not.
    if (engine::Status ready = sv.prepare_write(poll); !ready) return ready;
    if (sv.n_qubits() < kRunQubits) {
        // A handful of amplitudes: gate by gate, in place.
        for (const Op& g : gates) {
            if (poll()) return engine::interrupted();
            engine::Status st = apply_direct(sv, g);
            if (!st) return st;
        }
        return engine::Status::ok();
    }
    const std::uint64_t buffers = std::uint64_t{*threads} << std::min<std::uint64_t>(sv.n_qubits(), kTileQubits);
    if (engine::Status fits = engine::memory::check_available(buffers * sizeof(Amplitude)); !fits) return fits;
    switch (engine::lane_width()) {
#if defined(__x86_64__)  // the wider lanes exist only there (vector_avx2.cpp, vector_avx512.cpp)
        case engine::kAvx512Lanes: return LaneReplay<engine::kAvx512Lanes, Op>(sv, *threads).apply(gates, poll);
        case engine::kAvx2Lanes: return LaneReplay<engine::kAvx2Lanes, Op>(sv, *threads).apply(gates, poll);
#endif
        default: return LaneReplay<engine::kBaselineLanes, Op>(sv, *threads).apply(gates, poll);
    }
}

}  // namespace

engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll) {
    return replay(gates, sv, poll);
}

engine::Status apply_operation_list(const std::vector<Operation>& ops, engine::StateVector& sv, engine::Poll poll) {
    return replay(ops, sv, poll);
}

}  // namespace circuit
