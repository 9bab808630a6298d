// A fixed workload whose results are written to stdout as raw bytes, so that two builds (another
// processor, compiler or optimisation level) can be compared byte for byte. Each section is a
// text line "name size" followed by `size` bytes:
//   draws-*   the generator's first 1,000 draws for three seeds, and 1,000 unit draws;
//   gates     a 14-qubit state after 600 random gates of all twenty kinds, gate by gate;
//   replay    the same gates replayed as one circuit (grouped and tiled);
//   native    that state after a run of the five native kernels;
//   counts-*  measurement counts (index, count pairs) under each sampling plan a state of at
//             most 18 qubits reaches: bisection or guided search, dense or hashed counting.
// The gates, angles and seeds come from the project's own generator, so the workload is the same
// on every platform; the angles reach a few thousand radians, where the C library's cos and sin
// reduce their argument. Nothing here makes a NaN.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "circuit/circuit.h"
#include "engine/engine.h"
#include "native/native.h"
#include "sampling/sampling.h"

using circuit::Gate;
using circuit::GateKind;
using engine::StateVector;
using sampling::SampleGenerator;

namespace {

void section(const char* name, const void* bytes, std::size_t size) {
    std::printf("%s %zu\n", name, size);
    std::fwrite(bytes, 1, size, stdout);
}

template <class T>
void section(const char* name, const std::vector<T>& values) {
    section(name, values.data(), values.size() * sizeof(T));
}

void section(const char* name, const StateVector& sv) {
    section(name, sv.data(), sv.length() * sizeof(engine::Amplitude));
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fixed_workload: %s failed\n", what);
    std::exit(1);
}

void require(const engine::Status& status, const char* what) {
    if (!status.is_ok()) fail(what);
}

StateVector fresh(std::uint64_t n) {
    auto created = StateVector::create(n, 0);
    if (!created.has_value()) fail("StateVector::create");
    return std::move(created.value());
}

// `n` random gates over `qubits` qubits: kinds uniform over all twenty, distinct operands,
// angles of magnitude up to 10, 100 or 1000 radians.
std::vector<Gate> random_gates(std::uint64_t qubits, int n, SampleGenerator& rng) {
    std::vector<Gate> gates;
    for (int i = 0; i < n; ++i) {
        Gate g{static_cast<GateKind>(rng.draw64() % circuit::kGateKinds), {}};
        std::uint64_t q[3];
        for (int j = 0; j < 3; ++j) {
            bool repeated = true;
            while (repeated) {
                q[j] = rng.draw64() % qubits;
                repeated = false;
                for (int k = 0; k < j; ++k) repeated = repeated || q[k] == q[j];
            }
        }
        const double scale[] = {10.0, 100.0, 1000.0};
        const double angle = (2.0 * rng.draw_unit() - 1.0) * scale[rng.draw64() % 3];
        switch (g.kind) {
            case GateKind::rx: case GateKind::ry: case GateKind::rz:
                g.slot[0].qubit = q[0];
                g.slot[1].angle = angle;
                break;
            case GateKind::cp:
                g.slot[0].qubit = q[0];
                g.slot[1].qubit = q[1];
                g.slot[2].angle = angle;
                break;
            default:
                for (int j = 0; j < 3; ++j) g.slot[j].qubit = q[j];  // unused slots are ignored
        }
        gates.push_back(g);
    }
    return gates;
}

std::vector<sampling::OutcomeCount> counts(StateVector& sv, std::uint64_t shots, std::optional<std::uint64_t> seed) {
    auto drawn = sampling::sample_counts(sv.data(), sv.length(), sv.rng(), shots, seed);
    if (!drawn.has_value()) fail("sample_counts");
    return std::move(drawn.value());
}

}  // namespace

int main() {
    const std::uint64_t seeds[] = {0, 42, 0xFFFFFFFFFFFFFFFFu};
    const char* draw_names[] = {"draws-0", "draws-42", "draws-max"};
    for (int s = 0; s < 3; ++s) {
        SampleGenerator g = SampleGenerator::seeded(seeds[s]);
        std::vector<std::uint64_t> draws(1000);
        for (auto& d : draws) d = g.draw64();
        section(draw_names[s], draws);
    }
    SampleGenerator unit = SampleGenerator::seeded(7);
    std::vector<double> units(1000);
    for (auto& u : units) u = unit.draw_unit();
    section("draws-unit", units);

    SampleGenerator rng = SampleGenerator::seeded(2024);
    const std::vector<Gate> gates = random_gates(14, 600, rng);
    StateVector by_gate = fresh(14);
    for (const Gate& g : gates) require(circuit::apply_gate(by_gate, g), "apply_gate");
    section("gates", by_gate);
    StateVector replayed = fresh(14);
    require(circuit::apply_gate_list(gates, replayed), "apply_gate_list");
    section("replay", replayed);

    native::AmplitudeView view(reinterpret_cast<native::NativeAmplitude*>(by_gate.data()), by_gate.length());
    for (std::uint64_t i = 0; i < 14; ++i) {
        const std::uint64_t a = i, b = (i + 5) % 14, c = (i + 9) % 14;
        native::native_h(view, a);
        native::native_cx(view, a, b);
        native::native_ccx(view, a, b, c);
        native::native_cswap(view, c, a, b);
        native::native_x(view, b);
    }
    section("native", by_gate);

    // 14 qubits (2^14 indices, always counted densely): few shots bisect, many use the guide.
    section("counts-bisection-dense", counts(replayed, 100, 1));
    section("counts-guided-dense", counts(replayed, 100000, 2));
    section("counts-unseeded", counts(replayed, 1000, std::nullopt));  // one draw of the state's own generator
    // 18 qubits, uneven weights: fewer shots than a quarter of the indices count in a hash table.
    StateVector wide = fresh(18);
    for (std::uint64_t q = 0; q < 18; ++q) {
        Gate ry{GateKind::ry, {}};
        ry.slot[0].qubit = q;
        ry.slot[1].angle = 0.3 + 0.1 * static_cast<double>(q);
        require(circuit::apply_gate(wide, ry), "ry");
    }
    section("counts-bisection-hashed", counts(wide, 1000, 3));
    section("counts-guided-hashed", counts(wide, 20000, 4));
    return 0;
}
