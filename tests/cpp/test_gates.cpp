// The twenty gate operations against a plain reference: a loop over every index that builds the
// new amplitudes from a copy of the old ones, testing each index's bits, with each amplitude
// computed part by part as written for its gate. Random states with signed zeros, infinities and
// NaNs; every operand combination from a pool of in-range, out-of-range and >= 64 qubits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/kernels.h"
#include "check.h"
#include "gate_calls.h"


using engine::Amplitude;
using engine::ErrorKind;
using engine::StateVector;
using engine::Status;
using State = std::vector<Amplitude>;

namespace {

using gate_calls::G;
using gate_calls::GateInfo;
using gate_calls::kGates;
using gate_calls::apply;

StateVector fresh(std::uint64_t n) { return std::move(StateVector::create(n, 1).value()); }

// ---- Reference.

// Bit x of index i; a qubit at or above 64 has no bit in any index.
bool bit(std::uint64_t i, std::uint64_t x) { return x < 64 && ((i >> x) & 1) != 0; }
std::uint64_t mask(std::uint64_t x) { return x < 64 ? std::uint64_t{1} << x : 0; }

const double kH = 1.0 / std::sqrt(2.0);
const double kT = 0.7071067811865476;

// New amplitudes of a pair (a at the bit-0 index, b at the bit-1 index).
void pair_update(G g, Amplitude a, Amplitude b, double c, double s, Amplitude& na, Amplitude& nb) {
    switch (g) {
        case G::y:
        case G::cy:
            na = {(-0.0) * b.re + b.im, (-0.0) * b.im - b.re};
            nb = {0.0 * a.re - a.im, 0.0 * a.im + a.re};
            return;
        case G::h:
            na = {(a.re + b.re) * kH, (a.im + b.im) * kH};
            nb = {(a.re - b.re) * kH, (a.im - b.im) * kH};
            return;
        case G::sx:
            na = {(0.5 * a.re - 0.5 * a.im) + (0.5 * b.re + 0.5 * b.im),
                  (0.5 * a.im + 0.5 * a.re) + (0.5 * b.im - 0.5 * b.re)};
            nb = {(0.5 * a.re + 0.5 * a.im) + (0.5 * b.re - 0.5 * b.im),
                  (0.5 * a.im - 0.5 * a.re) + (0.5 * b.im + 0.5 * b.re)};
            return;
        case G::sxdg:
            na = {(0.5 * a.re + 0.5 * a.im) + (0.5 * b.re - 0.5 * b.im),
                  (0.5 * a.im - 0.5 * a.re) + (0.5 * b.im + 0.5 * b.re)};
            nb = {(0.5 * a.re - 0.5 * a.im) + (0.5 * b.re + 0.5 * b.im),
                  (0.5 * a.im + 0.5 * a.re) + (0.5 * b.im - 0.5 * b.re)};
            return;
        case G::rx:
            na = {(0.0 * b.re + s * b.im) + c * a.re, (0.0 * b.im - s * b.re) + c * a.im};
            nb = {(0.0 * a.re + s * a.im) + c * b.re, (0.0 * a.im - s * a.re) + c * b.im};
            return;
        case G::ry:
            na = {c * a.re - s * b.re, c * a.im - s * b.im};
            nb = {c * b.re + s * a.re, c * b.im + s * a.im};
            return;
        default:
            return;
    }
}

// New amplitude of a diagonal gate from the old one.
Amplitude phase_update(G g, Amplitude v, double c, double s) {
    switch (g) {
        case G::z:
        case G::cz: return {-v.re, -v.im};
        case G::s: return {0.0 * v.re - v.im, 0.0 * v.im + v.re};
        case G::sdg: return {0.0 * v.re + v.im, 0.0 * v.im - v.re};
        case G::t: return {kT * v.re - kT * v.im, kT * v.im + kT * v.re};
        case G::tdg: return {kT * v.re + kT * v.im, kT * v.im - kT * v.re};
        case G::rz:
        case G::cp: return {c * v.re - s * v.im, c * v.im + s * v.re};
        default: return v;
    }
}

struct Outcome {
    bool ok;
    ErrorKind kind;
    std::string message;
};

Outcome fail(const char* message) { return {false, ErrorKind::kIndexError, message}; }

// Applies gate g to `st` the plain way: range checks, then one ascending scan of all indices.
Outcome reference(G g, State& st, std::uint64_t n, const std::uint64_t* o, double theta) {
    const std::uint64_t len = std::uint64_t{1} << n;
    const std::uint64_t q = o[0];
    switch (g) {
        case G::x: case G::y: case G::h: case G::sx: case G::sxdg: case G::rx: case G::ry: {
            if (q >= n) return fail(engine::msg::kQubitRange);
            const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
            State next = st;
            for (std::uint64_t i = 0; i < len; ++i) {
                if (g == G::x) {
                    next[i] = st[i ^ mask(q)];
                } else if (!bit(i, q)) {
                    const std::uint64_t j = i | mask(q);
                    pair_update(g, st[i], st[j], c, s, next[i], next[j]);
                }
            }
            st = next;
            return {true, {}, {}};
        }
        case G::z: case G::s: case G::sdg: case G::t: case G::tdg: case G::rz: {
            if (q >= n) return fail(engine::msg::kQubitRange);
            const double c = std::cos(theta * 0.5), s = std::sin(theta * 0.5);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (g == G::rz) st[i] = phase_update(g, st[i], c, bit(i, q) ? s : -s);
                else if (bit(i, q)) st[i] = phase_update(g, st[i], 0, 0);
            }
            return {true, {}, {}};
        }
        case G::cx:
            if (o[0] >= n || o[1] >= n) return fail(engine::msg::kControlTargetRange);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (bit(i, o[0]) && !bit(i, o[1])) std::swap(st[i], st[i | mask(o[1])]);
            }
            return {true, {}, {}};
        case G::swap:
            if (o[0] >= n || o[1] >= n) return fail(engine::msg::kSwapRange);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (bit(i, o[0]) && !bit(i, o[1])) std::swap(st[i], st[i ^ (mask(o[0]) | mask(o[1]))]);
            }
            return {true, {}, {}};
        case G::cy: {
            if (o[0] >= n) return {true, {}, {}};
            if (o[1] >= n) return fail(engine::msg::kControlTargetRange);
            State next = st;
            for (std::uint64_t i = 0; i < len; ++i) {
                if (bit(i, o[0]) && !bit(i, o[1])) {
                    const std::uint64_t j = i | mask(o[1]);
                    pair_update(g, st[i], st[j], 0, 0, next[i], next[j]);
                }
            }
            st = next;
            return {true, {}, {}};
        }
        case G::cz: case G::cp: {
            const double c = std::cos(theta), s = std::sin(theta);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (bit(i, o[0]) && bit(i, o[1])) st[i] = phase_update(g, st[i], c, s);
            }
            return {true, {}, {}};
        }
        case G::ccx: {
            if (o[2] >= n || o[0] >= n || o[1] >= n) return fail(engine::msg::kIndexRange);
            const std::uint64_t k = mask(o[0]) | mask(o[1]), t = mask(o[2]);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (((k ^ t) & i) == k) std::swap(st[i], st[i ^ t]);
            }
            return {true, {}, {}};
        }
        case G::cswap:
            if (o[0] >= n || o[1] >= n || o[2] >= n) return fail(engine::msg::kQubitRange);
            for (std::uint64_t i = 0; i < len; ++i) {
                if (bit(i, o[0]) && bit(i, o[1]) && !bit(i, o[2])) {
                    std::swap(st[i], st[i ^ (mask(o[1]) | mask(o[2]))]);
                }
            }
            return {true, {}, {}};
    }
    return {true, {}, {}};
}

// ---- Random states.

// The NaN this machine produces for an invalid operation. Input NaNs use the same pattern, so
// that whichever operand NaN an operation passes on, the result bits are determined.
double machine_nan() {
    volatile double inf = std::numeric_limits<double>::infinity();
    return inf - inf;
}

double random_part(std::mt19937_64& gen, bool extremes) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    if (!extremes) return unit(gen);
    switch (gen() % 16) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::infinity();
        case 3: return -std::numeric_limits<double>::infinity();
        case 4: return machine_nan();
        case 5: return 1.7e308;  // sums overflow to infinity
        case 6: return -4.9e-324;
        default: return unit(gen);
    }
}

State random_state(std::uint64_t n, std::mt19937_64& gen, bool extremes) {
    State st(std::uint64_t{1} << n);
    for (Amplitude& a : st) a = {random_part(gen, extremes), random_part(gen, extremes)};
    return st;
}

bool same_bits(const State& a, const Amplitude* b) { return std::memcmp(a.data(), b, a.size() * sizeof(Amplitude)) == 0; }

// Bit equality, except that any two NaNs match: a NaN angle makes NaN factors that meet NaN
// amplitudes, and which of two NaN operands an operation passes on is the compiler's choice.
bool same_up_to_nan(const State& a, const Amplitude* b) {
    auto eq = [](double x, double y) {
        return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i].re, b[i].re) || !eq(a[i].im, b[i].im)) return false;
    }
    return true;
}

int failures = 0;

void report(const GateInfo& info, std::uint64_t n, const std::uint64_t* o, double theta, const char* what) {
    if (++failures > 20) return;
    std::fprintf(stderr, "%s(n=%llu; %llu, %llu, %llu; theta=%g): %s\n", info.name, (unsigned long long)n,
                 (unsigned long long)o[0], (unsigned long long)o[1], (unsigned long long)o[2], theta, what);
}

// One gate call on one state: the engine against the reference, result and error alike.
void compare(const GateInfo& info, std::uint64_t n, const State& start, const std::uint64_t* o, double theta) {
    StateVector sv = fresh(n);
    std::memcpy(sv.data(), start.data(), start.size() * sizeof(Amplitude));
    State expected = start;
    const Outcome want = reference(info.gate, expected, n, o, theta);
    const Status got = apply(info.gate, sv, o, theta);
    if (got.is_ok() != want.ok) return report(info, n, o, theta, got.is_ok() ? "succeeded" : "failed");
    if (!want.ok) {
        if (got.error().kind != want.kind || got.error().message != want.message) {
            return report(info, n, o, theta, ("wrong error: " + got.error().message).c_str());
        }
        if (!same_bits(start, sv.data())) report(info, n, o, theta, "state changed by a failed call");
        return;
    }
    const bool match = std::isfinite(theta) ? same_bits(expected, sv.data()) : same_up_to_nan(expected, sv.data());
    if (!match) report(info, n, o, theta, "amplitudes differ");
}

void compare_all(std::uint64_t n, const std::vector<std::uint64_t>& pool, const std::vector<State>& states) {
    const double kPi = 3.141592653589793;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> angles = {0.3, -2.9, kPi, 0.0, -0.0, 1e300, inf, -inf, nan};
    gate_calls::for_each_call(pool, angles, [&](const GateInfo& info, const std::uint64_t* o, double theta) {
        for (const State& st : states) compare(info, n, st, o, theta);
    });
}

double part(const StateVector& sv, std::uint64_t i, bool im) { return im ? sv.data()[i].im : sv.data()[i].re; }
std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

int main() {
    std::mt19937_64 gen(20240611);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

    // Every build of the loops this processor runs (tests/cpp/test_vector_paths.cpp compares
    // them with the plain one directly, and says which it cannot run).
    for (const engine::LoopPath path : {engine::LoopPath::kPlain, engine::LoopPath::kBaseline, engine::LoopPath::kAvx2,
                                        engine::LoopPath::kAvx512}) {
        if (!engine::set_loop_path(path)) continue;
        // Every operand combination on small registers, operands from 0 to beyond 64.
        for (std::uint64_t n : {1, 2, 3, 4, 6}) {
            std::vector<std::uint64_t> pool;
            for (std::uint64_t q = 0; q < n; ++q) pool.push_back(q);
            for (std::uint64_t q : {n, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{1000}, top}) pool.push_back(q);
            compare_all(n, pool, {random_state(n, gen, true), random_state(n, gen, false)});
        }
        // A wider register: bottom, neighbours in the middle, top.
        compare_all(10, {0, 1, 4, 5, 9, 10, 64}, {random_state(10, gen, true)});
    }
    CHECK(failures == 0);

    // Fixed values that the formulas must produce, independent of the reference above.
    {
        StateVector sv = fresh(1);
        CHECK(engine::h(sv, 0).is_ok());
        CHECK(bits_of(part(sv, 0, false)) == 0x3FE6A09E667F3BCC && bits_of(part(sv, 1, false)) == 0x3FE6A09E667F3BCC);
        CHECK(engine::h(sv, 0).is_ok());
        CHECK(part(sv, 0, false) == 0.9999999999999998 && bits_of(part(sv, 1, false)) == 0);
    }
    {
        StateVector sv = fresh(1);
        CHECK(engine::y(sv, 0).is_ok());
        CHECK(bits_of(part(sv, 0, false)) == 0 && bits_of(part(sv, 0, true)) == 0x8000000000000000);
        CHECK(part(sv, 1, false) == 0.0 && part(sv, 1, true) == 1.0);
    }
    {
        StateVector sv = fresh(1);
        CHECK(engine::rx(sv, 0, 3.141592653589793).is_ok());
        CHECK(part(sv, 0, false) == 6.123233995736766e-17 && bits_of(part(sv, 0, true)) == 0);
        CHECK(bits_of(part(sv, 1, false)) == 0 && part(sv, 1, true) == -1.0);
    }
    {
        StateVector sv = fresh(3);
        CHECK(engine::x(sv, 0).is_ok() && engine::x(sv, 1).is_ok());
        CHECK(engine::cp(sv, 0, 1, 3.141592653589793).is_ok());
        CHECK(part(sv, 3, false) == -1.0 && part(sv, 3, true) == 1.2246467991473532e-16);
    }

    // A selection that would reach past the array is refused before anything is touched.
    {
        Amplitude amps[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
        int calls = 0;
        auto count = [&calls](Amplitude&, Amplitude&) { ++calls; };
        const engine::PairSelection<1> beyond{engine::fixed_bits(2), 0, 0, 4};
        CHECK(engine::for_each_pair(amps, 2, beyond, count).error().kind == ErrorKind::kPanic);
        const engine::PairSelection<2> stray{engine::fixed_bits(0, 1), 0, 0, 8};
        CHECK(!engine::for_each_pair(amps, 2, stray, count).is_ok());
        auto touch = [&calls](Amplitude&) { ++calls; };
        CHECK(!engine::for_each_index(amps, 2, engine::fixed_bits(0, 2), touch).is_ok());
        CHECK(calls == 0);
    }
    return 0;
}
