// The arithmetic of the gate functors on x86-64, and vector registers of amplitudes for the
// gate loops of kernels.h.
//
// Part is one double or one register of doubles whose +, - and * are exactly one instruction
// each, on the operands in the order written. Lanes holds W amplitudes side by side as two
// Parts, real and imaginary, so a gate functor written for one amplitude runs unchanged on one
// (the plain loops) or on W of them (the vector loops), lane by lane, with the same bits.
//
// Each instruction set is a struct of the same few moves between memory and registers (below);
// the loops are written once over them. A struct exists only where the code is compiled for its
// instruction set: in the file of that set's loops (vector_*.cpp). The moves copy bits.
#pragma once

#include <cstdint>

#include "engine/types.h"

#if defined(__x86_64__)
#define ENGINE_HAVE_PARTS 1
#include <immintrin.h>
// The vector builds inline everything into one entry per loop, which an unoptimised build does
// not do; it runs the plain loops only.
#if defined(__OPTIMIZE__)
#define ENGINE_HAVE_LANES 1
#endif
#endif

namespace engine {

#ifdef ENGINE_HAVE_PARTS

// Registers of 2, 4 and 8 doubles. The intrinsics' own __m128d, __m256d and __m512d carry an
// aliasing attribute, which a template argument would drop; these convert to and from them.
typedef double Doubles2 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

/// One double (V = double) or one register of them, lane by lane. Each +, - and * is exactly
/// one instruction on the operands as written, the left one first, which is the one whose NaN
/// comes out when both are NaN. The compiler treats the instruction as opaque, so it cannot
/// rewrite the expression: left to itself it turns x - 0.5 * y into x + (-0.5) * y on vectors
/// (which flips the sign of a NaN that y carries) and swaps the operands of + and * as it
/// pleases (which decides whose NaN comes out), differently for doubles and for registers.
template <class V>
struct Part {
    V v;
};

// The instruction for V: scalar or packed, and the three-operand form when the code around it
// is compiled for AVX (which the legacy two-operand form would slow down). The registers of 4
// and 8 doubles exist only in code compiled for AVX2 or AVX-512.
#if defined(__AVX__)
#define ENGINE_PART_ASM_SMALL(name, width) \
    asm("v" name width " %2, %1, %0" : "=x"(r) : "x"(x.v), "x"(y.v))
#else
#define ENGINE_PART_ASM_SMALL(name, width) \
    asm(name width " %2, %0" : "=x"(r) : "0"(x.v), "x"(y.v))
#endif

#define ENGINE_PART_OP(symbol, name)                                                                 \
    template <class V>                                                                               \
    [[gnu::always_inline]] inline Part<V> operator symbol(const Part<V>& x, const Part<V>& y) {      \
        V r;                                                                                         \
        if constexpr (sizeof(V) == 8) {                                                              \
            ENGINE_PART_ASM_SMALL(name, "sd");                                                       \
        } else if constexpr (sizeof(V) == 16) {                                                      \
            ENGINE_PART_ASM_SMALL(name, "pd");                                                       \
        } else {                                                                                     \
            asm("v" name "pd %2, %1, %0" : "=v"(r) : "v"(x.v), "v"(y.v));                           \
        }                                                                                            \
        return {r};                                                                                  \
    }                                                                                                \
    template <class V>                                                                               \
    [[gnu::always_inline]] inline Part<V> operator symbol(double x, const Part<V>& y) {              \
        return broadcast<V>(x) symbol y;                                                             \
    }                                                                                                \
    template <class V>                                                                               \
    [[gnu::always_inline]] inline Part<V> operator symbol(const Part<V>& x, double y) {              \
        return x symbol broadcast<V>(y);                                                             \
    }

/// x in every lane. The wide registers are filled by one instruction, which copies the bits.
template <class V>
[[gnu::always_inline]] inline Part<V> broadcast(double x) {
    if constexpr (sizeof(V) == 8) {
        return {x};
    } else if constexpr (sizeof(V) == 16) {
        return {V{x, x}};
    } else {
        V r;
        asm("vbroadcastsd %1, %0" : "=v"(r) : "x"(x));
        return {r};
    }
}

ENGINE_PART_OP(+, "add")
ENGINE_PART_OP(-, "sub")
ENGINE_PART_OP(*, "mul")
#undef ENGINE_PART_OP
#undef ENGINE_PART_ASM_SMALL

/// The sign bit of every lane flipped (an exclusive or, as for a double).
template <class V>
[[gnu::always_inline]] inline Part<V> operator-(const Part<V>& x) {
    return {-x.v};
}

/// W amplitudes side by side: re holds their real parts, im their imaginary parts, lane for
/// lane. Lanes<double> is one amplitude.
template <class V>
struct Lanes {
    Part<V> re;
    Part<V> im;
};

#endif  // ENGINE_HAVE_PARTS

#ifdef ENGINE_HAVE_LANES

// Each instruction set is a struct with a register type V of kAmps amplitudes (2 * kAmps
// doubles, real and imaginary part in turn, as in memory) and these moves, which copy bits:
//   load, store          one register from or to kAmps consecutive amplitudes;
//   store_masked         only the amplitudes whose lanes are in a mask (Shuffle::mask,
//                        Shuffle::partner_mask or Shuffle::none), so the others are never written;
//   split, join          two registers to Lanes of 2 * kAmps amplitudes and back (the lanes in
//                        an order of their own, the same for every Lanes);
//   permute              amplitude lane l takes lane l ^ Shuffle's swap;
//   blend                the lanes of a mask taken from another register;
//   pick, unpick         two registers whose amplitudes with lane bit Shuffle's pick_bit 0 and 1
//                        alternate, to one register of each kind, and back.
// Sse2Lanes holds one amplitude per register, so its masks are all or nothing and it needs
// none of the other lane moves. Vectors pass by reference only.

inline const double* parts(const Amplitude* p) { return &p->re; }
inline double* parts(Amplitude* p) { return &p->re; }

/// The x86-64 baseline: one amplitude per register, two per Lanes.
struct Sse2Lanes {
    using V = Doubles2;
    static constexpr unsigned kAmps = 1;
    struct Shuffle {
        bool mask = true, partner_mask = true, both = true, none = false;
    };
    [[gnu::always_inline]] static void shuffle(unsigned, unsigned, unsigned, Shuffle&) {}
    [[gnu::always_inline]] static void load(const Amplitude* p, V& v) { v = _mm_loadu_pd(parts(p)); }
    [[gnu::always_inline]] static void store(Amplitude* p, const V& v) { _mm_storeu_pd(parts(p), v); }
    [[gnu::always_inline]] static void store_masked(Amplitude* p, const V& v, bool m) {
        if (m) store(p, v);
    }
    [[gnu::always_inline]] static void permute(V&, const Shuffle&) {}
    [[gnu::always_inline]] static void blend(V& x, const V& y, bool m) {
        if (m) x = y;
    }
    [[gnu::always_inline]] static void split(const V& x, const V& y, Lanes<V>& out) {
        out = {{_mm_unpacklo_pd(x, y)}, {_mm_unpackhi_pd(x, y)}};
    }
    [[gnu::always_inline]] static void join(const Lanes<V>& in, V& x, V& y) {
        x = _mm_unpacklo_pd(in.re.v, in.im.v);
        y = _mm_unpackhi_pd(in.re.v, in.im.v);
    }
};

#if defined(__AVX2__)
/// AVX2: two amplitudes per register, four per Lanes. The only lane bit is bit 0.
struct Avx2Lanes {
    using V = Doubles4;
    static constexpr unsigned kAmps = 2;
    struct Shuffle {
        __m256i mask, partner_mask;  // all ones in both doubles of each chosen amplitude
        __m256i both, none;          // the two together; no amplitude
        __m256i permute;             // vpermd indices: the 32-bit halves of the doubles
    };
    [[gnu::always_inline]] static __m256i amplitude_mask(unsigned lanes) {
        return _mm256_set_epi64x(lanes & 2 ? -1 : 0, lanes & 2 ? -1 : 0, lanes & 1 ? -1 : 0, lanes & 1 ? -1 : 0);
    }
    /// The amplitude lanes in `lanes` (bit l for lane l), their partners at lane l ^ swap.
    [[gnu::always_inline]] static void shuffle(unsigned lanes, unsigned swap, unsigned, Shuffle& s) {
        unsigned partners = 0;
        for (unsigned l = 0; l < kAmps; ++l)
            if (lanes & (1u << l)) partners |= 1u << (l ^ swap);
        s.mask = amplitude_mask(lanes);
        s.partner_mask = amplitude_mask(partners);
        s.both = amplitude_mask(lanes | partners);
        s.none = _mm256_setzero_si256();
        s.permute = swap ? _mm256_set_epi32(3, 2, 1, 0, 7, 6, 5, 4) : _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    }
    [[gnu::always_inline]] static void load(const Amplitude* p, V& v) { v = _mm256_loadu_pd(parts(p)); }
    [[gnu::always_inline]] static void store(Amplitude* p, const V& v) { _mm256_storeu_pd(parts(p), v); }
    [[gnu::always_inline]] static void store_masked(Amplitude* p, const V& v, const __m256i& m) {
        _mm256_maskstore_pd(parts(p), m, v);
    }
    [[gnu::always_inline]] static void split(const V& x, const V& y, Lanes<V>& out) {
        out = {{_mm256_unpacklo_pd(x, y)}, {_mm256_unpackhi_pd(x, y)}};
    }
    [[gnu::always_inline]] static void join(const Lanes<V>& in, V& x, V& y) {
        x = _mm256_unpacklo_pd(in.re.v, in.im.v);
        y = _mm256_unpackhi_pd(in.re.v, in.im.v);
    }
    [[gnu::always_inline]] static void blend(V& x, const V& y, const __m256i& m) {
        x = _mm256_blendv_pd(x, y, _mm256_castsi256_pd(m));
    }
    [[gnu::always_inline]] static void permute(V& v, const Shuffle& s) {
        v = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), s.permute));
    }
    // With lane bit 0 the only one, x = (a0, b0), y = (a1, b1) become (a0, a1), (b0, b1); the
    // same two moves undo it.
    [[gnu::always_inline]] static void pick(V& x, V& y, const Shuffle&) {
        const V a = _mm256_permute2f128_pd(x, y, 0x20), b = _mm256_permute2f128_pd(x, y, 0x31);
        x = a;
        y = b;
    }
    [[gnu::always_inline]] static void unpick(V& x, V& y, const Shuffle& s) { pick(x, y, s); }
};
#endif  // __AVX2__

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__)

// GCC 12 reports the undefined start register of some AVX-512 intrinsics as uninitialised
// wherever they are inlined; the register is overwritten entirely.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The vpermpd and vpermt2pd indices of Avx512Lanes, made once: doubles 2c and 2c + 1 hold
// amplitude c, and over two registers x, y the amplitudes of y are c = 4 to 7.
struct Avx512Tables {
    alignas(64) long long permute[4][8];  // by swap: amplitude lane l takes lane l ^ swap
    alignas(64) long long pick[2][4][8];  // by pick bit: to a, to b, back to x, back to y
};

constexpr Avx512Tables make_avx512_tables() {
    Avx512Tables t{};
    for (unsigned swap = 0; swap < 4; ++swap)
        for (unsigned d = 0; d < 8; ++d) t.permute[swap][d] = 2 * ((d / 2) ^ swap) + d % 2;
    for (unsigned bit = 0; bit < 2; ++bit) {
        unsigned to[2] = {0, 0};
        for (unsigned c = 0; c < 8; ++c) {
            const unsigned side = (c >> bit) & 1;  // 0: to a, 1: to b
            const unsigned k = to[side]++;
            t.pick[bit][side][2 * k] = 2 * c;
            t.pick[bit][side][2 * k + 1] = 2 * c + 1;
            const unsigned where = 4 * side + k;  // its amplitude index over (a, b)
            const unsigned back = c < 4 ? 2 : 3, d = c % 4;
            t.pick[bit][back][2 * d] = 2 * where;
            t.pick[bit][back][2 * d + 1] = 2 * where + 1;
        }
    }
    return t;
}

inline constexpr Avx512Tables kAvx512Tables = make_avx512_tables();

/// AVX-512: four amplitudes per register, eight per Lanes. Lane bits 0 and 1.
struct Avx512Lanes {
    using V = Doubles8;
    static constexpr unsigned kAmps = 4;
    struct Shuffle {
        __mmask8 mask, partner_mask;      // both doubles of each chosen amplitude
        __mmask8 both, none;              // the two together; no amplitude
        __m512i permute;                  // vpermpd indices
        __m512i pick_a, pick_b;           // vpermt2pd indices over two registers, and back
        __m512i unpick_x, unpick_y;
    };
    [[gnu::always_inline]] static __mmask8 amplitude_mask(unsigned lanes) {
        unsigned m = 0;
        for (unsigned l = 0; l < kAmps; ++l)
            if (lanes & (1u << l)) m |= 3u << (2 * l);
        return static_cast<__mmask8>(m);
    }
    [[gnu::always_inline]] static void shuffle(unsigned lanes, unsigned swap, unsigned pick_bit,
                                                              Shuffle& s) {
        unsigned partners = 0;
        for (unsigned l = 0; l < kAmps; ++l)
            if (lanes & (1u << l)) partners |= 1u << (l ^ swap);
        s.mask = amplitude_mask(lanes);
        s.partner_mask = amplitude_mask(partners);
        s.both = amplitude_mask(lanes | partners);
        s.none = 0;
        s.permute = _mm512_load_si512(kAvx512Tables.permute[swap]);
        s.pick_a = _mm512_load_si512(kAvx512Tables.pick[pick_bit][0]);
        s.pick_b = _mm512_load_si512(kAvx512Tables.pick[pick_bit][1]);
        s.unpick_x = _mm512_load_si512(kAvx512Tables.pick[pick_bit][2]);
        s.unpick_y = _mm512_load_si512(kAvx512Tables.pick[pick_bit][3]);
    }
    [[gnu::always_inline]] static void load(const Amplitude* p, V& v) { v = _mm512_loadu_pd(parts(p)); }
    [[gnu::always_inline]] static void store(Amplitude* p, const V& v) {
        _mm512_storeu_pd(parts(p), v);
    }
    [[gnu::always_inline]] static void store_masked(Amplitude* p, const V& v, __mmask8 m) {
        _mm512_mask_storeu_pd(parts(p), m, v);
    }
    [[gnu::always_inline]] static void split(const V& x, const V& y, Lanes<V>& out) {
        out = {{_mm512_unpacklo_pd(x, y)}, {_mm512_unpackhi_pd(x, y)}};
    }
    [[gnu::always_inline]] static void join(const Lanes<V>& in, V& x, V& y) {
        x = _mm512_unpacklo_pd(in.re.v, in.im.v);
        y = _mm512_unpackhi_pd(in.re.v, in.im.v);
    }
    [[gnu::always_inline]] static void blend(V& x, const V& y, __mmask8 m) {
        x = _mm512_mask_blend_pd(m, x, y);
    }
    [[gnu::always_inline]] static void permute(V& v, const Shuffle& s) {
        v = _mm512_permutexvar_pd(s.permute, v);
    }
    [[gnu::always_inline]] static void pick(V& x, V& y, const Shuffle& s) {
        const V a = _mm512_permutex2var_pd(x, s.pick_a, y), b = _mm512_permutex2var_pd(x, s.pick_b, y);
        x = a;
        y = b;
    }
    [[gnu::always_inline]] static void unpick(V& x, V& y, const Shuffle& s) {
        const V a = _mm512_permutex2var_pd(x, s.unpick_x, y), b = _mm512_permutex2var_pd(x, s.unpick_y, y);
        x = a;
        y = b;
    }
};

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // AVX-512

#endif  // ENGINE_HAVE_LANES

}  // namespace engine
