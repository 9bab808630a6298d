// Every vector build of the gate loops (and of the native exchange kernels) against the plain
// one, bit for bit, on the same states: every gate, operands on qubits 0, 1, 2, a middle one
// and the top one in every combination (and every combination on small registers, where the
// vector loops meet their smallest groups), on states full of signed zeros, infinities, NaNs of
// both signs and several payloads, subnormals and values whose sums overflow. On a state large
// enough for the loops to walk through skipped lines, the gates whose selections skip them, and
// every gate on two qubits over every pair of qubits 0 to 3 and the top one.
//
// A build this processor cannot run is reported as a skip with its name, after every build it
// can run has passed: exit status 77 and the reason as the last line on stdout.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/kernels.h"
#include "gate_calls.h"
#include "native/native.h"

using engine::Amplitude;
using engine::LoopPath;
using engine::StateVector;
using engine::Status;
using gate_calls::GateInfo;
using State = std::vector<Amplitude>;

namespace {

std::uint64_t next_random(std::uint64_t& s) {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

double random_part(std::uint64_t& s) {
    const std::uint64_t r = next_random(s), sign = r & 0x8000000000000000u, low = next_random(s);
    switch (r % 12) {
        case 0: return from_bits(sign);                                            // ±0.0
        case 1: return from_bits(sign | 0x7FF0000000000000u);                      // ±inf
        case 2: return from_bits(sign | 0x7FF8000000000000u | (low & 0xFFFFu));   // quiet NaN, some payload
        case 3: return from_bits(sign | (low & 0x000FFFFFFFFFFFFFu));              // subnormal
        case 4: return sign ? -1.7e308 : 1.7e308;                                  // sums overflow
        default: {                                                                  // finite, around 1
            const std::uint64_t exponent = 0x3F0u + (low >> 54) % 0x20u;
            return from_bits(sign | (exponent << 52) | (low & 0x000FFFFFFFFFFFFFu));
        }
    }
}

State random_state(std::uint64_t n, std::uint64_t& seed) {
    State st(std::uint64_t{1} << n);
    for (Amplitude& a : st) a = {random_part(seed), random_part(seed)};
    return st;
}

int failures = 0;

// One gate call from `start`, on the plain loops and on each of `paths`: the same outcome, the
// same bits. The plain loop runs once for all of them.
void compare(const std::vector<LoopPath>& paths, const GateInfo& info, std::uint64_t n, const State& start,
             const std::uint64_t* o, double theta) {
    auto run = [&](LoopPath p, StateVector& sv) {
        std::memcpy(sv.data(), start.data(), start.size() * sizeof(Amplitude));
        engine::set_loop_path(p);
        return gate_calls::apply(info.gate, sv, o, theta);
    };
    // Two states of each size, kept from call to call: allocating the large ones is most of the time.
    static std::vector<std::pair<StateVector, StateVector>> scratch;
    while (scratch.size() <= n) {
        const std::uint64_t m = scratch.size();
        scratch.emplace_back(std::move(StateVector::create(m + (m == 0), 1).value()),
                             std::move(StateVector::create(m + (m == 0), 1).value()));
    }
    StateVector& plain = scratch[n].first;
    StateVector& vector = scratch[n].second;
    const Status want = run(LoopPath::kPlain, plain);
    for (const LoopPath path : paths) {
        const Status got = run(path, vector);
        const bool same_outcome =
            want.is_ok() == got.is_ok() && (want.is_ok() || want.error().message == got.error().message);
        if (same_outcome && std::memcmp(plain.data(), vector.data(), start.size() * sizeof(Amplitude)) == 0) continue;
        if (++failures > 20) continue;
        std::fprintf(stderr, "%s: %s(n=%llu; %llu, %llu, %llu; theta=%g) differs from the plain loop\n",
                     engine::loop_path_name(path), info.name, (unsigned long long)n, (unsigned long long)o[0],
                     (unsigned long long)o[1], (unsigned long long)o[2], theta);
    }
}

// Every gate with every operand combination from `pool`.
void compare_all(LoopPath path, std::uint64_t n, const std::vector<std::uint64_t>& pool, const std::vector<State>& states) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> angles = {0.3, -2.9, 0.0, -0.0, 1e300, inf, nan};
    gate_calls::for_each_call(pool, angles, [&](const GateInfo& info, const std::uint64_t* o, double theta) {
        for (const State& st : states) compare({path}, info, n, st, o, theta);
    });
}

// The native kernels, by name and operand count.
struct NativeKernel {
    const char* name;
    int operands;
    void (*run)(native::AmplitudeView, const std::uint64_t*);
};

const NativeKernel kNative[] = {
    {"h_cpp", 1, [](native::AmplitudeView v, const std::uint64_t* o) { native::native_h(v, o[0]); }},
    {"x_cpp", 1, [](native::AmplitudeView v, const std::uint64_t* o) { native::native_x(v, o[0]); }},
    {"cx_cpp", 2, [](native::AmplitudeView v, const std::uint64_t* o) { native::native_cx(v, o[0], o[1]); }},
    {"ccx_cpp", 3, [](native::AmplitudeView v, const std::uint64_t* o) { native::native_ccx(v, o[0], o[1], o[2]); }},
    {"cswap_cpp", 3, [](native::AmplitudeView v, const std::uint64_t* o) { native::native_cswap(v, o[0], o[1], o[2]); }},
};

// One native kernel call from `start` on the plain exchange loop and on `path`: the same
// outcome (a bounds error or none), the same bits.
void compare_native(native::ExchangePath path, const NativeKernel& k, std::uint64_t n, const State& start,
                    const std::uint64_t* o) {
    auto run = [&](native::ExchangePath p, State& st) {
        st = start;
        native::set_exchange_path(p);
        try {
            k.run(native::AmplitudeView(reinterpret_cast<native::NativeAmplitude*>(st.data()), st.size()), o);
        } catch (const std::out_of_range&) {
            return false;
        }
        return true;
    };
    static State plain, vector;  // kept from call to call, as in compare
    const bool want = run(native::ExchangePath::kPlain, plain), got = run(path, vector);
    if (want == got && std::memcmp(plain.data(), vector.data(), start.size() * sizeof(Amplitude)) == 0) return;
    if (++failures > 20) return;
    std::fprintf(stderr, "native path %d: %s(n=%llu; %llu, %llu, %llu) differs from the plain loop\n", int(path),
                 k.name, (unsigned long long)n, (unsigned long long)o[0], (unsigned long long)o[1],
                 (unsigned long long)o[2]);
}

void compare_native_all(native::ExchangePath path, std::uint64_t n, const std::vector<std::uint64_t>& pool,
                        const State& st) {
    for (const NativeKernel& k : kNative) {
        const std::size_t p = pool.size();
        const std::size_t combos = k.operands == 1 ? p : k.operands == 2 ? p * p : p * p * p;
        for (std::size_t c = 0; c < combos; ++c) {
            const std::uint64_t o[3] = {pool[c % p], pool[c / p % p], pool[c / (p * p) % p]};
            compare_native(path, k, n, st, o);
        }
    }
}

// Whether `path` hands the functors several amplitudes at once for a selection on n qubits
// (rather than falling back to the plain loops, which would make the comparisons above moot).
bool runs_lanes(LoopPath path, std::uint64_t n, std::uint64_t q) {
    std::size_t widest = 0;
    std::vector<Amplitude> amps(std::size_t{1} << n);
    engine::set_loop_path(path);
    const engine::PairSelection<1> sel{engine::fixed_bits(q), 0, 0, std::uint64_t{1} << q};
    const bool ok = engine::for_each_pair(amps.data(), n, sel, engine::WidestProbe{&widest}).is_ok();
    return ok && widest > sizeof(Amplitude);
}

}  // namespace

int main() {
    static_assert(sizeof(native::NativeAmplitude) == sizeof(Amplitude));
    std::string missing;
    auto note_missing = [&missing](const char* name) {
        missing += std::string(missing.empty() ? "" : ", ") + name;
    };
    // On a state large enough to stream from memory (where the loops walk through the runs of
    // lines that control and diagonal qubits 2 and 3 skip, and the AVX-512 build runs on 256-bit
    // registers unless qubit 1 splits the lines): those gates, rotations on the lowest qubits,
    // selections that split the lines, and exchanges with fixed lane bits (which in a cache run
    // on the plain loop).
    const std::uint64_t big = engine::kStreamFromQubits;
    std::uint64_t seed = 77;
    const State big_state = random_state(big, seed);
    struct Call {
        gate_calls::G gate;
        std::uint64_t o[3];
    };
    using gate_calls::G;
    const Call walking[] = {{G::z, {2}},          {G::t, {3}},           {G::cz, {2, 3}},       {G::cx, {2, 0}},
                            {G::cy, {2, big - 1}}, {G::ccx, {1, 2, 4}}, {G::cswap, {3, 0, 2}}, {G::rx, {0}},
                            {G::sx, {1}},          {G::swap, {0, 2}},    {G::cx, {1, 2}},       {G::swap, {2, 1}},
                            {G::cx, {1, big - 1}}, {G::x, {0}},          {G::swap, {0, 1}},     {G::cx, {1, 0}},
                            {G::ccx, {0, 1, big - 1}}};
    const std::vector<std::uint64_t> corners = {0, 1, 2, 3, big - 1};
    std::vector<LoopPath> available;

    for (const LoopPath path : {LoopPath::kBaseline, LoopPath::kAvx2, LoopPath::kAvx512}) {
        if (!engine::loop_path_available(path)) {
            note_missing(engine::loop_path_name(path));
            continue;
        }
        for (std::uint64_t q : {0, 1, 2, 10}) {
            if (!runs_lanes(path, 11, q)) {
                ++failures;
                std::fprintf(stderr, "%s: a pair loop on qubit %llu ran without lanes\n", engine::loop_path_name(path),
                             (unsigned long long)q);
            }
        }
        // Small registers: every combination, an operand out of range included.
        for (std::uint64_t n = 1; n <= 6; ++n) {
            std::vector<std::uint64_t> pool;
            for (std::uint64_t q = 0; q < n; ++q) pool.push_back(q);
            pool.push_back(n);
            compare_all(path, n, pool, {random_state(n, seed), random_state(n, seed)});
        }
        // Qubits 0, 1, 2, a middle one and the top one, in every mix.
        const std::uint64_t n = 11;
        compare_all(path, n, {0, 1, 2, n / 2, n - 1}, {random_state(n, seed)});
        available.push_back(path);
    }
    // The large state, for every path at once.
    for (const Call& call : walking) {
        const GateInfo& info = gate_calls::kGates[static_cast<int>(call.gate)];
        compare(available, info, big, big_state, call.o, 0.3);
    }
    // Every gate on two qubits, on every pair of qubits 0 to 3 and the top one: whether each
    // qubit is a lane bit, a walked bit or neither decides the loop and which registers it
    // stores, for index and pair loops alike. Both orders, except for the gates that select the
    // same pairs either way.
    gate_calls::for_each_call(corners, {0.3}, [&](const GateInfo& info, const std::uint64_t* o, double theta) {
        const bool symmetric = info.gate == G::cz || info.gate == G::cp;
        if (info.operands == 2 && o[0] != o[1] && !(symmetric && o[0] > o[1]))
            compare(available, info, big, big_state, o, theta);
    });
    engine::set_loop_path(LoopPath::kPlain);

    for (const native::ExchangePath path : {native::ExchangePath::kAvx2, native::ExchangePath::kAvx512}) {
        if (!native::exchange_path_available(path)) {
            note_missing(path == native::ExchangePath::kAvx2 ? "native AVX2" : "native AVX-512");
            continue;
        }
        for (std::uint64_t n = 1; n <= 6; ++n) {
            std::vector<std::uint64_t> pool;
            for (std::uint64_t q = 0; q < n; ++q) pool.push_back(q);
            pool.push_back(n);
            compare_native_all(path, n, pool, random_state(n, seed));
        }
        const std::uint64_t n = 11;
        compare_native_all(path, n, {0, 1, 2, n / 2, n - 1}, random_state(n, seed));
        for (const Call& call : walking) {
            for (const NativeKernel& k : kNative) {
                if (k.operands == gate_calls::kGates[static_cast<int>(call.gate)].operands)
                    compare_native(path, k, big, big_state, call.o);
            }
        }
    }
    native::set_exchange_path(native::ExchangePath::kPlain);

    if (failures != 0) {
        std::fprintf(stderr, "%d comparisons differ\n", failures);
        return 1;
    }
    if (!missing.empty()) {
        // The skip convention of tests/test_cpp.py: status 77, the reason as the last line.
        std::printf("this processor cannot run the %s loops; the others match the plain loops\n", missing.c_str());
        std::fflush(stdout);
        return 77;
    }
    return 0;
}
