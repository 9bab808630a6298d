// Pauli expectation values against a plain sum over every index, for every Pauli on a few qubits;
// the same bits on one and several threads; shots in draw order against the counts of the same
// draws; rows of a batch filled from the angle table.
#include <stdlib.h>  // setenv, unsetenv

#include <bit>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "engine/workers.h"
#include "primitives/primitives.h"
#include "sampling/sampling.h"

using engine::StateVector;

namespace {

// Draws every real and imaginary part from a standard normal with a generator seeded by `seed`,
// then divides by the Euclidean norm so the squared magnitudes sum to 1; the same seed gives the
// same state. Nothing is written unless `prepare_write` succeeds, and the test aborts otherwise.
StateVector random_state(std::uint64_t n, std::uint64_t seed) {
    StateVector sv = std::move(StateVector::create(n, 1).value());
    if (!sv.prepare_write()) std::abort();
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    double norm = 0;
    for (std::uint64_t k = 0; k < sv.length(); ++k) {
        sv.data()[k] = {normal(rng), normal(rng)};
        norm += sv.data()[k].re * sv.data()[k].re + sv.data()[k].im * sv.data()[k].im;
    }
    const double scale = std::sqrt(norm);
    for (std::uint64_t k = 0; k < sv.length(); ++k) sv.data()[k] = {sv.data()[k].re / scale, sv.data()[k].im / scale};
    return sv;
}

// <psi|P|psi> as the definition reads: sum over k of conj(psi[k ^ x]) i^|x & z| (-1)^|k & z| psi[k].
std::complex<double> reference(const StateVector& sv, primitives::Pauli p) {
    // i_pow[m] is i^m. Each bit set in both x and z adds one factor i, so x = z = 1 on one qubit
    // scales the sum by i. Taking the count mod 4 picks the entry.
    const std::complex<double> i_pow[4] = {1.0, {0.0, 1.0}, -1.0, {0.0, -1.0}};
    std::complex<double> sum = 0;
    for (std::uint64_t k = 0; k < sv.length(); ++k) {
        const std::complex<double> a(sv.data()[k].re, sv.data()[k].im), b(sv.data()[k ^ p.x].re, sv.data()[k ^ p.x].im);
        // The sign is -1 when k has an odd number of set bits inside z.
        sum += std::conj(b) * a * (std::popcount(k & p.z) % 2 ? -1.0 : 1.0);
    }
    return sum * i_pow[std::popcount(p.x & p.z) % 4];
}

int every_pauli_on_five_qubits() {
    const StateVector sv = random_state(5, 7);
    std::vector<primitives::Pauli> paulis;
    for (std::uint64_t x = 0; x < 32; ++x)
        for (std::uint64_t z = 0; z < 32; ++z) paulis.push_back({x, z});
    // All 32 x 32 = 1024 masks on 5 qubits are passed in one call; results come back one real per
    // Pauli, in input order.
    auto values = primitives::pauli_expectations(sv, paulis);
    CHECK(values.has_value());
    for (std::size_t i = 0; i < paulis.size(); ++i) {
        const std::complex<double> r = reference(sv, paulis[i]);
        // Each Pauli here is Hermitian, so the exact sum is real and its imaginary part can only
        // be rounding.
        CHECK(std::abs(r.imag()) < 1e-14);
        CHECK(std::abs((*values)[i] - r.real()) < 1e-14);
    }
    // Entry 0 is {0, 0}, and the state is normalized, so its value is 1.
    CHECK(std::abs((*values)[0] - 1.0) < 1e-14);  // the identity
    // x = 32 sets bit 5, which is past the 5 qubits, so the call must fail instead of returning
    // values.
    CHECK(!primitives::pauli_expectations(sv, std::vector<primitives::Pauli>{{32, 0}}).has_value());
    return 0;
}

int the_same_bits_on_any_thread_count() {
    // 19 qubits: several blocks of pairs, shared out among threads when asked.
    const StateVector sv = random_state(19, 3);
    // The masks reach bit 18, the highest of the 19 qubits, and include all-bits, alternating and
    // single-bit patterns.
    const std::vector<primitives::Pauli> paulis = {{0, 0x7ffff}, {0x40001, 0x3}, {0x40001, 0x1}, {0x2aaaa, 0x15555},
                                                   {0x1, 0x0}, {0x0, 0x40000}};
    std::vector<std::vector<double>> runs;
    for (const char* threads : {"1", "2", "3"}) {
        // Overwriting the variable named by `kSetting` changes the worker count for the next call.
        setenv(engine::workers::kSetting, threads, 1);
        auto values = primitives::pauli_expectations(sv, paulis);
        CHECK(values.has_value());
        runs.push_back(*values);
    }
    // Cleared so later tests run with the default worker count.
    unsetenv(engine::workers::kSetting);
    for (const auto& run : runs)
        for (std::size_t i = 0; i < paulis.size(); ++i)
            CHECK(std::bit_cast<std::uint64_t>(run[i]) == std::bit_cast<std::uint64_t>(runs[0][i]));
    for (std::size_t i = 0; i < paulis.size(); ++i)
        CHECK(std::abs(runs[0][i] - reference(sv, paulis[i]).real()) < 1e-12);
    return 0;
}

int shots_in_order_count_like_sample_counts() {
    for (std::uint64_t n : {3u, 10u, 17u}) {
        const StateVector sv = random_state(n, n);
        for (std::uint64_t shots : {1u, 100u, 70000u}) {
            std::vector<std::vector<std::uint64_t>> runs;
            for (const char* threads : {"1", "3"}) {
                setenv(engine::workers::kSetting, threads, 1);
                // Both thread counts start from seed 5, so the draws must be identical, element by
                // element.
                sampling::SampleGenerator rng = sampling::SampleGenerator::seeded(5);
                auto drawn = sampling::sample_outcomes(sv.data(), sv.length(), rng, shots);
                CHECK(drawn.has_value());
                runs.push_back(*drawn);
            }
            unsetenv(engine::workers::kSetting);
            CHECK(runs[0] == runs[1]);
            sampling::SampleGenerator rng = sampling::SampleGenerator::seeded(0);
            // The last argument reseeds the generator, so seed 0 is replaced by 5 and the counts
            // must tally the same draws as runs[0].
            auto counts = sampling::sample_counts(sv.data(), sv.length(), rng, shots, 5);
            CHECK(counts.has_value());
            std::vector<std::uint64_t> tally(sv.length(), 0);
            for (std::uint64_t k : runs[0]) ++tally[k];
            std::uint64_t listed = 0;
            for (const sampling::OutcomeCount& c : *counts) {
                CHECK(tally[c.index] == c.count);
                listed += c.count;
            }
            // Each listed count matches the tally, and the counts add up to `shots`, so no drawn
            // index is left out.
            CHECK(listed == shots);
        }
    }
    return 0;
}

int rows_fill_the_open_angles() {
    using circuit::GateKind;
    // Row-major, so row 1 is {2.0, 0.25}.
    const std::vector<double> table = {0.5, -1.0, 2.0, 0.25};  // 2 rows x 2 columns
    primitives::Batch batch;
    batch.n_qubits = 2;
    // Each gate is paired with a table column, and -1 keeps the gate's own angle. rx and rz hold
    // their angle in slot 1, cp in slot 2.
    batch.gates = {{{GateKind::h, {{0}, {0}, {0}}}, -1},
                   {{GateKind::rx, {{1}, {.angle = 9.0}, {0}}}, 1},
                   {{GateKind::cp, {{0}, {1}, {.angle = 3.0}}}, -1},
                   {{GateKind::rz, {{0}, {.angle = 9.0}, {0}}}, 0}};
    batch.angles = table;
    batch.rows = 2;
    batch.columns = 2;
    CHECK(primitives::check_batch(batch));
    // Row 1 gives rx column 1 = 0.25 and rz column 0 = 2.0, while cp keeps its own 3.0.
    const auto row = primitives::row_operations(batch, 1);
    CHECK(row[1].gate.slot[1].angle == 0.25 && row[2].gate.slot[2].angle == 3.0 && row[3].gate.slot[1].angle == 2.0);
    // Columns must name angles of the table, on gates that have one.
    batch.gates[0].column = 0;
    // h has no angle, so no column may be named for it.
    CHECK(!primitives::check_batch(batch));
    batch.gates[0].column = -1;
    batch.gates[1].column = 2;
    // Column 2 is past the table's 2 columns.
    CHECK(!primitives::check_batch(batch));
    batch.gates[1].column = 1;
    batch.rows = 3;
    // 3 rows x 2 columns need 6 angles, but the table holds 4.
    CHECK(!primitives::check_batch(batch));
    return 0;
}

}  // namespace

int main() {
    // Tests run in order, and the first nonzero result becomes the exit code.
    if (int failed = every_pauli_on_five_qubits()) return failed;
    if (int failed = the_same_bits_on_any_thread_count()) return failed;
    if (int failed = shots_in_order_count_like_sample_counts()) return failed;
    if (int failed = rows_fill_the_open_angles()) return failed;
    return 0;
}
