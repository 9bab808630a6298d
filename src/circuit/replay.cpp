// Replay of a gate list in cache-sized tiles.
//
// Applied one by one, every gate on a large state costs a full pass over memory. The replay
// instead groups consecutive gates whose qubits fit in a small set of qubits and applies each
// group tile by tile: a tile is the amplitudes that share the values of every qubit outside the
// set. A tile is copied into a buffer that stays in the first-level cache, every gate of the group
// runs on the buffer, and the tile is copied back, so a group costs one pass over memory. The
// buffer holds the amplitudes side by side in vector lanes (lane_tile.h), so every gate runs on
// whole vectors, and each gate is prepared once per group, not once per tile.
//
// The result is the same bit for bit as gate by gate: every gate combines the same amplitudes
// with the same functor, in the same order of gates, and amplitudes of different tiles never meet
// within a group. Only the order in which independent pairs are visited changes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "circuit/circuit.h"
#include "engine/lane_tile.h"

namespace circuit {
namespace {

using engine::Amplitude;

// Tiles of 2^11 amplitudes (32 KiB) fill most of a 48 KiB first-level cache, where the gates run
// two to three times as fast as from the second level. Measured with benchmarks/bench_run.py at 20
// and 24 qubits on such a processor (2 MiB second-level cache per core): tiles of 2^12 to 2^16
// amplitudes make fewer groups, but lose more in the gates than they save in passes; a second
// level of tiles (large groups over 2^16 amplitudes, split again into 2^11) lost as much in
// copies between the two caches.
constexpr unsigned kTileQubits = 11;

// The lowest kRunQubits qubits are always in a tile, so that it is copied in runs of at least
// 2^kRunQubits contiguous amplitudes (512 bytes). Longer runs left fewer qubits for the gates of
// a group and measured slower.
constexpr unsigned kRunQubits = 5;

// How many operand slots of a gate hold qubits (the rest hold angles or nothing).
int qubit_slots(GateKind kind) {
    switch (kind) {
        case GateKind::cx: case GateKind::swap: case GateKind::cy: case GateKind::cz: case GateKind::cp: return 2;
        case GateKind::ccx: case GateKind::cswap: return 3;
        default: return 1;
    }
}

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

// The gate renumbered for a tile whose qubits are the bits of `tile` (ascending): a qubit below n
// becomes its rank among them; an operand at or above n stays as it is, which is at or above the
// tile's own count too, so it selects (or fails) in the tile as it does on the state.
Gate to_tile(Gate g, std::uint64_t tile, std::uint64_t n) {
    for (int j = 0; j < qubit_slots(g.kind); ++j) {
        const std::uint64_t q = g.slot[j].qubit;
        if (q < n) g.slot[j].qubit = static_cast<std::uint64_t>(std::popcount(tile & ((std::uint64_t{1} << q) - 1)));
    }
    return g;
}

// The next submask of `mask` above `s` in ascending order; 0 after the last.
constexpr std::uint64_t next_submask(std::uint64_t s, std::uint64_t mask) { return (s - mask) & mask; }

// The end of the longest run of gates from `begin` that pass their checks on n qubits and whose
// qubits fit in `size` qubits together with `always`; `tile` receives those qubits, filled up
// with the lowest others to `size` (longer contiguous runs to copy).
std::size_t group_end(const std::vector<Gate>& gates, std::size_t begin, std::uint64_t n, unsigned size,
                      std::uint64_t always, std::uint64_t& tile) {
    std::uint64_t used = always;
    std::size_t end = begin;
    while (end < gates.size() && !fails_check(gates[end], n)) {
        const std::uint64_t with = used | named_qubits(gates[end], n);
        if (std::popcount(with) > static_cast<int>(size)) break;
        used = with;
        ++end;
    }
    for (std::uint64_t q = 0; std::popcount(used) < static_cast<int>(size); ++q) used |= std::uint64_t{1} << q;
    tile = used;
    return end;
}

// Copies between a buffer of lane amplitudes and the tile of `data` at `base` whose bits are
// `tile` (counted in lane amplitudes): runs of the tile's lowest bits are contiguous.
template <class Copy>
void for_each_run(std::uint64_t tile, std::uint64_t base, const Copy& copy) {
    const unsigned run_bits = static_cast<unsigned>(std::countr_one(tile));
    const std::uint64_t run = std::uint64_t{1} << run_bits;
    const std::uint64_t upper = tile & ~(run - 1);
    std::uint64_t offset = 0, s = 0;
    do {
        copy(base | s, offset, run);
        offset += run;
        s = next_submask(s, upper);
    } while (s != 0);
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

// The gates from `begin` to `end`, renumbered for `tile` and prepared for it; gates that select
// nothing are left out.
template <unsigned W>
engine::Status prepare(const std::vector<Gate>& gates, std::size_t begin, std::size_t end, std::uint64_t tile,
                       std::uint64_t n, std::vector<engine::LaneGate<W>>& prepared) {
    prepared.clear();
    engine::LaneTile<W> shape(std::popcount(tile));
    for (std::size_t i = begin; i < end; ++i) {
        shape.prepare_into(&prepared.emplace_back());
        engine::Status st = apply_gate_to(shape, to_tile(gates[i], tile, n));
        if (!st) return engine::Error{engine::ErrorKind::kPanic, "a gate failed inside a tile: " + st.error().message};
        if (!shape.prepared()) prepared.pop_back();
    }
    return engine::Status::ok();
}

// The replay in tiles with lanes of width W. Precondition: n_qubits >= kRunQubits.
template <unsigned W>
engine::Status apply_in_lanes(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll) {
    const std::uint64_t n = sv.n_qubits();
    const unsigned tile_qubits = static_cast<unsigned>(std::min<std::uint64_t>(n, kTileQubits));
    LaneBuffer<W> buffer = lane_buffer<W>(tile_qubits);
    std::vector<engine::LaneGate<W>> prepared;
    Amplitude* amps = sv.data();
    for (std::size_t begin = 0; begin < gates.size();) {
        if (poll()) return engine::interrupted();
        std::uint64_t tile;
        const std::size_t end = group_end(gates, begin, n, tile_qubits, (std::uint64_t{1} << kRunQubits) - 1, tile);
        if (end == begin) {
            // The gate at `begin` fails its check: the engine operation reports the error and
            // leaves the state as it is. (Should the two ever disagree, the gate is simply applied.)
            if (engine::Status st = apply_gate(sv, gates[begin]); !st) return st;
            ++begin;
            continue;
        }
        if (engine::Status st = prepare(gates, begin, end, tile, n, prepared); !st) return st;
        // The tiles are independent: several workers could take them in any split, each with its
        // own buffer.
        const std::uint64_t outside = (sv.length() - 1) & ~tile;
        std::uint64_t base = 0;
        do {
            for_each_run(tile, base, [&](std::uint64_t at, std::uint64_t offset, std::uint64_t count) {
                engine::load_lanes<W>(buffer.get() + offset / W, amps + at, count);
            });
            for (const engine::LaneGate<W>& g : prepared) g.run(buffer.get());
            for_each_run(tile, base, [&](std::uint64_t at, std::uint64_t offset, std::uint64_t count) {
                engine::store_lanes<W>(amps + at, buffer.get() + offset / W, count);
            });
            base = next_submask(base, outside);
        } while (base != 0);
        begin = end;
    }
    return engine::Status::ok();
}

}  // namespace

engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv, engine::Poll poll) {
    if (gates.empty()) return engine::Status::ok();
    // The first write to a fresh large state backs all of its pages (seconds at 30 qubits); here it
    // can be interrupted, inside the first group it could not.
    if (engine::Status ready = sv.prepare_write(poll); !ready) return ready;
    if (sv.n_qubits() < kRunQubits) {
        // A handful of amplitudes: gate by gate, in place.
        for (const Gate& g : gates) {
            if (poll()) return engine::interrupted();
            engine::Status st = apply_gate(sv, g);
            if (!st) return st;
        }
        return engine::Status::ok();
    }
    switch (engine::lane_width()) {
        case engine::kAvx512Lanes: return apply_in_lanes<engine::kAvx512Lanes>(gates, sv, poll);
        case engine::kAvx2Lanes: return apply_in_lanes<engine::kAvx2Lanes>(gates, sv, poll);
        default: return apply_in_lanes<engine::kBaselineLanes>(gates, sv, poll);
    }
}

}  // namespace circuit
