// Measurement counts: cumulative weights |amplitude|^2, one uniform draw per shot located in
// them by bisection, and the tally of the selected basis indices in native memory.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/memory.h"
#include "engine/workers.h"
#include "sampling/sampling.h"
#include "sampling/weight_table.h"

namespace sampling {
namespace {

// Blocks of the compact table hold 2^9 entries. A shot then sums on average 256 weights (4 KiB
// of amplitudes) from one place of the state, which costs little more than reaching that place
// at all; larger blocks make shots markedly slower, smaller ones barely faster. The block ends
// of 30 qubits take 16 MiB.
constexpr unsigned kCompactBlockBits = 9;

// The largest value draw_unit returns, 1 - 2^-52.
constexpr double kMaxUnit = 0x1.ffffffffffffep-1;

// How often the long loops ask their Poll whether to stop: every 2^20 amplitudes of a pass over
// the state (16 MiB, about a millisecond) and every 2^12 shots (a few milliseconds at most).
// Either is thousands of times the cost of asking.
constexpr std::uint64_t kAmplitudesPerPoll = std::uint64_t{1} << 20;

// Amplitudes a worker of the weights pass takes at least.
constexpr std::uint64_t kThreadAmplitudes = std::uint64_t{1} << 18;
constexpr std::uint64_t kShotsPerPoll = std::uint64_t{1} << 12;

// Buckets of a guide a worker fills at least (a quarter of a millisecond or so).
constexpr std::uint64_t kThreadBuckets = std::uint64_t{1} << 18;

// Counts per basis index in an open-addressing hash table with linear probing, for draws that
// touch few of many indices. The load stays at or below one half.
class HashedCounts {
public:
    // Starts with room for up to `expected_keys` keys, at most 2^11; grows by doubling.
    explicit HashedCounts(std::uint64_t expected_keys) {
        unsigned bits = 4;
        while (bits < 12 && (std::uint64_t{1} << bits) < 2 * expected_keys) ++bits;
        resize(bits);
    }

    // False when the table had to grow and memory did not allow it (status() says why).
    bool add(std::uint64_t index) {
        for (std::uint64_t h = slot_of(index);; h = (h + 1) & mask_) {
            Slot& s = slots_[h];
            if (s.index == index) {
                ++s.count;
                return true;
            }
            if (s.index == kEmpty) {
                s = Slot{index, 1};
                if (2 * ++used_ > slots_.size()) return resize(bits_ + 1);
                return true;
            }
        }
    }

    const engine::Status& status() const { return status_; }

    engine::Expected<std::vector<OutcomeCount>> sorted() const {
        if (engine::Status fits = engine::memory::check_available(used_ * sizeof(OutcomeCount)); !fits)
            return fits.error();
        std::vector<OutcomeCount> out;
        out.reserve(used_);
        for (const Slot& s : slots_)
            if (s.index != kEmpty) out.push_back({s.index, s.count});
        std::sort(out.begin(), out.end(),
                  [](const OutcomeCount& a, const OutcomeCount& b) { return a.index < b.index; });
        return out;
    }

private:
    struct Slot {
        std::uint64_t index;
        std::uint64_t count;
    };
    // No basis index reaches 2^64 - 1, so it marks a free slot.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    // Multiplicative hashing: 0x9E3779B97F4A7C15 is 2^64 divided by the golden ratio (made odd),
    // which spreads runs of neighbouring indices over the whole table; the top bits pick the slot.
    std::uint64_t slot_of(std::uint64_t index) const { return (index * 0x9E3779B97F4A7C15u) >> (64 - bits_); }

    bool resize(unsigned bits) {
        status_ = engine::memory::check_available((std::uint64_t{1} << bits) * sizeof(Slot));
        if (!status_) return false;
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::size_t{1} << bits, Slot{kEmpty, 0}));
        bits_ = bits;
        mask_ = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.index == kEmpty) continue;
            std::uint64_t h = slot_of(s.index);
            while (slots_[h].index != kEmpty) h = (h + 1) & mask_;
            slots_[h] = s;
        }
        return true;
    }

    std::vector<Slot> slots_;
    unsigned bits_ = 0;
    std::uint64_t mask_ = 0;
    std::uint64_t used_ = 0;
    engine::Status status_;
};

// Adds the weights of [start, end) to `total` one by one, handing each cumulative entry to
// store(i - 1, entry) before adding w[i]. Stops early at a weight that is NaN (written as
// !(w >= 0), so that NaN fails). A function of its own, not inlined into the loop that polls and
// builds errors: there the compiler kept the running sum in memory, which made the pass about
// twice as slow. `store` comes by value, so that what it captured stays in registers too.
struct Partial {
    double total;
    bool valid;
};
template <class Store>
[[gnu::noinline]] Partial sum_weights(const engine::Amplitude* state, std::uint64_t start, std::uint64_t end, double total,
                                      Store store) {
    for (std::uint64_t i = start; i < end; ++i) {
        const double w = weight(state[i]);
        if (!(w >= 0)) return {total, false};
        store(i - 1, total);
        total += w;
    }
    return {total, true};
}

// The same running sums over weights already stored in c[start, end), each replaced by its sum.
[[gnu::noinline]] Partial sum_stored_weights(double* c, std::uint64_t start, std::uint64_t end, double total) {
    for (std::uint64_t i = start; i < end; ++i) {
        const double w = c[i];
        if (!(w >= 0)) return {total, false};
        total += w;
        c[i] = total;
    }
    return {total, true};
}

// Checks the weights in index order and forms their running sums left to right, handing each
// cumulative entry to store(i, entry) for i = 0 .. length - 2. Returns the total, a ValueError at
// the first weight that is NaN, or interrupted() when `poll` asks to stop.
template <class Store>
engine::Expected<double> running_sums(const engine::Amplitude* state, std::uint64_t length, const Store& store,
                                      engine::Poll poll) {
    Partial sum{weight(state[0]), true};
    if (!(sum.total >= 0)) return engine::value_error(engine::msg::kWeightInvalid);
    for (std::uint64_t start = 1; start < length; start += kAmplitudesPerPoll) {
        if (poll()) return engine::interrupted();
        sum = sum_weights(state, start, std::min(length, start + kAmplitudesPerPoll), sum.total, store);
        if (!sum.valid) return engine::value_error(engine::msg::kWeightInvalid);
    }
    return sum.total;
}

// Entries of the full table that a thread fills with weights at a time (128 KiB, so that the
// calling thread finds them in cache when it forms their sums right after).
constexpr std::uint64_t kSumChunk = std::uint64_t{1} << 14;

// running_sums into the full table c (length - 1 entries) on several threads. Only the squares are
// shared out: each sum is the previous rounded sum plus one weight, and no other order gives the
// same bits. The table is cut into chunks that every thread claims in order and fills with their
// weights (which also backs the fresh table's pages in parallel, a good part of the cost); the
// calling thread follows right behind, turning each filled chunk into running sums, left to right,
// exactly as running_sums does. When its next chunk is not filled yet it fills the next unclaimed
// one itself, so the sums cost it little more than the weights would.
engine::Expected<double> shared_running_sums(const engine::Amplitude* state, std::uint64_t length, double* c,
                                             engine::Poll poll, unsigned threads) {
    const std::uint64_t size = length - 1;
    const std::uint64_t chunks = (size + kSumChunk - 1) / kSumChunk;
    std::vector<std::atomic<bool>> filled(chunks);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    // Claims the next chunk and fills it; false when none is left.
    auto fill_one = [&] {
        const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= chunks) return false;
        const std::uint64_t end = std::min(size, (k + 1) * kSumChunk);
        for (std::uint64_t i = k * kSumChunk; i < end; ++i) c[i] = weight(state[i]);
        filled[k].store(true, std::memory_order_release);
        return true;
    };
    engine::Expected<double> result = 0.0;
    engine::workers::parallel(threads, [&](unsigned w, unsigned) {
        if (w != 0) {
            while (!stop.load(std::memory_order_relaxed) && fill_one()) {
            }
            return;
        }
        Partial sum{0.0, true};
        for (std::uint64_t k = 0; k < chunks; ++k) {
            if (k % (kAmplitudesPerPoll / kSumChunk) == 0 && poll()) {
                result = engine::interrupted();
                break;
            }
            while (!filled[k].load(std::memory_order_acquire)) {
                if (!fill_one()) engine::workers::pause();
            }
            std::uint64_t start = k * kSumChunk;
            if (k == 0) {
                sum.total = c[0];
                sum.valid = sum.total >= 0;
                ++start;
            }
            if (sum.valid) sum = sum_stored_weights(c, start, std::min(size, (k + 1) * kSumChunk), sum.total);
            if (!sum.valid) {
                result = engine::value_error(engine::msg::kWeightInvalid);
                break;
            }
        }
        stop.store(true, std::memory_order_relaxed);
        if (result) result = sum.total;
    });
    if (!result) return result;
    const double last = weight(state[size]);
    if (!(last >= 0)) return engine::value_error(engine::msg::kWeightInvalid);
    return *result + last;
}

}  // namespace

engine::Expected<WeightTable> build_weight_table(const engine::Amplitude* state, std::uint64_t length,
                                                 unsigned block_bits, engine::Poll poll, unsigned threads) {
    WeightTable t;
    t.size = length - 1;
    engine::Expected<double> sums = 0.0;
    threads = engine::workers::share(threads, length, kThreadAmplitudes);
    if (block_bits == 0) {
        if (engine::Status fits = engine::memory::check_available(t.size * sizeof(double)); !fits) return fits.error();
        t.cumulative = std::make_unique_for_overwrite<double[]>(t.size);
        double* c = t.cumulative.get();
        if (threads > 1) {
            sums = shared_running_sums(state, length, c, poll, threads);
        } else {
            sums = running_sums(state, length, [c](std::uint64_t i, double entry) { c[i] = entry; }, poll);
        }
    } else {
        t.block_bits = block_bits;
        t.blocks = ((t.size - 1) >> block_bits) + 1;
        if (engine::Status fits = engine::memory::check_available(t.blocks * sizeof(double)); !fits)
            return fits.error();
        t.block_ends = std::make_unique_for_overwrite<double[]>(t.blocks);
        t.state = state;
        double* ends = t.block_ends.get();
        const std::uint64_t last_in_block = (std::uint64_t{1} << block_bits) - 1, last = t.size - 1;
        sums = running_sums(
            state, length,
            [=](std::uint64_t i, double entry) {
                if ((i & last_in_block) == last_in_block || i == last) ends[i >> block_bits] = entry;
            },
            poll);
    }
    if (!sums) return sums.error();
    const double total = sums.value();
    if (total == 0) return engine::value_error(engine::msg::kAllWeightsZero);
    t.total = total;
    // Keep every scaled draw below total, so that trailing zero weights are never selected. Only
    // a subnormal total needs a smaller scale; stepping the bit pattern down gives the next
    // double below, and the loop ends at the latest at scale 0.
    double scale = total;
    while (scale * kMaxUnit >= total) scale = std::bit_cast<double>(std::bit_cast<std::uint64_t>(scale) - 1);
    t.scale = scale;
    return t;
}

BucketGuide build_guide(const WeightTable& table, unsigned bits, unsigned threads) {
    const std::uint64_t buckets = std::uint64_t{1} << bits;
    BucketGuide guide;
    guide.bits = bits;
    guide.buckets = static_cast<double>(buckets);
    guide.lo = std::make_unique_for_overwrite<std::uint32_t[]>(buckets + 1);
    // Scaling is monotone, so the smallest draw of a bucket bounds the index of all its draws
    // from below, and the smallest draw of the next bucket bounds them from above. A walk through
    // the table counts the entries <= each bucket's smallest value; each worker walks its own
    // range of buckets, from the count that a bisection gives for the first of them.
    const double* c = table.cumulative.get();
    std::uint32_t* lo = guide.lo.get();
    engine::workers::parallel(engine::workers::share(threads, buckets, kThreadBuckets), [&](unsigned w, unsigned t) {
        const std::uint64_t first = engine::workers::slice_begin(buckets, w, t);
        const std::uint64_t end = engine::workers::slice_begin(buckets, w + 1, t);
        auto smallest = [&](std::uint64_t j) { return scaled_draw(table, static_cast<double>(j << (52 - bits)) * 0x1p-52); };
        std::uint64_t k = first == 0 ? 0 : static_cast<std::uint64_t>(std::upper_bound(c, c + table.size, smallest(first)) - c);
        for (std::uint64_t j = first; j < end; ++j) {
            const double v = smallest(j);
            while (k < table.size && c[k] <= v) ++k;
            lo[j] = static_cast<std::uint32_t>(k);
        }
    });
    lo[buckets] = static_cast<std::uint32_t>(table.size);
    return guide;
}

SamplingPlan plan_sampling(std::uint64_t length, std::uint64_t shots) {
    SamplingPlan plan{SearchMode::kBisection, CountingMode::kHashed, 0, 0};
    // The full table is half the size of the state. Up to 2^25 indices it takes at most 256 MiB
    // beside a state of 512 MiB; above that it would grow to 8 GiB beside the 16 GiB of 30 qubits,
    // more than such a machine may hold, so the table keeps only its block ends (8 bytes per
    // 2^kCompactBlockBits indices).
    constexpr std::uint64_t kFullTableMax = std::uint64_t{1} << 25;
    if (length > kFullTableMax) {
        plan.search = SearchMode::kCompact;
        plan.block_bits = kCompactBlockBits;
        // Counting stays hashed. The dense array would add 8 bytes per index (8 GiB at 30 qubits)
        // whatever the draws, and its increments miss the cache as often as the hash table's
        // probes. The hash table grows with the distinct indices drawn; it outgrows the array
        // only when tens of millions of them are drawn, and then the result dictionary, one
        // entry per distinct index, costs several times more than either.
        return plan;
    }
    // The dense array costs 8 bytes per index and one pass over them, no more than building the
    // table already did; the hash table costs up to 32 bytes per distinct index drawn. Small
    // states are always dense.
    constexpr std::uint64_t kAlwaysDense = std::uint64_t{1} << 16;
    if (length <= kAlwaysDense || shots >= length / 4) plan.counting = CountingMode::kDense;
    // About one bucket per index, up to 2^24 buckets (64 MiB of bounds). Building the guide is one
    // pass over the table and the buckets; a bisection over a table that does not fit in cache
    // misses it at almost every step, so the pass is repaid from about one shot per 64 buckets or
    // per 256 indices, whichever needs more.
    const std::uint64_t size = length - 1;
    const unsigned bits = std::clamp(static_cast<unsigned>(std::bit_width(size)), 1u, 24u);
    if (shots >= std::max((std::uint64_t{1} << bits) / 64, length / 256)) {
        plan.search = SearchMode::kGuided;
        plan.guide_bits = bits;
    }
    return plan;
}

namespace {

using Counted = engine::Expected<std::vector<OutcomeCount>>;

class DenseCounts {
public:
    DenseCounts(std::uint64_t length, std::uint64_t shots) : counts_(length, 0), most_(std::min(length, shots)) {}
    bool add(std::uint64_t index) {
        ++counts_[index];
        return true;
    }
    engine::Status status() const { return engine::Status::ok(); }
    Counted sorted() const {
        // At most one entry per shot and per index (a bound, to spare a pass over the counts).
        if (engine::Status fits = engine::memory::check_available(most_ * sizeof(OutcomeCount)); !fits)
            return fits.error();
        std::vector<OutcomeCount> out;
        for (std::uint64_t i = 0; i < counts_.size(); ++i)
            if (counts_[i] != 0) out.push_back({i, counts_[i]});
        return out;
    }

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t most_;
};

// Shots a worker takes at least: a shot costs some tens of nanoseconds, so 2^15 of them take about
// a millisecond; two threads drew 3 * 10^4 shots no faster than one, 10^5 1.44 times as fast
// (benchmarks/bench_threads.py --work sweep).
constexpr std::uint64_t kThreadShots = std::uint64_t{1} << 15;

// Draws `shots` outcomes from `rng` into `counts`, asking `stop` every kShotsPerPoll shots. False
// when it asked to stop or when the counts could not grow (their status() says why).
template <class Counts, class Locate, class Stop>
bool draw_into(SampleGenerator& rng, std::uint64_t shots, Counts& counts, const Locate& locate, const Stop& stop) {
    for (std::uint64_t start = 0; start < shots; start += kShotsPerPoll) {
        if (stop()) return false;
        const std::uint64_t end = start + std::min(kShotsPerPoll, shots - start);
        for (std::uint64_t s = start; s < end; ++s) {
            if (!counts.add(locate(rng.draw_unit()))) return false;
        }
    }
    return true;
}

// The counts of two sorted lists, added where an index is in both.
std::vector<OutcomeCount> merged(const std::vector<OutcomeCount>& a, const std::vector<OutcomeCount>& b) {
    std::vector<OutcomeCount> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].index < b[j].index)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].index < a[i].index) {
            out.push_back(b[j++]);
        } else {
            out.push_back({a[i].index, a[i].count + b[j].count});
            ++i, ++j;
        }
    }
    return out;
}

// Draws the shots into counts from make_counts(). With several workers, worker w draws the w-th
// contiguous range of shots from the generator moved on to its first shot, into counts of its own;
// the lists are then added up. Every shot gets the draw it gets on one thread, so the counts are
// the same. `rng` ends after the last shot's draw.
template <class MakeCounts, class Locate>
Counted tally(SampleGenerator& rng, std::uint64_t shots, unsigned threads, const MakeCounts& make_counts,
              const Locate& locate, engine::Poll poll) {
    if (threads <= 1) {
        auto counts = make_counts();
        bool stopped = false;
        if (!draw_into(rng, shots, counts, locate, [&] { return stopped = poll(); }))
            return stopped ? engine::interrupted() : counts.status().error();
        return counts.sorted();
    }
    std::vector<std::optional<Counted>> parts(threads);
    std::atomic<bool> stop{false};
    const SampleGenerator start = rng;
    engine::workers::parallel(threads, [&](unsigned w, unsigned t) {
        const std::uint64_t first = engine::workers::slice_begin(shots, w, t);
        SampleGenerator mine = start.skipped(first);
        auto counts = make_counts();
        auto stopped = [&] {
            if (w == 0 && poll()) stop.store(true, std::memory_order_relaxed);
            return stop.load(std::memory_order_relaxed);
        };
        if (!counts.status()) {
            parts[w] = counts.status().error();
        } else if (!draw_into(mine, engine::workers::slice_begin(shots, w + 1, t) - first, counts, locate, stopped)) {
            parts[w] = stop.load() ? engine::Error(engine::interrupted()) : counts.status().error();
            stop.store(true, std::memory_order_relaxed);
        } else {
            parts[w] = counts.sorted();
        }
    });
    if (stop.load()) {
        for (auto& part : parts)
            if (part && !*part && part->error().kind != engine::ErrorKind::kInterrupted) return part->error();
        return engine::interrupted();
    }
    std::uint64_t entries = 0;
    for (auto& part : parts) {
        if (!part) return engine::Error{engine::ErrorKind::kPanic, "a worker failed while drawing shots"};
        if (!*part) return part->error();
        entries += (*part)->size();
    }
    if (engine::Status fits = engine::memory::check_available(entries * sizeof(OutcomeCount)); !fits)
        return fits.error();
    std::vector<OutcomeCount> out = std::move(parts[0]->value());
    for (unsigned w = 1; w < threads; ++w) out = merged(out, parts[w]->value());
    rng = start.skipped(shots);
    return out;
}

template <class Locate>
Counted tally_with(const WeightTable& table, SampleGenerator& rng, std::uint64_t shots, unsigned threads,
                   CountingMode counting, const Locate& locate, engine::Poll poll) {
    threads = engine::workers::share(threads, shots, kThreadShots);
    if (counting == CountingMode::kDense) {
        const std::uint64_t length = table.size + 1;
        if (engine::Status fits = engine::memory::check_available(threads * length * sizeof(std::uint64_t)); !fits)
            return fits.error();
        return tally(rng, shots, threads, [&] { return DenseCounts(length, shots); }, locate, poll);
    }
    return tally(rng, shots, threads, [&] { return HashedCounts(std::min(shots, table.size + 1)); }, locate, poll);
}

}  // namespace

namespace {

// Calls run(locate) with the search of `plan`: a function from a unit draw to the basis index it
// selects, the same index for every search. R is run's result type; a guide that would not fit
// is a MemoryError.
template <class R, class Run>
R with_search(const WeightTable& table, const SamplingPlan& plan, unsigned threads, const Run& run) {
    if (plan.search == SearchMode::kCompact)
        return run([&](double u) { return find_outcome_compact(table, scaled_draw(table, u)); });
    if (plan.search == SearchMode::kGuided) {
        const std::uint64_t bounds = (std::uint64_t{1} << plan.guide_bits) + 1;
        if (engine::Status fits = engine::memory::check_available(bounds * sizeof(std::uint32_t)); !fits)
            return fits.error();
        const BucketGuide guide = build_guide(table, plan.guide_bits, threads);
        return run([&](double u) { return find_outcome_guided(table, guide, u); });
    }
    return run([&](double u) { return find_outcome(table, scaled_draw(table, u)); });
}

}  // namespace

engine::Expected<std::vector<OutcomeCount>> draw_counts(const WeightTable& table, SampleGenerator& rng,
                                                        std::uint64_t shots, const SamplingPlan& plan,
                                                        engine::Poll poll, unsigned threads) {
    return with_search<Counted>(table, plan, threads, [&](const auto& locate) {
        return tally_with(table, rng, shots, threads, plan.counting, locate, poll);
    });
}

engine::Status draw_outcomes(const WeightTable& table, SampleGenerator& rng, std::uint64_t shots,
                             const SamplingPlan& plan, std::uint64_t* out, engine::Poll poll, unsigned threads) {
    threads = engine::workers::share(threads, shots, kThreadShots);
    return with_search<engine::Status>(table, plan, threads, [&](const auto& locate) -> engine::Status {
        // Worker w fills its contiguous range of shots from the generator moved on to its first
        // shot, so every shot gets the draw it gets on one thread.
        const SampleGenerator start = rng;
        const bool done = engine::workers::parallel_chunks(threads, shots, kShotsPerPoll, poll,
                                                           [&](std::uint64_t begin, std::uint64_t end) {
                                                               SampleGenerator mine = start.skipped(begin);
                                                               for (std::uint64_t s = begin; s < end; ++s)
                                                                   out[s] = locate(mine.draw_unit());
                                                           });
        if (!done) return engine::interrupted();
        rng = start.skipped(shots);
        return engine::Status::ok();
    });
}

engine::Expected<std::vector<OutcomeCount>> sample_counts(const engine::Amplitude* state, std::uint64_t length,
                                                          SampleGenerator& rng, std::uint64_t shots,
                                                          std::optional<std::uint64_t> seed, engine::Poll poll) {
    // The setting is read (and a malformed one refused) before anything changes, and only when
    // there is enough work to share: the weights of many amplitudes or many shots.
    engine::Expected<unsigned> threads = 1u;
    if (length / kThreadAmplitudes >= 2 || shots / kThreadShots >= 2) threads = engine::workers::requested();
    if (!threads) return threads.error();
    // The stream is chosen before anything else can fail, so the new or advanced generator stays
    // whatever happens next; and only that: a call that fails while drawing puts the generator
    // back to this point.
    if (seed) {
        rng = SampleGenerator::seeded(*seed);
    } else {
        (void)rng.draw64();
    }
    const SampleGenerator start = rng;
    const SamplingPlan plan = plan_sampling(length, shots);
    engine::Expected<WeightTable> table =
        build_weight_table(state, length, plan.search == SearchMode::kCompact ? plan.block_bits : 0, poll, *threads);
    if (!table) return table.error();
    engine::Expected<std::vector<OutcomeCount>> counts = draw_counts(*table, rng, shots, plan, poll, *threads);
    if (!counts) rng = start;
    return counts;
}

engine::Expected<std::vector<std::uint64_t>> sample_outcomes(const engine::Amplitude* state, std::uint64_t length,
                                                             SampleGenerator& rng, std::uint64_t shots,
                                                             engine::Poll poll) {
    engine::Expected<unsigned> threads = 1u;
    if (length / kThreadAmplitudes >= 2 || shots / kThreadShots >= 2) threads = engine::workers::requested();
    if (!threads) return threads.error();
    if (engine::Status fits = engine::memory::check_available(shots * sizeof(std::uint64_t)); !fits)
        return fits.error();
    const SamplingPlan plan = plan_sampling(length, shots);
    engine::Expected<WeightTable> table =
        build_weight_table(state, length, plan.search == SearchMode::kCompact ? plan.block_bits : 0, poll, *threads);
    if (!table) return table.error();
    std::vector<std::uint64_t> out(shots);
    if (engine::Status drawn = draw_outcomes(*table, rng, shots, plan, out.data(), poll, *threads); !drawn)
        return drawn.error();
    return out;
}

void format_key(std::uint64_t index, unsigned n_qubits, char* out) {
    // Qubit 0 is the last character.
    for (unsigned j = 0; j < n_qubits; ++j) out[j] = ((index >> (n_qubits - 1 - j)) & 1) ? '1' : '0';
}

}  // namespace sampling
