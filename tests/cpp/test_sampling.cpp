// Measurement counts: the seeded streams of the one-qubit examples, the full and compact weight
// tables and their searches, errors and what they leave in the generator, and the two counting
// modes.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sampling/sampling.h"
#include "sampling/weight_table.h"
#include "check.h"


using engine::Amplitude;
using sampling::OutcomeCount;
using sampling::SampleGenerator;

namespace {

using Counts = std::vector<OutcomeCount>;

bool same_counts(const Counts& a, const Counts& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].count != b[i].count) return false;
    return true;
}

std::uint64_t count_of(const Counts& counts, std::uint64_t index) {
    for (const OutcomeCount& c : counts)
        if (c.index == index) return c.count;
    return 0;
}

// True when `g` is at draw `position` (counted from 0) of the stream seeded by `seed`.
bool at_draw(SampleGenerator g, std::uint64_t seed, int position) {
    SampleGenerator reference = SampleGenerator::seeded(seed);
    for (int i = 0; i < position; ++i) reference.draw64();
    for (int i = 0; i < 40; ++i)  // across a refill
        if (g.draw64() != reference.draw64()) return false;
    return true;
}

// A state of `n` qubits with amplitudes drawn from a seeded stream; `zero_every` > 0 zeroes
// every index divisible by it.
std::vector<Amplitude> random_state(unsigned n, std::uint64_t seed, std::uint64_t zero_every) {
    SampleGenerator g = SampleGenerator::seeded(seed);
    std::vector<Amplitude> state(std::size_t{1} << n);
    for (std::size_t i = 0; i < state.size(); ++i) {
        state[i] = {g.draw_unit() - 0.5, g.draw_unit() - 0.5};
        if (zero_every != 0 && i % zero_every == 0) state[i] = {0.0, -0.0};
    }
    return state;
}

// Weights w[i] as amplitudes (sqrt(w), 0); exact for the powers of 4 and 0 used here.
std::vector<Amplitude> from_weights(const std::vector<double>& w) {
    std::vector<Amplitude> state;
    for (double x : w) state.push_back({std::sqrt(x), 0.0});
    return state;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The table for `plan`: compact exactly when its search is.
engine::Expected<sampling::WeightTable> table_for(const std::vector<Amplitude>& state,
                                                  const sampling::SamplingPlan& plan) {
    const bool compact = plan.search == sampling::SearchMode::kCompact;
    return sampling::build_weight_table(state.data(), state.size(), compact ? plan.block_bits : 0);
}

}  // namespace

int main() {
    const double k = 1.0 / std::sqrt(2.0);
    const Amplitude plus[2] = {{k, 0.0}, {k, 0.0}};

    // One qubit in equal superposition. With a seed the generator is replaced and every shot
    // takes one draw: 1 1 1 0 0 0 1 1 0 0 1 1. Without one, a first draw is discarded and the
    // shots continue the stream: 1 1 0 0 0 1 1 0 0 1 1 0.
    {
        SampleGenerator rng = SampleGenerator::seeded(5);
        auto counts = sampling::sample_counts(plus, 2, rng, 12, 42);
        CHECK(counts.has_value());
        CHECK(same_counts(*counts, {{0, 5}, {1, 7}}));
        CHECK(at_draw(rng, 42, 12));
        auto again = sampling::sample_counts(plus, 2, rng, 12, 42);
        CHECK(again.has_value() && same_counts(*again, *counts));
    }
    {
        SampleGenerator rng = SampleGenerator::seeded(42);
        auto counts = sampling::sample_counts(plus, 2, rng, 12, std::nullopt);
        CHECK(counts.has_value());
        CHECK(same_counts(*counts, {{0, 6}, {1, 6}}));
        CHECK(at_draw(rng, 42, 13));
    }
    {
        auto table = sampling::build_weight_table(plus, 2);
        CHECK(table.has_value());
        const std::uint64_t seeded_shots[12] = {1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1};
        SampleGenerator rng = SampleGenerator::seeded(42);
        for (std::uint64_t expected : seeded_shots) {
            Counts one = sampling::draw_counts(*table, rng, 1, sampling::plan_sampling(2, 1)).value();
            CHECK(one.size() == 1 && one[0].index == expected && one[0].count == 1);
        }
    }

    // The search: weights (0.25, 0.25, 0.5, 0). A value equal to an entry selects the next
    // index, and the trailing zero weight is never reached.
    {
        const Amplitude state[4] = {{0.5, 0.0}, {0.0, -0.5}, {0.5, 0.5}, {0.0, 0.0}};
        auto table = sampling::build_weight_table(state, 4);
        CHECK(table.has_value());
        CHECK(table->size == 3);
        CHECK(table->cumulative[0] == 0.25 && table->cumulative[1] == 0.5 && table->cumulative[2] == 1.0);
        CHECK(table->total == 1.0 && table->scale == 1.0 && table->low == 0.0);
        const struct {
            double u;
            std::uint64_t index;
        } rows[] = {{0.0, 0}, {0.25, 1}, {0.49, 1}, {0.5, 2}, {1.0 - 0x1p-52, 2}};
        for (const auto& row : rows) CHECK(sampling::find_outcome(*table, row.u * table->scale) == row.index);
    }

    // Errors: the first invalid weight in index order fails, even before an all-zero state is
    // noticed and even with no shots; the generator stays replaced or advanced.
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const Amplitude nan_first[2] = {{nan, 0.0}, {1.0, 0.0}};
        const Amplitude nan_last[4] = {{0.5, 0.0}, {0.5, 0.0}, {0.5, 0.0}, {0.0, nan}};
        const Amplitude zero_then_nan[2] = {{0.0, 0.0}, {nan, nan}};
        const Amplitude all_zero[4] = {{0.0, 0.0}, {-0.0, 0.0}, {0.0, -0.0}, {0.0, 0.0}};
        const struct {
            const Amplitude* state;
            std::uint64_t length;
            const char* message;
        } rows[] = {{nan_first, 2, engine::msg::kWeightInvalid},
                    {nan_last, 4, engine::msg::kWeightInvalid},
                    {zero_then_nan, 2, engine::msg::kWeightInvalid},
                    {all_zero, 4, engine::msg::kAllWeightsZero}};
        for (const auto& row : rows) {
            for (std::uint64_t shots : {std::uint64_t{0}, std::uint64_t{10}}) {
                SampleGenerator rng = SampleGenerator::seeded(1);
                auto seeded = sampling::sample_counts(row.state, row.length, rng, shots, 9);
                CHECK(!seeded.has_value());
                CHECK(seeded.error().kind == engine::ErrorKind::kValueError);
                CHECK(seeded.error().message == row.message);
                CHECK(at_draw(rng, 9, 0));
                auto unseeded = sampling::sample_counts(row.state, row.length, rng, shots, std::nullopt);
                CHECK(!unseeded.has_value() && unseeded.error().message == row.message);
                CHECK(at_draw(rng, 9, 1));
            }
            auto compact = sampling::build_weight_table(row.state, row.length, 1);
            CHECK(!compact.has_value() && compact.error().message == row.message);
        }
    }

    // No shots: nothing counted, but the stream still moves.
    {
        SampleGenerator rng = SampleGenerator::seeded(3);
        auto seeded = sampling::sample_counts(plus, 2, rng, 0, 8);
        CHECK(seeded.has_value() && seeded->empty());
        CHECK(at_draw(rng, 8, 0));
        auto unseeded = sampling::sample_counts(plus, 2, rng, 0, std::nullopt);
        CHECK(unseeded.has_value() && unseeded->empty());
        CHECK(at_draw(rng, 8, 1));
    }

    // A basis state takes every shot.
    {
        const Amplitude basis[4] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, -1.0}, {0.0, 0.0}};
        SampleGenerator rng = SampleGenerator::seeded(0);
        auto counts = sampling::sample_counts(basis, 4, rng, 10, std::nullopt);
        CHECK(counts.has_value() && same_counts(*counts, {{2, 10}}));
    }

    // Weights (1, 0, 2, 1) sum to 4, not 1: draws are scaled to the total, so the frequencies
    // are close to 1/4, 0, 1/2, 1/4.
    {
        const Amplitude state[4] = {{1.0, 0.0}, {0.0, 0.0}, {1.0, -1.0}, {0.0, 1.0}};
        SampleGenerator rng = SampleGenerator::seeded(11);
        auto counts = sampling::sample_counts(state, 4, rng, 40000, std::nullopt);
        CHECK(counts.has_value() && counts->size() == 3);
        CHECK(count_of(*counts, 1) == 0);
        CHECK(std::abs(static_cast<double>(count_of(*counts, 0)) - 10000) < 500);
        CHECK(std::abs(static_cast<double>(count_of(*counts, 2)) - 20000) < 500);
        CHECK(std::abs(static_cast<double>(count_of(*counts, 3)) - 10000) < 500);
    }

    // A subnormal total: with weights (d, d, 0, 0), d = 2^-1074, scaling by the total itself
    // would round large draws up to the total and select index 3. The scale steps down to d.
    {
        const double a = 0x1p-537;  // a * a is the smallest subnormal
        const Amplitude tiny[4] = {{a, 0.0}, {0.0, a}, {0.0, 0.0}, {0.0, 0.0}};
        auto table = sampling::build_weight_table(tiny, 4);
        CHECK(table.has_value());
        CHECK(table->total == 0x1p-1073 && table->scale == 0x1p-1074);
        SampleGenerator rng = SampleGenerator::seeded(2);
        auto counts = sampling::sample_counts(tiny, 4, rng, 1000, std::nullopt);
        CHECK(counts.has_value() && counts->size() == 2);
        CHECK(counts->at(0).index == 0 && counts->at(1).index == 1);
        CHECK(counts->at(0).count + counts->at(1).count == 1000);
    }

    // The bucket guide narrows the bisection without changing its answer, at the first and last
    // draw of every bucket and in between, whatever the number of buckets.
    {
        const double a = 0x1p-537;
        const Amplitude tiny[4] = {{a, 0.0}, {0.0, a}, {0.0, 0.0}, {0.0, 0.0}};
        const Amplitude quarters[4] = {{0.5, 0.0}, {0.0, -0.5}, {0.5, 0.5}, {0.0, 0.0}};
        const std::vector<Amplitude> dense = random_state(10, 1, 0);
        const std::vector<Amplitude> sparse = random_state(10, 2, 3);
        const std::vector<Amplitude> skewed = [] {  // one weight holds almost everything
            std::vector<Amplitude> s = random_state(10, 3, 7);
            for (Amplitude& x : s) x.re *= 1e-9, x.im *= 1e-9;
            s[600] = {1.0, 0.0};
            return s;
        }();
        const struct {
            const char* name;
            const Amplitude* state;
            std::uint64_t length;
        } states[] = {{"tiny", tiny, 4},
                      {"quarters", quarters, 4},
                      {"dense", dense.data(), dense.size()},
                      {"sparse", sparse.data(), sparse.size()},
                      {"skewed", skewed.data(), skewed.size()}};
        SampleGenerator g = SampleGenerator::seeded(4);
        for (const auto& st : states) {
            auto table = sampling::build_weight_table(st.state, st.length);
            CHECK(table.has_value());
            for (unsigned bits : {1u, 2u, 5u, 10u, 13u}) {
                const sampling::BucketGuide guide = sampling::build_guide(*table, bits);
                for (std::uint64_t j = 0; j < (std::uint64_t{1} << bits); ++j) {
                    const double first = static_cast<double>(j) * 0x1p-52 * static_cast<double>(1ull << (52 - bits));
                    const double last = first + (0x1p-52 * static_cast<double>(1ull << (52 - bits)) - 0x1p-52);
                    const double inside = first + (last - first) * g.draw_unit();
                    for (double u : {first, last, inside}) {
                        if (sampling::find_outcome_guided(*table, guide, u) !=
                            sampling::find_outcome(*table, sampling::scaled_draw(*table, u))) {
                            std::fprintf(stderr, "guide on %s, %u bits: u = %a\n", st.name, bits, u);
                            return 1;
                        }
                    }
                }
            }
        }
    }

    // The compact table selects the same index as the full one for every value: at, just below
    // and just above each entry (ties select the next index), at 0 and at the largest draw, and
    // for random draws. The states have runs of zero weights inside blocks, across block edges,
    // over whole blocks, at the start and at the end; plateaus of nonzero weights too small to
    // change a sum of 1; a subnormal total. Blocks range from 2 entries to more than the table.
    {
        std::vector<double> zero_runs(64);
        for (std::size_t i = 0; i < zero_runs.size(); ++i) {
            const bool zero = i == 0 || (i >= 6 && i < 10) || (i >= 16 && i < 32) || i >= 60;
            zero_runs[i] = zero ? 0.0 : (i % 3 == 0 ? 0.25 : 0.0625);
        }
        std::vector<double> absorbed(64, 0x1p-1074);  // 1 + 2^-1074 rounds to 1
        absorbed[3] = 1.0;
        for (std::size_t i = 40; i < 50; ++i) absorbed[i] = 0.0;
        std::vector<double> subnormal(64, 0.0);
        for (std::size_t i = 1; i < 64; i += 3) subnormal[i] = (i % 2 ? 0x1p-1074 : 0x1p-1072);
        const struct {
            const char* name;
            std::vector<Amplitude> state;
        } states[] = {{"zero runs", from_weights(zero_runs)},
                      {"absorbed", from_weights(absorbed)},
                      {"subnormal", from_weights(subnormal)},
                      {"quarters", from_weights({0.25, 0.25, 0.5, 0.0})},
                      {"two", from_weights({0.0, 1.0})},
                      {"random", random_state(10, 5, 5)}};
        SampleGenerator g = SampleGenerator::seeded(6);
        for (const auto& st : states) {
            auto full = sampling::build_weight_table(st.state.data(), st.state.size());
            CHECK(full.has_value());
            const double* c = full->cumulative.get();
            std::vector<double> values = {0.0, sampling::scaled_draw(*full, 1.0 - 0x1p-52), full->total};
            for (std::uint64_t i = 0; i < full->size; ++i)
                values.insert(values.end(), {c[i], std::nextafter(c[i], 0.0), std::nextafter(c[i], 1.0)});
            for (int d = 0; d < 2000; ++d) values.push_back(sampling::scaled_draw(*full, g.draw_unit()));
            for (unsigned bits : {1u, 2u, 3u, 4u, 6u, 12u}) {
                auto compact = sampling::build_weight_table(st.state.data(), st.state.size(), bits);
                CHECK(compact.has_value());
                CHECK(same_bits(compact->total, full->total) && same_bits(compact->scale, full->scale));
                CHECK(compact->blocks == (full->size + (1u << bits) - 1) >> bits);
                for (std::uint64_t j = 0; j < compact->blocks; ++j) {
                    const std::uint64_t last = std::min((j + 1) << bits, full->size) - 1;
                    CHECK(same_bits(compact->block_ends[j], c[last]));
                }
                for (double v : values) {
                    if (sampling::find_outcome_compact(*compact, v) != sampling::find_outcome(*full, v)) {
                        std::fprintf(stderr, "compact on %s, %u bits: v = %a\n", st.name, bits, v);
                        return 1;
                    }
                }
            }
        }
    }

    // What the plan must guarantee, whatever its thresholds: preconditions of the guide and
    // the compact table; extra memory (table, guide, dense counts) within twice the state,
    // and small beside a 30-qubit state (16 GiB) so that a machine holding one can sample
    // it; no pass over every index beyond the table for a few shots on a large state; and,
    // on a full table, the guide and dense counts once every index is drawn about once
    // (where bisection would miss the cache at every step and a hash table outgrow the array).
    {
        using sampling::CountingMode;
        using sampling::SearchMode;
        for (unsigned n = 1; n <= 30; ++n) {
            const std::uint64_t length = std::uint64_t{1} << n, state_bytes = 16 * length;
            for (std::uint64_t shots : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, length / 1024,
                                        length / 4, length, 16 * length, ~std::uint64_t{0}}) {
                const sampling::SamplingPlan plan = sampling::plan_sampling(length, shots);
                const bool compact = plan.search == SearchMode::kCompact;
                const bool guided = plan.search == SearchMode::kGuided;
                const bool dense = plan.counting == CountingMode::kDense;
                if (guided)
                    CHECK(plan.guide_bits >= 1 && plan.guide_bits <= 52 && length - 1 < (std::uint64_t{1} << 32));
                if (compact) CHECK(plan.block_bits >= 1 && plan.block_bits < 64);
                const std::uint64_t entries = compact ? ((length - 2) >> plan.block_bits) + 1 : length - 1;
                const std::uint64_t guide_bytes = guided ? 4 * ((std::uint64_t{1} << plan.guide_bits) + 1) : 0;
                const std::uint64_t extra = 8 * entries + guide_bytes + (dense ? 8 * length : 0);
                CHECK(extra <= 2 * state_bytes);
                if (n == 30) CHECK(extra <= state_bytes / 16);
                if (n >= 20 && shots <= length / 1024) CHECK(!dense && !guided);
                if (!compact && shots >= length) CHECK(dense && guided);
            }
        }
    }

    // Every plan gives the same counts; they sum to the shots, come in index order, and never
    // include an index of weight zero.
    {
        using sampling::CountingMode;
        using sampling::SearchMode;
        const sampling::SamplingPlan plans[] = {{SearchMode::kBisection, CountingMode::kDense, 0, 0},
                                                {SearchMode::kBisection, CountingMode::kHashed, 0, 0},
                                                {SearchMode::kGuided, CountingMode::kDense, 12, 0},
                                                {SearchMode::kGuided, CountingMode::kHashed, 7, 0},
                                                {SearchMode::kCompact, CountingMode::kHashed, 0, 1},
                                                {SearchMode::kCompact, CountingMode::kDense, 0, 9},
                                                {SearchMode::kCompact, CountingMode::kHashed, 0, 20}};
        for (std::uint64_t shots : {std::uint64_t{1}, std::uint64_t{300}, std::uint64_t{20000}}) {
            const std::vector<Amplitude> state = random_state(13, shots, 3);
            auto first_table = table_for(state, plans[0]);
            CHECK(first_table.has_value());
            SampleGenerator first_rng = SampleGenerator::seeded(shots);
            const Counts first = sampling::draw_counts(*first_table, first_rng, shots, plans[0]).value();
            for (const sampling::SamplingPlan& plan : plans) {
                auto table = table_for(state, plan);
                CHECK(table.has_value());
                SampleGenerator rng = SampleGenerator::seeded(shots);
                CHECK(same_counts(sampling::draw_counts(*table, rng, shots, plan).value(), first));
                CHECK(at_draw(rng, shots, static_cast<int>(shots)));
            }
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < first.size(); ++i) {
                CHECK(first[i].index % 3 != 0 && first[i].count > 0);
                CHECK(i == 0 || first[i - 1].index < first[i].index);
                sum += first[i].count;
            }
            CHECK(sum == shots);
        }
    }

    // Keys: n characters, qubit 0 rightmost.
    {
        const struct {
            std::uint64_t index;
            unsigned n;
            const char* key;
        } rows[] = {{0, 3, "000"}, {1, 3, "001"}, {4, 3, "100"}, {1, 1, "1"}, {6, 4, "0110"},
                    {(std::uint64_t{1} << 29) | 1, 30, "100000000000000000000000000001"}};
        for (const auto& row : rows) {
            std::string key(row.n, '?');
            sampling::format_key(row.index, row.n, key.data());
            CHECK(key == row.key);
        }
    }
    return 0;
}
