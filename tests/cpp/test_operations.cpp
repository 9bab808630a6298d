// Operations beyond the twenty gates (2x2 unitaries under any controls, 4x4 unitaries) in the
// tiled replay against one by one on the whole state, bit for bit, on every loop path, lane width
// and thread count; and dynamic runs: branching by measurement, reset and classical branches,
// the same shots for the same seed, and the number of states alive at once.
#include <stdlib.h>  // setenv, unsetenv

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "circuit/circuit.h"
#include "engine/kernels.h"
#include "engine/lane_tile.h"
#include "engine/workers.h"
#include "primitives/primitives.h"

using circuit::Gate;
using circuit::GateKind;
using circuit::Operation;
using engine::Amplitude;
using engine::StateVector;

namespace {

StateVector random_state(std::uint64_t n, std::mt19937_64& rng) {
    StateVector sv = std::move(StateVector::create(n, 1).value());
    std::normal_distribution<double> u;
    for (std::uint64_t i = 0; i < sv.length(); ++i) sv.data()[i] = {u(rng), u(rng)};
    return sv;
}

StateVector copy_of(const StateVector& sv) {
    StateVector c = std::move(StateVector::create(sv.n_qubits(), 1).value());
    std::memcpy(c.data(), sv.data(), sv.length() * sizeof(Amplitude));
    return c;
}

bool same_bits(const StateVector& a, const StateVector& b) {
    return std::memcmp(a.data(), b.data(), a.length() * sizeof(Amplitude)) == 0;
}

// Random unitaries: the matrices of x, z and a phase (which take loops of their own), and dense ones.
std::vector<Amplitude> random_matrix(int size, std::mt19937_64& rng) {
    std::normal_distribution<double> u;
    std::vector<Amplitude> m(static_cast<std::size_t>(size * size));
    for (Amplitude& a : m) a = {u(rng), u(rng)};
    if (size == 2) {
        switch (rng() % 4) {
            case 0: m = {{0, 0}, {1, 0}, {1, 0}, {0, 0}}; break;
            case 1: m = {{1, 0}, {0, 0}, {0, 0}, {-1, 0}}; break;
            case 2: m = {{1, 0}, {0, 0}, {0, 0}, {std::cos(u(rng)), std::sin(u(rng))}}; break;
            default: break;
        }
    }
    return m;
}

// A random list: gates of the twenty, 2x2 unitaries under 0 to n-1 controls (each reading 0 or 1)
// and 4x4 unitaries under up to two. The matrices live in `store`.
std::vector<Operation> random_list(std::uint64_t n, std::size_t count, std::mt19937_64& rng,
                                   std::vector<std::vector<Amplitude>>& store) {
    std::vector<Operation> ops;
    store.reserve(store.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint64_t> q(n);
        for (std::uint64_t j = 0; j < n; ++j) q[j] = j;
        std::shuffle(q.begin(), q.end(), rng);
        Operation op;
        const unsigned pick = static_cast<unsigned>(rng() % 3);
        if (pick == 0) {
            op.gate = Gate{static_cast<GateKind>(rng() % 13), {}};  // single-qubit kinds
            op.gate.slot[0].qubit = q[0];
            op.gate.slot[1].angle = 0.7;
        } else if (pick == 1 || n < 2) {
            op.shape = Operation::Shape::unitary;
            op.gate.slot[0].qubit = q[0];
            const std::uint64_t k = rng() % n;
            for (std::uint64_t j = 1; j <= k; ++j) {
                op.controls |= std::uint64_t{1} << q[j];
                if (rng() % 3) op.values |= std::uint64_t{1} << q[j];
            }
            op.matrix = store.emplace_back(random_matrix(2, rng)).data();
        } else {
            op.shape = Operation::Shape::unitary2;
            op.gate.slot[0].qubit = q[0];
            op.gate.slot[1].qubit = q[1];
            const std::uint64_t k = std::min<std::uint64_t>(rng() % 3, n - 2);
            for (std::uint64_t j = 2; j < 2 + k; ++j) {
                op.controls |= std::uint64_t{1} << q[j];
                if (rng() % 2) op.values |= std::uint64_t{1} << q[j];
            }
            op.matrix = store.emplace_back(random_matrix(4, rng)).data();
        }
        ops.push_back(op);
    }
    return ops;
}

// Replayed lists against one by one on the plain loops, one thread: every lane width, loop path
// and thread count gives the same bits.
int replay_matches_one_by_one() {
    std::mt19937_64 rng(16);
    struct Case {
        std::uint64_t n;
        std::size_t ops;
    };
    for (const Case c : {Case{1, 20}, Case{3, 60}, Case{8, 80}, Case{14, 80}, Case{17, 40}}) {
        for (int round = 0; round < (c.n < 14 ? 6 : 1); ++round) {
            std::vector<std::vector<Amplitude>> store;
            const std::vector<Operation> ops = random_list(c.n, c.ops, rng, store);
            const StateVector start = random_state(c.n, rng);
            engine::set_loop_path(engine::LoopPath::kPlain);
            StateVector reference = copy_of(start);
            for (const Operation& op : ops) CHECK(circuit::apply_operation(reference, op));
            for (const unsigned w : {engine::kBaselineLanes, engine::kAvx2Lanes, engine::kAvx512Lanes}) {
                if (!engine::lane_width_supported(w)) continue;
                engine::set_lane_width(w);
                for (const auto path : {engine::LoopPath::kPlain, engine::LoopPath::kBaseline, engine::LoopPath::kAvx2,
                                        engine::LoopPath::kAvx512}) {
                    if (!engine::set_loop_path(path)) continue;
                    for (const char* threads : {"1", "2", "3"}) {
                        setenv(engine::workers::kSetting, threads, 1);
                        StateVector replayed = copy_of(start);
                        CHECK(circuit::apply_operation_list(ops, replayed));
                        StateVector direct = copy_of(start);
                        for (const Operation& op : ops) CHECK(circuit::apply_operation(direct, op));
                        if (!same_bits(replayed, reference) || !same_bits(direct, reference)) {
                            std::printf("n=%llu width %u path %s threads %s differ\n", (unsigned long long)c.n, w,
                                        engine::loop_path_name(path), threads);
                            return 1;
                        }
                    }
                    unsetenv(engine::workers::kSetting);
                }
            }
        }
    }
    engine::set_loop_path(engine::loop_path());
    return 0;
}

// On a state large enough that single operations share their loops out too (2^20 amplitudes), on
// the loops this processor takes: the same bits on 1, 2 and 3 threads.
int threads_give_the_same_bits() {
    std::mt19937_64 rng(20);
    std::vector<std::vector<Amplitude>> store;
    const std::vector<Operation> ops = random_list(20, 10, rng, store);
    const StateVector start = random_state(20, rng);
    StateVector reference = copy_of(start);
    for (const Operation& op : ops) CHECK(circuit::apply_operation(reference, op));
    for (const char* threads : {"2", "3"}) {
        setenv(engine::workers::kSetting, threads, 1);
        StateVector replayed = copy_of(start);
        CHECK(circuit::apply_operation_list(ops, replayed));
        StateVector direct = copy_of(start);
        for (const Operation& op : ops) CHECK(circuit::apply_operation(direct, op));
        CHECK(same_bits(replayed, reference) && same_bits(direct, reference));
    }
    unsetenv(engine::workers::kSetting);
    return 0;
}

// Bad operands fail before any amplitude changes, replayed or not.
int bad_operands_change_nothing() {
    std::mt19937_64 rng(3);
    const std::vector<Amplitude> m = random_matrix(4, rng);
    Operation target_is_control{Operation::Shape::unitary, Gate{}, 0b110, 0b010, m.data()};
    target_is_control.gate.slot[0].qubit = 1;
    Operation outside{Operation::Shape::unitary2, Gate{}, 0, 0, m.data()};
    outside.gate.slot[0].qubit = 0;
    outside.gate.slot[1].qubit = 9;
    Operation values_outside_controls{Operation::Shape::unitary, Gate{}, 0b100, 0b1100, m.data()};
    for (const Operation& bad : {target_is_control, outside, values_outside_controls}) {
        const StateVector start = random_state(7, rng);
        StateVector sv = copy_of(start);
        CHECK(!circuit::apply_operation_list({bad}, sv));
        CHECK(same_bits(sv, start));
    }
    return 0;
}

using primitives::StepKind;
using primitives::TemplateGate;

TemplateGate gate(GateKind k, std::uint64_t q) {
    Gate g{k, {}};
    g.slot[0].qubit = q;
    return {g, -1};
}
TemplateGate step(StepKind kind, std::uint64_t q, std::uint64_t c = 0) {
    TemplateGate t{Gate{}, -1};
    t.step = kind;
    t.gate.slot[0].qubit = q;
    t.gate.slot[1].qubit = c;
    return t;
}
TemplateGate branch(std::uint64_t mask, std::uint64_t value, std::uint64_t target) {
    TemplateGate t{Gate{}, -1};
    t.step = StepKind::branch;
    t.controls = mask;
    t.values = value;
    t.target = target;
    return t;
}

std::vector<std::uint64_t> run(const std::vector<TemplateGate>& steps, std::uint64_t n, std::uint64_t shots,
                               std::uint64_t seed, primitives::DynamicStats* stats = nullptr) {
    primitives::Batch b;
    b.n_qubits = n;
    b.gates = steps;
    b.rows = 1;
    auto out = primitives::run_dynamic(b, shots, seed, 0, {}, stats);
    return out ? *out : std::vector<std::uint64_t>{~std::uint64_t{0}};
}

int dynamic_runs() {
    // h, measure into c0; when c0 reads 1, x on qubit 1; measure qubit 1 into c1: c1 == c0.
    const std::vector<TemplateGate> feed = {gate(GateKind::h, 0), step(StepKind::measure, 0, 0),
                                            branch(1, 1, 4), gate(GateKind::x, 1), step(StepKind::measure, 1, 1)};
    const auto shots = run(feed, 2, 2000, 7);
    std::uint64_t ones = 0;
    for (std::uint64_t s : shots) {
        CHECK(s == 0 || s == 3);
        ones += s == 3;
    }
    CHECK(ones > 850 && ones < 1150);  // binomial(2000, 1/2): 6.7 standard deviations
    CHECK(run(feed, 2, 2000, 7) == shots);
    setenv(engine::workers::kSetting, "2", 1);
    CHECK(run(feed, 2, 2000, 7) == shots);
    unsetenv(engine::workers::kSetting);
    CHECK(run(feed, 2, 2000, 8) != shots);

    // A jump into the middle of a run of gates: c0 = 1 takes x(1) then x(3), c0 = 0 x(2) then x(3).
    TemplateGate jump = branch(0, 0, 6);
    jump.step = StepKind::jump;
    const std::vector<TemplateGate> into = {gate(GateKind::h, 0), step(StepKind::measure, 0, 0), branch(1, 1, 5),
                                            gate(GateKind::x, 1), jump, gate(GateKind::x, 2), gate(GateKind::x, 3),
                                            step(StepKind::measure, 1, 1), step(StepKind::measure, 2, 2),
                                            step(StepKind::measure, 3, 3)};
    for (std::uint64_t s : run(into, 4, 300, 2)) CHECK(s == 0b1011 || s == 0b1100);

    // A reset leaves 0 whatever was measured; a qubit measured twice reads the same.
    const std::vector<TemplateGate> again = {gate(GateKind::h, 0), step(StepKind::measure, 0, 0), gate(GateKind::h, 1),
                                             step(StepKind::measure, 0, 2), step(StepKind::reset, 0),
                                             step(StepKind::measure, 0, 1)};
    for (std::uint64_t s : run(again, 2, 500, 1)) CHECK(s == 0 || s == 5);

    // Six qubits in superposition measured one by one, each followed by a gate: 64 branches, but
    // never more than seven states at once, depth first.
    std::vector<TemplateGate> wide;
    for (std::uint64_t q = 0; q < 6; ++q) wide.push_back(gate(GateKind::h, q));
    for (std::uint64_t q = 0; q < 6; ++q) {
        wide.push_back(step(StepKind::measure, q, q));
        wide.push_back(gate(GateKind::z, 6));
    }
    primitives::DynamicStats stats;
    const auto wide_shots = run(wide, 7, 20000, 3, &stats);
    CHECK(stats.branches == 64);
    CHECK(stats.most_states <= 7);
    std::vector<int> seen(64, 0);
    for (std::uint64_t s : wide_shots) seen[s] += 1;
    for (int count : seen) CHECK(count > 200 && count < 430);  // 312.5 expected, 6.4 sd either way

    // Branches may only go forward.
    CHECK(run({branch(1, 1, 0)}, 1, 1, 1).front() == ~std::uint64_t{0});
    return 0;
}

}  // namespace

int main() {
    if (int failed = replay_matches_one_by_one()) return failed;
    if (int failed = threads_give_the_same_bits()) return failed;
    if (int failed = bad_operands_change_nothing()) return failed;
    if (int failed = dynamic_runs()) return failed;
    return 0;
}
