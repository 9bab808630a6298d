// Expectation values of Pauli operators on a state vector, one pass over the state for all the
// operators that flip the same qubits.
//
// For P with masks x and z, P|k> = i^ny (-1)^|k & z| |k ^ x>, ny = |x & z| (the Y factors), so
// <psi|P|psi> = i^ny sum_k (-1)^|k & z| conj(psi[k ^ x]) psi[k]. With x != 0 the indices pair up
// as k0 (the top bit of x clear) and k1 = k0 ^ x, whose products are conjugates and whose signs
// differ by (-1)^ny; with q = conj(psi[k1]) psi[k0] the pair adds (-1)^|k0 & z| 2 Re q when ny
// is even and (-1)^|k0 & z| 2i Im q when it is odd. So one pass over the pairs forms q once per
// pair and every operator of the group adds up its signed Re or Im part: half the indices, no
// complex arithmetic per operator. With x == 0 (only Z and I) each index adds its signed weight.
// Groups whose x has the same top bit walk their pairs together (Walk below).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/index.h"
#include "engine/memory.h"
#include "engine/workers.h"
#include "primitives/primitives.h"

namespace primitives {
namespace {

using engine::Amplitude;

// Pairs (or indices, for x == 0) of one block: the unit of the fixed summation order and of the
// work a worker takes. Its partial sums are kept per block and added in block order, so the
// bits do not depend on how blocks were shared out. 2^16 pairs are 2 MiB of amplitudes.
constexpr unsigned kBlockBits = 16;
constexpr std::uint64_t kBlock = std::uint64_t{1} << kBlockBits;

// Pairs whose products are formed before the operators of a group read them: 2^10 products of
// two doubles (16 KiB) stay in the first-level cache while each operator adds them up. Batches
// start at multiples of kBatch, so the low part of their indices repeats from batch to batch.
constexpr std::uint64_t kBatch = std::uint64_t{1} << 10;

// Groups whose x has the same top bit enumerate the same first indices k0 of their pairs, so
// they share one walk over psi[k0]: each reads only its partners beside it. Up to 8 at once
// keep the number of streams within what the processor prefetches.
constexpr std::size_t kGroupsPerWalk = 8;

// The least amplitudes per worker: below twice as many, the pass runs on the calling thread.
constexpr std::uint64_t kThreadAmplitudes = std::uint64_t{1} << 17;

// v with its sign flipped when bit 63 of `flip` is set: exact, and free of branches.
inline double flipped(double v, std::uint64_t flip) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ flip);
}

// One operator of a walk: its Z mask, which part of q it adds (Im q when ny is odd), its group.
struct Op {
    std::uint64_t z;
    bool imaginary;
    std::size_t group;
};

// Groups sharing one walk: their x masks (one entry 0 for the diagonal walk), the top bit of
// x, and their operators, group by group.
struct Walk {
    std::vector<std::uint64_t> x;
    unsigned top = 0;
    bool diagonal = false;
    std::vector<Op> ops;
};

// ((s0 + s1) + (s2 + s3)) over value(0) .. value(n - 1), value(l) going to the running sum
// s(l mod 4): four additions in flight instead of one chain, in an order fixed by n alone.
template <class Value>
double batch_sum(std::uint64_t n, const Value& value) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint64_t l = 0;
    for (; l + 4 <= n; l += 4)
        for (int j = 0; j < 4; ++j) acc[j] += value(l + j);
    for (int j = 0; l < n; ++l, ++j) acc[j] += value(l);
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The batch sum of one operator over n pairs from first index `high`, forming only the part of
// q that it adds: the same values in the same order as walk_sums' path for larger groups.
template <bool kImaginary>
double single_op_sum(const Amplitude* psi, std::uint64_t high, const std::uint64_t* low, std::uint64_t x,
                     const std::uint64_t* sign, std::uint64_t n, std::uint64_t z) {
    const std::uint64_t flip = static_cast<std::uint64_t>(std::popcount(high & z) & 1) << 63;
    return batch_sum(n, [&](std::uint64_t l) {
        const std::uint64_t k0 = high | low[l];
        const Amplitude a0 = psi[k0], a1 = psi[k0 ^ x];
        const double v = kImaginary ? a1.re * a0.im - a1.im * a0.re : a1.re * a0.re + a1.im * a0.im;
        return flipped(v, sign[l] ^ flip);
    });
}

// Sums of one walk into sums[block * ops + op], block by block. Within a block each operator
// adds its batch sums (batch_sum) in order.
engine::Status walk_sums(const Amplitude* psi, std::uint64_t length, const Walk& w, std::vector<double>& sums,
                         unsigned threads, engine::Poll poll) {
    const std::uint64_t count = w.diagonal ? length : length / 2;  // indices, or pairs
    const std::size_t ops = w.ops.size();
    const std::uint64_t lanes = std::min(kBatch, count);
    // The l-th index of a batch is its first index ORed with low[l]; the parity of low[l] & z is
    // then the same in every batch, and is kept per operator as a sign bit.
    std::vector<std::uint64_t> low(lanes), sign(ops * lanes);
    for (std::uint64_t l = 0; l < lanes; ++l) low[l] = w.diagonal ? l : engine::insert_zero_bit(l, w.top);
    for (std::size_t o = 0; o < ops; ++o)
        for (std::uint64_t l = 0; l < lanes; ++l)
            sign[o * lanes + l] = static_cast<std::uint64_t>(std::popcount(low[l] & w.ops[o].z) & 1) << 63;
    auto block_sums = [&](std::uint64_t begin, std::uint64_t end) {
        double* block = sums.data() + (begin >> kBlockBits) * ops;
        std::fill(block, block + ops, 0.0);
        double re[kBatch], im[kBatch];
        for (std::uint64_t start = begin; start < end; start += kBatch) {
            const std::uint64_t n = std::min(kBatch, end - start);
            const std::uint64_t high = w.diagonal ? start : engine::insert_zero_bit(start, w.top);
            std::size_t o = 0;
            for (std::size_t g = 0; g < w.x.size(); ++g) {
                const std::uint64_t x = w.x[g];
                if (!w.diagonal && (o + 1 == ops || w.ops[o + 1].group != g)) {
                    // A group of one operator (the usual case for terms that flip different qubits)
                    // adds its part of q as it forms it: the same values in the same order as below.
                    const Op& op = w.ops[o];
                    const std::uint64_t* s = sign.data() + o * lanes;
                    block[o++] += op.imaginary ? single_op_sum<true>(psi, high, low.data(), x, s, n, op.z)
                                               : single_op_sum<false>(psi, high, low.data(), x, s, n, op.z);
                    continue;
                }
                if (w.diagonal) {
                    for (std::uint64_t l = 0; l < n; ++l) {
                        const Amplitude a = psi[high | low[l]];
                        re[l] = a.re * a.re + a.im * a.im;
                        im[l] = 0.0;
                    }
                } else {
                    for (std::uint64_t l = 0; l < n; ++l) {
                        const std::uint64_t k0 = high | low[l];
                        const Amplitude a0 = psi[k0], a1 = psi[k0 ^ x];
                        re[l] = a1.re * a0.re + a1.im * a0.im;
                        im[l] = a1.re * a0.im - a1.im * a0.re;
                    }
                }
                for (; o < ops && w.ops[o].group == g; ++o) {
                    const double* part = w.ops[o].imaginary ? im : re;
                    const std::uint64_t* s = sign.data() + o * lanes;
                    const std::uint64_t flip = static_cast<std::uint64_t>(std::popcount(high & w.ops[o].z) & 1) << 63;
                    block[o] += batch_sum(n, [&](std::uint64_t l) { return flipped(part[l], s[l] ^ flip); });
                }
            }
        }
    };
    const bool ran = engine::workers::parallel_chunks(threads, count, kBlock, poll, block_sums);
    return ran ? engine::Status::ok() : engine::Status(engine::interrupted());
}

}  // namespace

engine::Expected<std::vector<double>> pauli_expectations(const engine::StateVector& sv, std::span<const Pauli> paulis,
                                                         engine::Poll poll) {
    const std::uint64_t length = sv.length();
    for (const Pauli& p : paulis)
        if (p.x >= length || p.z >= length) return engine::value_error("a Pauli operator acts beyond the qubits");
    engine::Expected<unsigned> threads = engine::workers::threads_for(length, kThreadAmplitudes);
    if (!threads) return threads.error();

    // Operators in order of x, ties in their given order, so the groups and walks come out the
    // same for the same list; x in ascending order keeps the groups of one top bit together.
    std::vector<std::size_t> order(paulis.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return paulis[a].x < paulis[b].x; });
    auto top_bit = [](std::uint64_t x) { return x ? static_cast<unsigned>(std::bit_width(x) - 1) : 0u; };

    std::vector<double> values(paulis.size());
    std::vector<double> sums;
    for (std::size_t first = 0; first < order.size();) {
        // One walk: the diagonal group alone, or up to kGroupsPerWalk groups of one top bit.
        Walk w;
        const std::uint64_t x0 = paulis[order[first]].x;
        w.diagonal = x0 == 0;
        w.top = top_bit(x0);
        std::size_t end = first;
        while (end < order.size()) {
            const std::uint64_t x = paulis[order[end]].x;
            const bool new_group = w.x.empty() || x != w.x.back();
            if (new_group && !w.x.empty() && (w.diagonal || top_bit(x) != w.top || w.x.size() == kGroupsPerWalk))
                break;
            if (new_group) w.x.push_back(x);
            w.ops.push_back({paulis[order[end]].z, (std::popcount(x & paulis[order[end]].z) & 1) != 0, w.x.size() - 1});
            ++end;
        }
        const std::size_t ops = w.ops.size();
        const std::uint64_t blocks = ((w.diagonal ? length : length / 2) + kBlock - 1) / kBlock;
        if (engine::Status fits = engine::memory::check_available(blocks * ops * sizeof(double)); !fits)
            return fits.error();
        sums.resize(blocks * ops);
        if (engine::Status done = walk_sums(sv.data(), length, w, sums, *threads, poll); !done) return done.error();
        for (std::size_t o = 0; o < ops; ++o) {
            double total = 0.0;
            for (std::uint64_t b = 0; b < blocks; ++b) total += sums[b * ops + o];
            if (!w.diagonal) {
                // i^ny times the pair sums: 2 Re q sums times (-1)^(ny/2) for even ny, 2i Im q sums
                // times i^ny, that is (-1)^((ny+1)/2), for odd ny.
                const auto ny = static_cast<unsigned>(std::popcount(w.x[w.ops[o].group] & w.ops[o].z));
                total = flipped(2.0 * total, static_cast<std::uint64_t>(((ny + (ny & 1)) / 2) & 1) << 63);
            }
            values[order[first + o]] = total;
        }
        first = end;
    }
    return values;
}

}  // namespace primitives
