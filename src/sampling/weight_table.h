// The pieces of sample_counts: the table of cumulative weights, the searches that turn a uniform
// draw into a basis index, and the ways of counting outcomes. Internal to src/sampling and its
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/types.h"
#include "sampling/sampling.h"

namespace sampling {

/// One rounding per product and one for the sum (the build turns off contraction into FMA).
inline double weight(const engine::Amplitude& a) { return a.re * a.re + a.im * a.im; }

/// Cumulative weights |amplitude|^2 of one state and the range that uniform draws are scaled to.
/// The full table stores every cumulative entry. The compact one stores the last entry of each
/// block of 2^block_bits entries and recomputes the others from the amplitudes when searched.
struct WeightTable {
    /// Full table: cumulative[i] = w[0] + ... + w[i] for i = 0 .. size - 1, summed left to right.
    std::unique_ptr<double[]> cumulative;
    std::uint64_t size = 0;  // length - 1: the entries of the full table, stored or not
    double total = 0.0;      // w[0] + ... + w[length - 1], finite or not, but > 0
    double low = 0.0;
    double scale = 0.0;  // the largest double with scale * (1 - 2^-52) < total

    /// Compact table (block_bits > 0): block j holds entries j * 2^block_bits onwards, the last
    /// block fewer, and block_ends[j] is the last of them. `state` must outlive the table.
    std::unique_ptr<double[]> block_ends;
    std::uint64_t blocks = 0;
    unsigned block_bits = 0;
    const engine::Amplitude* state = nullptr;
};

/// Builds the table from `length` >= 2 amplitudes: the full one when block_bits is 0, otherwise
/// the compact one with blocks of 2^block_bits entries (block_bits < 64). ValueError for the
/// first weight that is NaN (in index order), or when every weight is zero; MemoryError when the
/// table would not fit; interrupted() when `poll` asks to stop. Both forms agree on every entry,
/// on total and on scale.
/// Up to `threads` workers compute the weights of the full table; the sums stay in index order.
engine::Expected<WeightTable> build_weight_table(const engine::Amplitude* state, std::uint64_t length,
                                                 unsigned block_bits = 0, engine::Poll poll = {},
                                                 unsigned threads = 1);

/// The basis index that the uniform value v selects: the number of cumulative entries <= v.
inline std::uint64_t find_outcome(const WeightTable& table, double v);

/// The value in the table's range that a unit draw u maps to.
inline double scaled_draw(const WeightTable& table, double u) { return u * table.scale + table.low; }

/// Bounds that narrow the search for the draws of one bucket. Bucket j holds the unit draws
/// whose fraction (a 52-bit integer m with u = m * 2^-52) has j as its top `bits` bits; every
/// such draw selects an index k with lo[j] <= k <= lo[j + 1].
struct BucketGuide {
    std::unique_ptr<std::uint32_t[]> lo;  // 2^bits + 1 entries
    unsigned bits = 0;
    double buckets = 0.0;  // 2^bits
};

/// The guide with 2^bits buckets (bits <= 52), for a table of fewer than 2^32 entries; one pass
/// over the table, shared out among up to `threads` workers.
BucketGuide build_guide(const WeightTable& table, unsigned bits, unsigned threads = 1);

/// How sample_counts locates a draw: bisection over the whole full table, or within the bounds
/// of its bucket; or, in a compact table, bisection over the block ends and then the running
/// sum inside the block. All select the same index.
enum class SearchMode { kBisection, kGuided, kCompact };

/// How sample_counts tallies outcomes: one counter per basis index, or a hash table of the
/// indices drawn. Both give the same counts.
enum class CountingMode { kDense, kHashed };

struct SamplingPlan {
    SearchMode search;
    CountingMode counting;
    unsigned guide_bits;  // for kGuided
    unsigned block_bits;  // for kCompact: the table's blocks hold 2^block_bits entries
};

/// The fastest plan for `shots` draws over `length` indices.
SamplingPlan plan_sampling(std::uint64_t length, std::uint64_t shots);

/// Draws `shots` outcomes from `rng` (one draw_unit each) and returns the count of every index
/// drawn at least once, in increasing index order. The table is compact, with plan.block_bits,
/// exactly when the plan's search is kCompact. MemoryError when the guide or the counts would
/// not fit; interrupted() when `poll` asks to stop (asked every few thousand shots). Up to
/// `threads` workers share the shots out, with the same counts.
engine::Expected<std::vector<OutcomeCount>> draw_counts(const WeightTable& table, SampleGenerator& rng,
                                                        std::uint64_t shots, const SamplingPlan& plan,
                                                        engine::Poll poll = {}, unsigned threads = 1);

/// Draws `shots` outcomes from `rng` as draw_counts does, and writes each shot's basis index to
/// out[shot] instead of counting. MemoryError when the guide would not fit; interrupted() when
/// `poll` asks to stop (out then partly written, `rng` unchanged).
engine::Status draw_outcomes(const WeightTable& table, SampleGenerator& rng, std::uint64_t shots,
                             const SamplingPlan& plan, std::uint64_t* out, engine::Poll poll = {},
                             unsigned threads = 1);

inline std::uint64_t find_outcome(const WeightTable& table, double v) {
    const double* c = table.cumulative.get();
    return static_cast<std::uint64_t>(std::upper_bound(c, c + table.size, v) - c);
}

/// The same index as find_outcome(table, scaled_draw(table, u)).
inline std::uint64_t find_outcome_guided(const WeightTable& table, const BucketGuide& guide, double u) {
    // u * 2^bits is exact, and its integer part is the top `bits` bits of the fraction.
    const auto j = static_cast<std::uint64_t>(u * guide.buckets);
    const double v = scaled_draw(table, u);
    const double* c = table.cumulative.get();
    return static_cast<std::uint64_t>(std::upper_bound(c + guide.lo[j], c + guide.lo[j + 1], v) - c);
}

/// The same index as find_outcome on the full table, for a compact table.
inline std::uint64_t find_outcome_compact(const WeightTable& table, double v) {
    const double* ends = table.block_ends.get();
    // Entries never decrease, so every block before the first one ending above v lies wholly
    // at or below v; when none ends above v, all entries are <= v.
    const auto j = static_cast<std::uint64_t>(std::upper_bound(ends, ends + table.blocks, v) - ends);
    if (j == table.blocks) return table.size;
    // Redo the build's running sum from the end of the previous block (0 + w[0] = w[0] for the
    // first), with the same operations, so each sum equals the full table's entry bit for bit.
    // The first entry above v is at the latest the block's end.
    std::uint64_t i = j << table.block_bits;
    double sum = j == 0 ? 0.0 : ends[j - 1];
    for (;; ++i) {
        sum += weight(table.state[i]);
        if (sum > v) return i;
    }
}

}  // namespace sampling
