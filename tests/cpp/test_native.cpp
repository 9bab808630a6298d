// The native kernels against plain full-scan references on random states (signed zeros,
// infinities and NaN payloads included), for every operand combination on 1 to 6 qubits,
// and their behaviour when a qubit index breaks the precondition.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/native.h"

using native::AmplitudeView;
using native::NativeAmplitude;
using State = std::vector<NativeAmplitude>;

static int failures = 0;

#define EXPECT(cond, ...)                                                   \
    do {                                                                    \
        if (!(cond)) {                                                      \
            std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                              \
            std::fprintf(stderr, "\n");                                     \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

// ---- References: scan every index, touch elements only through the checked accessor.

static void ref_h(AmplitudeView v, std::uint64_t q) {
    const double f = 1.0 / std::sqrt(2.0);
    const std::uint64_t step = std::uint64_t{1} << q;
    for (std::uint64_t base = 0; base < v.size(); base += 2 * step) {
        for (std::uint64_t j = 0; j < step; ++j) {
            const std::uint64_t i = base + j, k = i + step;
            const NativeAmplitude a = v.at(i), b = v.at(k);
            v.at(i) = {(b.re + a.re) * f, (b.im + a.im) * f};
            v.at(k) = {(a.re - b.re) * f, (a.im - b.im) * f};
        }
    }
}

static void exchange(AmplitudeView v, std::uint64_t i, std::uint64_t k) {
    const NativeAmplitude t = v.at(i);
    v.at(i) = v.at(k);
    v.at(k) = t;
}

static void ref_x(AmplitudeView v, std::uint64_t q) {
    const std::uint64_t step = std::uint64_t{1} << q;
    for (std::uint64_t base = 0; base < v.size(); base += 2 * step) {
        for (std::uint64_t j = 0; j < step; ++j) exchange(v, base + j, base + j + step);
    }
}

static void ref_cx(AmplitudeView v, std::uint64_t c, std::uint64_t t) {
    const std::uint64_t mc = std::uint64_t{1} << c, mt = std::uint64_t{1} << t;
    for (std::uint64_t n = 0; n < v.size(); ++n) {
        if ((n & mc) != 0 && (n & mt) == 0) exchange(v, n, n | mt);
    }
}

static void ref_ccx(AmplitudeView v, std::uint64_t c1, std::uint64_t c2, std::uint64_t t) {
    const std::uint64_t m = (std::uint64_t{1} << c1) | (std::uint64_t{1} << c2), mt = std::uint64_t{1} << t;
    for (std::uint64_t n = 0; n < v.size(); ++n) {
        if ((n & m) != m) continue;
        const std::uint64_t k = n ^ mt;
        if (n < k) exchange(v, n, k);
    }
}

static void ref_cswap(AmplitudeView v, std::uint64_t c, std::uint64_t t1, std::uint64_t t2) {
    const std::uint64_t mc = std::uint64_t{1} << c, m1 = std::uint64_t{1} << t1, m2 = std::uint64_t{1} << t2;
    for (std::uint64_t n = 0; n < v.size(); ++n) {
        if ((n & mc) == 0 || ((n & m1) != 0) == ((n & m2) != 0)) continue;
        const std::uint64_t k = n ^ m1 ^ m2;
        if (n < k) exchange(v, n, k);
    }
}

// An uncontrolled swap of qubits a and b, to state what cswap does when its control is a target.
static void ref_swap(AmplitudeView v, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t ma = std::uint64_t{1} << a, mb = std::uint64_t{1} << b;
    for (std::uint64_t n = 0; n < v.size(); ++n) {
        if ((n & ma) != 0 && (n & mb) == 0) exchange(v, n, n ^ ma ^ mb);
    }
}

// ---- Random states whose parts are drawn from the values that expose arithmetic and copying
// faults: signed zeros, infinities, quiet and signalling NaNs with payloads, subnormals, a small
// pool of exact values (so sums cancel to zeros of either sign), and arbitrary finite values.

static std::uint64_t next_random(std::uint64_t& s) {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

static std::uint64_t to_bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

static double random_part(std::uint64_t& s) {
    const std::uint64_t r = next_random(s), sign = r & 0x8000000000000000u, low = next_random(s);
    switch (r % 8) {
        case 0:
            return from_bits(sign);  // ±0.0
        case 1:
            return from_bits(sign | 0x7FF0000000000000u);  // ±inf
        case 2:
            return from_bits(sign | 0x7FF8000000000000u | (low & 0xFFFFFu));  // quiet NaN
        case 3:
            return from_bits(sign | 0x7FF0000000000000u | (low & 0xFFFFFu) | 1);  // signalling NaN
        case 4:
            return from_bits(sign | (low & 0x000FFFFFFFFFFFFFu));  // subnormal
        case 5: {
            static const double pool[] = {1.0, 0.5, 0.25, 0.7071067811865475, 3.0};
            return sign ? -pool[low % 5] : pool[low % 5];
        }
        default: {  // finite, with an exponent away from overflow
            const std::uint64_t exponent = 0x3C0u + (low >> 54) % 0x080u;
            return from_bits(sign | (exponent << 52) | (low & 0x000FFFFFFFFFFFFFu));
        }
    }
}

static State random_state(unsigned n_qubits, std::uint64_t& s) {
    State st(std::uint64_t{1} << n_qubits);
    for (auto& a : st) a = {random_part(s), random_part(s)};
    return st;
}

static AmplitudeView view_of(State& st) { return AmplitudeView(st.data(), st.size()); }

static bool same_bits(const State& a, const State& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(NativeAmplitude)) == 0;
}

// Equal bit for bit, except that a NaN may carry another payload or sign.
static bool same_bits_but_nan(const State& a, const State& b) {
    if (a.size() != b.size()) return false;
    auto same = [](double x, double y) { return std::isnan(x) ? std::isnan(y) : to_bits(x) == to_bits(y); };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i].re, b[i].re) || !same(a[i].im, b[i].im)) return false;
    }
    return true;
}

// ---- Tests

// The factor is the binary64 quotient 1.0 / sqrt(2.0), one ulp below the correctly rounded 1/sqrt(2):
// two Hadamards on |0> give 0.9999999999999998, not 1.0.
static void test_hadamard_factor() {
    State st = {{1.0, 0.0}, {0.0, 0.0}};
    native::native_h(view_of(st), 0);
    EXPECT(to_bits(st[0].re) == 0x3FE6A09E667F3BCCu && to_bits(st[1].re) == 0x3FE6A09E667F3BCCu, "%a %a", st[0].re,
           st[1].re);
    native::native_h(view_of(st), 0);
    EXPECT(st[0].re == 0.9999999999999998 && to_bits(st[1].re) == 0 && to_bits(st[0].im) == 0, "%a %a", st[0].re,
           st[1].re);
}

// Every kernel against its reference, for every operand combination on 1 to 6 qubits, operands
// equal to each other included, on a few random states each.
static void test_against_references() {
    std::uint64_t seed = 2024;
    for (unsigned n = 1; n <= 6; ++n) {
        for (int trial = 0; trial < 3; ++trial) {
            const State start = random_state(n, seed);
            for (std::uint64_t a = 0; a < n; ++a) {
                State got = start, want = start;
                native::native_h(view_of(got), a);
                ref_h(view_of(want), a);
                EXPECT(same_bits_but_nan(got, want), "h(%llu) on %u qubits", (unsigned long long)a, n);

                got = start, want = start;
                native::native_x(view_of(got), a);
                ref_x(view_of(want), a);
                EXPECT(same_bits(got, want), "x(%llu) on %u qubits", (unsigned long long)a, n);

                for (std::uint64_t b = 0; b < n; ++b) {
                    got = start, want = start;
                    native::native_cx(view_of(got), a, b);
                    ref_cx(view_of(want), a, b);
                    EXPECT(same_bits(got, want), "cx(%llu, %llu) on %u qubits", (unsigned long long)a,
                           (unsigned long long)b, n);

                    for (std::uint64_t c = 0; c < n; ++c) {
                        got = start, want = start;
                        native::native_ccx(view_of(got), a, b, c);
                        ref_ccx(view_of(want), a, b, c);
                        EXPECT(same_bits(got, want), "ccx(%llu, %llu, %llu) on %u qubits", (unsigned long long)a,
                               (unsigned long long)b, (unsigned long long)c, n);

                        got = start, want = start;
                        native::native_cswap(view_of(got), a, b, c);
                        ref_cswap(view_of(want), a, b, c);
                        EXPECT(same_bits(got, want), "cswap(%llu, %llu, %llu) on %u qubits", (unsigned long long)a,
                               (unsigned long long)b, (unsigned long long)c, n);
                    }
                }
            }
        }
    }
}

// Repeated operands: cx(q, q), ccx with the target among the controls, and cswap with equal
// targets change nothing; ccx(c, c, t) is cx(c, t). A cswap whose control is one of its targets
// swaps the two qubits when the control is the lower of them, and changes nothing when it is the
// higher one, whichever argument position it takes.
static void test_repeated_operands() {
    std::uint64_t seed = 7;
    const unsigned n = 4;
    const State start = random_state(n, seed);
    for (std::uint64_t c = 0; c < n; ++c) {
        State st = start;
        native::native_cx(view_of(st), c, c);
        EXPECT(same_bits(st, start), "cx(%llu, %llu)", (unsigned long long)c, (unsigned long long)c);
        for (std::uint64_t t = 0; t < n; ++t) {
            st = start;
            native::native_ccx(view_of(st), c, t, c);
            native::native_ccx(view_of(st), t, c, c);
            native::native_cswap(view_of(st), c, t, t);
            EXPECT(same_bits(st, start), "ccx/cswap with repeated operands %llu, %llu", (unsigned long long)c,
                   (unsigned long long)t);
            if (t == c) continue;

            State got = start, want = start;
            native::native_ccx(view_of(got), c, c, t);
            ref_cx(view_of(want), c, t);
            EXPECT(same_bits(got, want), "ccx(%llu, %llu, %llu) as cx", (unsigned long long)c, (unsigned long long)c,
                   (unsigned long long)t);

            want = start;
            if (t > c) ref_swap(view_of(want), c, t);
            for (int control_first : {1, 0}) {
                got = start;
                if (control_first) {
                    native::native_cswap(view_of(got), c, c, t);
                } else {
                    native::native_cswap(view_of(got), c, t, c);
                }
                EXPECT(same_bits(got, want), "cswap with control %llu as target, other target %llu",
                       (unsigned long long)c, (unsigned long long)t);
            }
        }
    }
}

// A qubit index that breaks the precondition throws the view's bounds error before anything is
// touched: nothing outside the exact-size heap array (the sanitizer would see it) and nothing inside.
template <class Call>
static void expect_bounds_error(const char* what, unsigned n_qubits, Call call) {
    std::uint64_t seed = 99;
    State st = random_state(n_qubits, seed);
    const State before = st;
    std::string message = "no exception";
    try {
        call(view_of(st));
    } catch (const std::out_of_range& e) {
        message = e.what();
    }
    EXPECT(message == "n < this->size()", "%s on %u qubits: %s", what, n_qubits, message.c_str());
    EXPECT(same_bits(st, before), "%s on %u qubits changed the state", what, n_qubits);
}

static void test_broken_precondition() {
    for (unsigned n = 1; n <= 3; ++n) {
        const std::uint64_t bads[] = {n, n + 1, 62, 63, 64, 200, std::numeric_limits<std::uint64_t>::max()};
        for (std::uint64_t bad : bads) {
            expect_bounds_error("h", n, [&](AmplitudeView v) { native::native_h(v, bad); });
            expect_bounds_error("x", n, [&](AmplitudeView v) { native::native_x(v, bad); });
            // The bad index in each position, the others valid and equal (so a kernel that returns
            // early on repeated operands must still check first).
            expect_bounds_error("cx", n, [&](AmplitudeView v) { native::native_cx(v, bad, 0); });
            expect_bounds_error("cx", n, [&](AmplitudeView v) { native::native_cx(v, 0, bad); });
            expect_bounds_error("cx", n, [&](AmplitudeView v) { native::native_cx(v, bad, bad); });
            expect_bounds_error("ccx", n, [&](AmplitudeView v) { native::native_ccx(v, bad, 0, 0); });
            expect_bounds_error("ccx", n, [&](AmplitudeView v) { native::native_ccx(v, 0, bad, 0); });
            expect_bounds_error("ccx", n, [&](AmplitudeView v) { native::native_ccx(v, 0, 0, bad); });
            expect_bounds_error("cswap", n, [&](AmplitudeView v) { native::native_cswap(v, bad, 0, 0); });
            expect_bounds_error("cswap", n, [&](AmplitudeView v) { native::native_cswap(v, 0, bad, 0); });
            expect_bounds_error("cswap", n, [&](AmplitudeView v) { native::native_cswap(v, 0, 0, bad); });
        }
    }
    // A view whose length is not a whole number of blocks: the last pair of x(1) on six amplitudes
    // would be (4, 6). Refused before the first pair is exchanged.
    State six(6, NativeAmplitude{1.0, 2.0});
    six[0] = {3.0, 4.0};
    const State before = six;
    bool thrown = false;
    try {
        native::native_x(AmplitudeView(six.data(), six.size()), 1);
    } catch (const std::out_of_range&) {
        thrown = true;
    }
    EXPECT(thrown && same_bits(six, before), "x(1) on six amplitudes");
}

int main() {
    test_hadamard_factor();
    test_against_references();
    test_repeated_operands();
    test_broken_precondition();
    if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
