// Replay of a gate list in cache-sized tiles.
//
// Applied one by one, every gate on a large state costs a full pass over memory. The replay
// instead groups consecutive gates whose qubits fit in a set of kTileQubits qubits and applies
// each group tile by tile: a tile is the 2^kTileQubits amplitudes that share the values of every
// qubit outside the set. It is copied into a small buffer, every gate of the group runs on the
// buffer through the same engine operation as a direct call (its qubits renumbered to their
// places in the buffer), and it is copied back. A group then costs about one pass over memory.
//
// The result is the same bit for bit as gate by gate: every gate combines the same amplitudes
// with the same functor, in the same order of gates, and amplitudes of different tiles never
// meet within a group. Only the order in which independent pairs are visited changes.
#include <algorithm>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "circuit/circuit.h"
#include "engine/lane_tile.h"

namespace circuit {
namespace {

using engine::Amplitude;

// Tiles of 2^14 amplitudes (256 KiB) stay in the core's 2 MiB second-level cache with room to
// spare, while 14 qubits hold typical groups of 6 to 10 gates of one to three qubits.
// TODO(measure): chosen by benchmarks/bench_run.py; see the comment at kTileQubits' use.
static const unsigned kTileQubits = getenv("SV_TILE") ? atoi(getenv("SV_TILE")) : 14;  // EXPERIMENT

// The lowest kRunQubits qubits are always in the tile, so that a tile is copied in runs of at
// least 2^kRunQubits contiguous amplitudes (512 bytes), which the memory system streams well.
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

// One group's gates, prepared for its tile, and the tile's geometry.
struct TiledGroup {
    std::vector<engine::LaneGate> gates;
    std::uint64_t tile;     // the qubits inside a tile
    unsigned run_qubits;    // the lowest qubits, all in the tile: each copy moves 2^run_qubits amplitudes
};

// Applies the group to every tile of `sv`, through `tile`. The tiles are independent: several
// workers could take them in any split, each with its own tile buffer.
void apply_tiled(const TiledGroup& group, engine::StateVector& sv, engine::LaneAmplitude* tile) {
    const std::uint64_t all = sv.length() - 1;
    const std::uint64_t outside = all & ~group.tile;
    const std::uint64_t run = std::uint64_t{1} << group.run_qubits;
    const std::uint64_t upper = group.tile & ~(run - 1);  // tile qubits above the runs
    const std::uint64_t run_lanes = run / engine::kLanes;
    Amplitude* amps = sv.data();
    std::uint64_t base = 0;
    const std::size_t run_bytes = run * sizeof(Amplitude);
    do {
        // While this tile's runs are copied in, the next tile's runs are requested from memory,
        // so that they arrive while this tile's gates run.
        const std::uint64_t next = next_submask(base, outside);
        engine::LaneAmplitude* to = tile;
        std::uint64_t s = 0;
        do {
            engine::load_lanes(to, amps + (base | s), run);
            if (next != 0) {
                const char* ahead = reinterpret_cast<const char*>(amps + (next | s));
                for (std::size_t b = 0; b < run_bytes; b += 64) __builtin_prefetch(ahead + b, 1, 2);
            }
            to += run_lanes;
            s = next_submask(s, upper);
        } while (s != 0);
        for (const engine::LaneGate& g : group.gates) g.run(tile);
        const engine::LaneAmplitude* from = tile;
        s = 0;
        do {
            engine::store_lanes(amps + (base | s), from, run);
            from += run_lanes;
            s = next_submask(s, upper);
        } while (s != 0);
        base = next;
    } while (base != 0);
}

// Storage for one tile, aligned for the widest vector loads.
struct AlignedFree {
    void operator()(engine::LaneAmplitude* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
};
using TileStorage = std::unique_ptr<engine::LaneAmplitude[], AlignedFree>;

}  // namespace

engine::Status apply_gate_list(const std::vector<Gate>& gates, engine::StateVector& sv) {
    const std::uint64_t n = sv.n_qubits();
    if (n < kRunQubits) {
        // A handful of amplitudes: gate by gate, in place.
        for (const Gate& g : gates) {
            engine::Status st = apply_gate(sv, g);
            if (!st) return st;
        }
        return engine::Status::ok();
    }
    const unsigned tile_qubits = static_cast<unsigned>(std::min<std::uint64_t>(n, kTileQubits));
    const std::uint64_t low = (std::uint64_t{1} << kRunQubits) - 1;
    TileStorage storage(static_cast<engine::LaneAmplitude*>(::operator new[](
        sizeof(engine::LaneAmplitude) << (tile_qubits - engine::kLaneBits), std::align_val_t{64})));
    engine::LaneTile shape(tile_qubits);

    TiledGroup group;
    std::size_t next = 0;
    while (next < gates.size()) {
        // The longest run of gates from `next` that pass their checks and whose qubits, with the
        // lowest kRunQubits, fit in a tile.
        std::uint64_t used = low;
        std::size_t end = next;
        while (end < gates.size() && !fails_check(gates[end], n)) {
            const std::uint64_t with = used | named_qubits(gates[end], n);
            if (std::popcount(with) > static_cast<int>(tile_qubits)) break;
            used = with;
            ++end;
        }
        if (end == next) {
            // The gate at `next` fails its check: the engine operation reports the error and
            // leaves the state as it is. (Should the two ever disagree, the gate is simply applied.)
            if (engine::Status st = apply_gate(sv, gates[next]); !st) return st;
            ++next;
            continue;
        }
        // Fill the tile up with the lowest qubits not yet in it: longer contiguous runs.
        for (std::uint64_t q = 0; std::popcount(used) < static_cast<int>(tile_qubits); ++q) used |= std::uint64_t{1} << q;
        group.tile = used;
        group.run_qubits = static_cast<unsigned>(std::countr_one(used));
        group.gates.clear();
        for (std::size_t i = next; i < end; ++i) {
            engine::LaneGate& prepared = group.gates.emplace_back();
            shape.prepare_into(&prepared);
            engine::Status st = apply_gate_to(shape, to_tile(gates[i], used, n));
            if (!st) return engine::Error{engine::ErrorKind::kPanic, "a gate failed inside a tile: " + st.error().message};
            if (!shape.prepared()) group.gates.pop_back();  // selects nothing
        }
        apply_tiled(group, sv, storage.get());
        next = end;
    }
    return engine::Status::ok();
}

}  // namespace circuit
