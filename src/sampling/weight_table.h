// The pieces of sample_counts: the table of cumulative weights, the search that turns a uniform
// value into a basis index, and the two ways of counting outcomes. Internal to src/sampling and
// its tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/types.h"
#include "sampling/sampling.h"

namespace sampling {

/// Cumulative weights |amplitude|^2 of one state and the range that uniform draws are scaled to.
struct WeightTable {
    /// cumulative[i] = w[0] + ... + w[i] for i = 0 .. size - 1, summed left to right.
    std::unique_ptr<double[]> cumulative;
    std::uint64_t size = 0;  // length - 1
    double total = 0.0;      // w[0] + ... + w[length - 1], finite or not, but > 0
    double low = 0.0;
    double scale = 0.0;  // the largest double with scale * (1 - 2^-52) < total
};

/// Builds the table from `length` >= 1 amplitudes. ValueError for the first weight that is NaN
/// (in index order), or when every weight is zero.
engine::Expected<WeightTable> build_weight_table(const engine::Amplitude* state, std::uint64_t length);

/// The basis index that the uniform value v selects: the number of cumulative entries <= v.
inline std::uint64_t find_outcome(const WeightTable& table, double v);

/// How sample_counts tallies outcomes: one counter per basis index, or a hash table of the
/// indices drawn.
enum class CountingMode { kDense, kHashed };

/// kDense when the per-index array is no larger than the hash table could grow.
CountingMode choose_counting(std::uint64_t length, std::uint64_t shots);

/// Draws `shots` outcomes from `rng` (one draw_unit each) and returns the count of every index
/// drawn at least once, in increasing index order. Both modes give the same result.
std::vector<OutcomeCount> draw_counts(const WeightTable& table, SampleGenerator& rng, std::uint64_t shots,
                                      CountingMode mode);

inline std::uint64_t find_outcome(const WeightTable& table, double v) {
    const double* c = table.cumulative.get();
    return static_cast<std::uint64_t>(std::upper_bound(c, c + table.size, v) - c);
}

}  // namespace sampling
