// The tiled replay against gate-by-gate application, bit for bit, for every lane width the
// processor runs: single gates over every operand combination (checks, repeated and out-of-range
// operands), random circuits on states smaller than, equal to and larger than a tile, and a
// failing gate in the middle of a group. States hold signed zeros, infinities, NaNs and
// subnormals; NaNs match any NaN.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "circuit/circuit.h"
#include "engine/lane_tile.h"

using circuit::Gate;
using circuit::GateKind;
using engine::Amplitude;
using engine::StateVector;

namespace {

int qubit_operands(GateKind k) {
    switch (k) {
        case GateKind::cx: case GateKind::swap: case GateKind::cy: case GateKind::cz: case GateKind::cp: return 2;
        case GateKind::ccx: case GateKind::cswap: return 3;
        default: return 1;
    }
}

bool has_angle(GateKind k) { return k == GateKind::rx || k == GateKind::ry || k == GateKind::rz || k == GateKind::cp; }

Gate make(GateKind k, const std::uint64_t* q, double theta) {
    Gate g{k, {}};
    const int m = qubit_operands(k);
    for (int j = 0; j < m; ++j) g.slot[j].qubit = q[j];
    if (has_angle(k)) g.slot[k == GateKind::cp ? 2 : 1].angle = theta;
    return g;
}

// A state whose amplitudes are random, with a sprinkling of special values.
StateVector random_state(std::uint64_t n, std::mt19937_64& rng) {
    StateVector sv = std::move(StateVector::create(n, 1).value());
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double special[] = {0.0, -0.0, std::numeric_limits<double>::infinity(), -1e-310,
                              std::numeric_limits<double>::quiet_NaN(), 5e-324};
    for (std::uint64_t i = 0; i < sv.length(); ++i) {
        sv.data()[i] = {u(rng), u(rng)};
        if (rng() % 97 == 0) sv.data()[i].re = special[rng() % 6];
        if (rng() % 89 == 0) sv.data()[i].im = special[rng() % 6];
    }
    return sv;
}

StateVector copy_of(StateVector& sv) {
    StateVector c = std::move(StateVector::create(sv.n_qubits(), 1).value());
    std::memcpy(c.data(), sv.data(), sv.length() * sizeof(Amplitude));
    return c;
}

// Equal bits, except that a NaN matches any NaN: when two NaNs meet in a sum, which one survives
// depends on the order in which the compiler took the operands, so payloads are not compared.
bool same_part(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

bool same_bits(StateVector& a, StateVector& b) {
    if (a.length() != b.length()) return false;
    for (std::uint64_t i = 0; i < a.length(); ++i)
        if (!same_part(a.data()[i].re, b.data()[i].re) || !same_part(a.data()[i].im, b.data()[i].im)) return false;
    return true;
}

bool same_status(const engine::Status& a, const engine::Status& b) {
    if (a.is_ok() || b.is_ok()) return a.is_ok() == b.is_ok();
    return a.error().kind == b.error().kind && a.error().message == b.error().message;
}

// Gate by gate, stopping at the first failure, as a direct call of each method would.
engine::Status one_by_one(const std::vector<Gate>& gates, StateVector& sv) {
    for (const Gate& g : gates) {
        engine::Status st = circuit::apply_gate(sv, g);
        if (!st) return st;
    }
    return engine::Status::ok();
}

// A random gate; `wild` draws repeated and out-of-range operands too, where the gate accepts or
// rejects them.
Gate random_gate(std::uint64_t n, std::mt19937_64& rng, bool wild) {
    const auto kind = static_cast<GateKind>(rng() % circuit::kGateKinds);
    std::uint64_t q[3];
    std::vector<std::uint64_t> pool(n);
    for (std::uint64_t i = 0; i < n; ++i) pool[i] = i;
    std::shuffle(pool.begin(), pool.end(), rng);
    for (int j = 0; j < 3; ++j) q[j] = pool[j % n];
    if (wild && rng() % 4 == 0) q[rng() % 3] = q[rng() % 3];        // repeated operand
    if (wild && rng() % 8 == 0) q[rng() % 3] = n + rng() % 70;       // out of range
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    return make(kind, q, angle(rng));
}

constexpr std::uint64_t kHighFrom = 5;
int poll_calls = 0;
int poll_stop_at = 0;
bool stop_at_call() { return ++poll_calls >= poll_stop_at; }

// A long random circuit stopped at each point where the replay asks whether to stop, in turn:
// the first ask stops it before any gate, every stop leaves the state after a whole number of
// gates, no fewer than at the stop before (with every qubit back at its own position), and once
// the asks run out the state is that after all gates. On states larger than a tile the stops
// come between passes that leave qubits away from their own positions, so the passes that put
// them back start from many layouts: three gates in four act on qubits 5 and up only, which the
// passes bring down to the lowest positions, so that many qubits are away at once. 0 when all
// holds.
int stops_after_whole_gates(unsigned width, std::uint64_t qubits, std::mt19937_64& rng) {
    std::vector<Gate> gates;
    for (int i = 0; i < 300; ++i) {
        const bool high = qubits > kHighFrom + 2 && i % 4 != 3;
        Gate g = random_gate(high ? qubits - kHighFrom : qubits, rng, false);
        for (int j = 0; high && j < qubit_operands(g.kind); ++j) g.slot[j].qubit += kHighFrom;
        gates.push_back(g);
    }
    StateVector start = random_state(qubits, rng);
    StateVector reference = copy_of(start);  // after the first `applied` gates
    std::size_t applied = 0;
    for (int stop = 1;; ++stop) {
        StateVector a = copy_of(start);
        poll_calls = 0;
        poll_stop_at = stop;
        const engine::Status st = circuit::apply_gate_list(gates, a, engine::Poll{&stop_at_call});
        if (st.is_ok()) {
            CHECK(stop > 2);  // it did stop, more than once
            while (applied < gates.size()) CHECK(circuit::apply_gate(reference, gates[applied++]));
            CHECK(same_bits(a, reference));
            return 0;
        }
        CHECK(st.error().kind == engine::ErrorKind::kInterrupted);
        while (!same_bits(a, reference) && applied < gates.size()) CHECK(circuit::apply_gate(reference, gates[applied++]));
        if (!same_bits(a, reference) || (stop == 1 && applied != 0)) {
            std::printf("width %u, %llu qubits: stop %d leaves a state after no whole number of gates from %zu on\n",
                        width, (unsigned long long)qubits, stop, applied);
            return 1;
        }
    }
}

}  // namespace

int main() {
    std::mt19937_64 rng(2024);
    std::vector<unsigned> widths;
    std::string missing;
    for (unsigned w : {engine::kBaselineLanes, engine::kAvx2Lanes, engine::kAvx512Lanes}) {
        if (engine::lane_width_supported(w)) widths.push_back(w);
        else missing += (missing.empty() ? "" : ", ") + std::to_string(w);
    }
    const unsigned native_width = engine::lane_width();

    for (unsigned w : widths) {
        engine::set_lane_width(w);
        CHECK(engine::lane_width() == w);

        // Every kind with every combination of operands from a pool of in-range, repeated and
        // out-of-range values, alone in the list: the same status and the same bits.
        const std::uint64_t n = 6;
        const std::uint64_t pool[] = {0, 1, 2, 3, 5, 6, 7, 63, 64, std::uint64_t{1} << 63};
        StateVector base = random_state(n, rng);
        for (int k = 0; k < circuit::kGateKinds; ++k) {
            const auto kind = static_cast<GateKind>(k);
            const int m = qubit_operands(kind);
            const std::size_t combos = m == 1 ? 10 : m == 2 ? 100 : 1000;
            for (std::size_t c = 0; c < combos; ++c) {
                const std::uint64_t q[3] = {pool[c % 10], pool[c / 10 % 10], pool[c / 100 % 10]};
                const std::vector<Gate> list{make(kind, q, 0.75)};
                StateVector a = copy_of(base), b = copy_of(base);
                const engine::Status ra = circuit::apply_gate_list(list, a);
                const engine::Status rb = one_by_one(list, b);
                if (!same_status(ra, rb) || !same_bits(a, b)) {
                    std::printf("width %u, kind %d, operands %llu %llu %llu\n", w, k, (unsigned long long)q[0],
                                (unsigned long long)q[1], (unsigned long long)q[2]);
                    CHECK(false);
                }
            }
        }

        // Random circuits on states below, at and above the outer tile, with gates of every kind
        // crossing tile boundaries.
        for (const std::uint64_t qubits : {5u, 8u, 11u, 16u, 17u}) {
            for (const bool wild : {false, true}) {
                std::vector<Gate> gates;
                for (int i = 0; i < 120; ++i) {
                    Gate g = random_gate(qubits, rng, wild);
                    if (wild) {
                        // Keep the list free of failing gates here: those are tested below.
                        StateVector probe = std::move(StateVector::create(qubits, 1).value());
                        if (!circuit::apply_gate(probe, g)) continue;
                    }
                    gates.push_back(g);
                }
                StateVector a = random_state(qubits, rng);
                StateVector b = copy_of(a);
                CHECK(circuit::apply_gate_list(gates, a).is_ok());
                CHECK(one_by_one(gates, b).is_ok());
                if (!same_bits(a, b)) std::printf("width %u, %llu qubits, wild %d\n", w, (unsigned long long)qubits, wild);
                CHECK(same_bits(a, b));
            }
        }

        // A failing gate in the middle of what would be one group: the gates before it applied,
        // none after it, the gate's own error.
        for (const std::uint64_t qubits : {6u, 17u}) {
            std::vector<Gate> gates;
            for (int i = 0; i < 10; ++i) gates.push_back(random_gate(qubits, rng, false));
            const std::uint64_t bad[3] = {1, qubits, 0};
            gates.push_back(make(GateKind::cy, bad, 0.0));  // in-range control, target out of range
            for (int i = 0; i < 10; ++i) gates.push_back(random_gate(qubits, rng, false));
            StateVector a = random_state(qubits, rng);
            StateVector b = copy_of(a);
            const engine::Status ra = circuit::apply_gate_list(gates, a);
            const engine::Status rb = one_by_one(gates, b);
            CHECK(!ra.is_ok() && same_status(ra, rb));
            CHECK(ra.error().message == "control/target index out of range");
            CHECK(same_bits(a, b));
        }

        // Stopped between passes, on a state handled gate by gate and on one larger than a tile.
        for (const std::uint64_t qubits : {3u, 16u})
            if (stops_after_whole_gates(w, qubits, rng) != 0) return 1;

        // Long circuits: qubits move in and out of the lowest positions many times over, and
        // must all be back in place at the end and before a gate that fails.
        for (const bool failing : {false, true}) {
            const std::uint64_t qubits = 18;
            std::vector<Gate> gates;
            for (int i = 0; i < 400; ++i) gates.push_back(random_gate(qubits, rng, false));
            if (failing) {
                const std::uint64_t bad[3] = {2, 9, qubits};
                gates.push_back(make(GateKind::ccx, bad, 0.0));
                for (int i = 0; i < 10; ++i) gates.push_back(random_gate(qubits, rng, false));
            }
            StateVector a = random_state(qubits, rng);
            StateVector b = copy_of(a);
            const engine::Status ra = circuit::apply_gate_list(gates, a);
            const engine::Status rb = one_by_one(gates, b);
            CHECK(same_status(ra, rb) && ra.is_ok() == !failing);
            if (!same_bits(a, b)) std::printf("width %u, long circuit, failing %d\n", w, failing);
            CHECK(same_bits(a, b));
        }
    }
    engine::set_lane_width(native_width);
    // Every width the processor runs passed; say which were left out.
    if (!missing.empty()) SKIP(("lanes of width " + missing + " not compared: the processor lacks their instructions").c_str());
    return 0;
}
