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

// Pairs whose products are formed before the operators of the group read them: 2^10 products of
// two doubles (16 KiB) stay in the first-level cache while each operator adds them up.
constexpr std::uint64_t kBatch = std::uint64_t{1} << 10;

// The least amplitudes per worker: below twice as many, the pass runs on the calling thread.
constexpr std::uint64_t kThreadAmplitudes = std::uint64_t{1} << 17;

// v with its sign flipped when `odd` is 1: exact, and free of branches.
inline double signed_by(double v, std::uint64_t odd) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (odd << 63));
}

// The operators of one group: the same x, the z of each, and which part of q each adds up.
struct Group {
    std::uint64_t x;
    std::vector<std::uint64_t> z;
    std::vector<std::uint8_t> imaginary;  // ny odd: the operator adds Im q
};

// Sums of one group into sums[block * count + operator], block by block.
engine::Status group_sums(const Amplitude* psi, std::uint64_t length, const Group& g, std::vector<double>& sums,
                          unsigned threads, engine::Poll poll) {
    const std::uint64_t count = g.x ? length / 2 : length;  // pairs, or indices
    const std::size_t ops = g.z.size();
    const unsigned top = g.x ? static_cast<unsigned>(std::bit_width(g.x) - 1) : 0;
    const bool ran = engine::workers::parallel_chunks(threads, count, kBlock, poll, [&](std::uint64_t begin,
                                                                                        std::uint64_t end) {
        double* block = sums.data() + (begin >> kBlockBits) * ops;
        std::fill(block, block + ops, 0.0);
        double re[kBatch], im[kBatch];
        std::uint64_t index[kBatch];
        for (std::uint64_t start = begin; start < end; start += kBatch) {
            const std::uint64_t n = std::min(kBatch, end - start);
            if (g.x) {
                for (std::uint64_t j = 0; j < n; ++j) {
                    const std::uint64_t k0 = engine::insert_zero_bit(start + j, top);
                    const Amplitude a0 = psi[k0], a1 = psi[k0 ^ g.x];
                    re[j] = a1.re * a0.re + a1.im * a0.im;
                    im[j] = a1.re * a0.im - a1.im * a0.re;
                    index[j] = k0;
                }
            } else {
                for (std::uint64_t j = 0; j < n; ++j) {
                    const Amplitude a = psi[start + j];
                    re[j] = a.re * a.re + a.im * a.im;
                    index[j] = start + j;
                }
            }
            for (std::size_t o = 0; o < ops; ++o) {
                const double* part = g.imaginary[o] ? im : re;
                const std::uint64_t z = g.z[o];
                double acc = block[o];
                for (std::uint64_t j = 0; j < n; ++j)
                    acc += signed_by(part[j], static_cast<std::uint64_t>(std::popcount(index[j] & z) & 1));
                block[o] = acc;
            }
        }
    });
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

    // Operators in order of x, ties in their given order, so the groups come out the same for
    // the same list.
    std::vector<std::size_t> order(paulis.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return paulis[a].x < paulis[b].x; });

    std::vector<double> values(paulis.size());
    std::vector<double> sums;
    for (std::size_t first = 0; first < order.size();) {
        Group g{paulis[order[first]].x, {}, {}};
        std::size_t end = first;
        for (; end < order.size() && paulis[order[end]].x == g.x; ++end) {
            const Pauli& p = paulis[order[end]];
            g.z.push_back(p.z);
            g.imaginary.push_back(static_cast<std::uint8_t>(std::popcount(p.x & p.z) & 1));
        }
        const std::uint64_t blocks = ((g.x ? length / 2 : length) + kBlock - 1) / kBlock;
        const std::uint64_t bytes = blocks * g.z.size() * sizeof(double);
        if (engine::Status fits = engine::memory::check_available(bytes); !fits) return fits.error();
        sums.resize(blocks * g.z.size());
        if (engine::Status done = group_sums(sv.data(), length, g, sums, *threads, poll); !done) return done.error();
        for (std::size_t o = 0; o < g.z.size(); ++o) {
            double total = 0.0;
            for (std::uint64_t b = 0; b < blocks; ++b) total += sums[b * g.z.size() + o];
            if (g.x) {
                // i^ny times the pair sums: 2 Re q sums times (-1)^(ny/2) for even ny, 2i Im q sums
                // times i^ny, that is (-1)^((ny+1)/2), for odd ny.
                const auto ny = static_cast<unsigned>(std::popcount(g.x & g.z[o]));
                total = signed_by(2.0 * total, ((ny + (ny & 1)) / 2) & 1);
            }
            values[order[first + o]] = total;
        }
        first = end;
    }
    return values;
}

}  // namespace primitives
