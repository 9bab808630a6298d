// The five native kernels. Each one is a pair selection (which indices are exchanged or combined
// with which partner) bound to the one pair loop below, which visits only the selected indices.
// The four exchanges also have a build that moves whole vector registers (AVX2, AVX-512), chosen
// at run time; exchanging copies bits, so it moves the same bits as the pair loop.
#include "native/native.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) && defined(__OPTIMIZE__)
#define NATIVE_HAVE_REGISTERS 1
#include <immintrin.h>
#endif

namespace native {
namespace {

// The mask of qubit q, after checking that every index with bits 0..q lies inside the view
// (2^(q+1) <= size()). An index at or above 63 is rejected too: its block 2^(q+1) would not fit
// in 64 bits, and shifting by 64 or more is undefined. Both throw the view's bounds error before
// any element is touched.
std::uint64_t qubit_mask(AmplitudeView view, std::uint64_t q) {
    if (q >= 63) throw std::out_of_range("n < this->size()");
    view.at((std::uint64_t{2} << q) - 1);
    return std::uint64_t{1} << q;
}

// The pairs of one kernel: each index i with every bit of `ones` set and every bit of `zeros`
// clear is paired with i ^ flip, where flip lies inside ones | zeros and includes a bit of
// `zeros`, so the partner is the larger index. The other bits are free, so no two pairs share an
// index. When ones and zeros share a bit, the condition cannot hold and nothing is selected:
// that is how repeated operands come to select nothing.
struct PairSelection {
    std::uint64_t ones;
    std::uint64_t zeros;
    std::uint64_t flip;
};

// Every bit an index below n can have: n - 1 with all lower bits filled in (all ones for n = 0).
constexpr std::uint64_t index_bits(std::uint64_t n) {
    std::uint64_t m = n - 1;
    for (unsigned shift = 1; shift < 64; shift *= 2) m |= m >> shift;
    return m;
}

// Every index that a selection can reach in the view (the free bits and the selection's own),
// checked against the view's size before the first access: the view's bounds error otherwise.
std::uint64_t checked_free_bits(AmplitudeView view, PairSelection sel) {
    const std::uint64_t free = index_bits(view.size()) & ~(sel.ones | sel.zeros);
    view.at(std::max(free | sel.ones, free | (sel.ones ^ sel.flip)));
    return free;
}

// Item `index` of an enumeration of the submasks of `mask` in ascending order: the bits of
// `index`, lowest first, at the positions of the bits of `mask`.
std::uint64_t nth_submask(std::uint64_t index, std::uint64_t mask) {
    std::uint64_t out = 0;
    for (; mask != 0 && index != 0; mask &= mask - 1, index >>= 1)
        if (index & 1) out |= mask & -mask;
    return out;
}

// The first of `count` items in `part`, and the end of its items.
std::uint64_t part_begin(std::uint64_t count, Part part) {
    return count / part.count * part.index + std::min<std::uint64_t>(count % part.count, part.index);
}
std::uint64_t part_end(std::uint64_t count, Part part) { return part_begin(count, Part{part.index + 1, part.count}); }

// How far ahead the loops ask for the amplitudes they will need: on a large state the
// processor's own prefetching leaves them up to a fifth behind a plain sweep (h with a high
// target, exchanges under a low control). The best of 512 B to 4 KiB.
constexpr std::uint64_t kPrefetchAmplitudes = 64;  // 1 KiB

// The view size from which a state streams from main memory (2^22 amplitudes, 64 MiB; measured
// as for the engine's loops, whose comment says more): the pair loop then prefetches (in a
// cache that only costs time), and the register loop reads through the runs of lines that a
// control qubit 2 or 3 (kWalkedBits) leaves out.
constexpr std::uint64_t kStreamFromSize = std::uint64_t{1} << 22;
constexpr std::uint64_t kWalkedBits = 0xC;

// Asks for the line at p + k amplitudes (integer arithmetic: the address may lie past the view,
// which a prefetch may name and never reads).
inline void prefetch_at(const NativeAmplitude* p, std::uint64_t k) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + k * sizeof(NativeAmplitude)), 1);
}

// Calls op(a[i], a[i ^ flip]) for every selected index i of the view, in ascending order.
// The free bits below the lowest fixed bit make runs of contiguous indices (and contiguous
// partners), which the inner loop walks; the outer loop steps through the other free bits as
// submasks in ascending order. On a view that streams from memory (kPrefetch), long runs go by
// four lines at a time after a prefetch of each line kPrefetchAmplitudes ahead on both sides,
// and runs shorter than a line prefetch, once a line, with a second submask that far ahead.
// Every index touched is at most free | ones or free | (ones ^ flip), so that bound is checked
// once, before the first access (by the caller), and the loop itself reads raw memory.
// `part` limits the loop to its share of the runs.
template <bool kPrefetch, class PairOp>
void pair_runs(NativeAmplitude* amps, std::uint64_t free, PairSelection sel, const PairOp& op, Part part) {
    const std::uint64_t fixed = sel.ones | sel.zeros;
    const std::uint64_t run = fixed & -fixed;  // the lowest fixed bit
    const std::uint64_t outer = free & ~(run - 1);
    constexpr std::uint64_t kLine = 4, kChunk = 16;
    const std::uint64_t runs = std::uint64_t{1} << __builtin_popcountll(outer);
    // The part's pairs, counted run after run: a part may begin or end inside a run, so that a
    // few long runs (a high target) still split among the parts.
    const std::uint64_t pairs_begin = part_begin(runs * run, part), pairs_end = part_end(runs * run, part);
    const std::uint64_t first = pairs_begin / run, last = (pairs_end + run - 1) / run;
    std::uint64_t s = nth_submask(first, outer), ahead = s;
    if (kPrefetch && run < kLine) {
        for (std::uint64_t k = 0; k * run < kPrefetchAmplitudes; ++k) ahead = (ahead - outer) & outer;
    }
    for (std::uint64_t i = first; i < last; ++i) {
        const std::uint64_t j_begin = std::max(pairs_begin, i * run) - i * run;
        const std::uint64_t j_end = std::min(pairs_end, (i + 1) * run) - i * run;
        // A run and its partners never overlap: they lie `flip` apart, and flip >= run.
        NativeAmplitude* __restrict lo = amps + (s | sel.ones);
        NativeAmplitude* __restrict hi = amps + ((s | sel.ones) ^ sel.flip);
        if (!kPrefetch) {
            for (std::uint64_t j = j_begin; j < j_end; ++j) op(lo[j], hi[j]);
        } else if (run < kLine) {
            if (ahead != 0 && (s & (kLine - 1)) == 0) {  // once a line; `ahead` is 0 past the last run
                prefetch_at(amps, ahead | sel.ones);
                prefetch_at(amps, (ahead | sel.ones) ^ sel.flip);
            }
            for (std::uint64_t j = j_begin; j < j_end; ++j) op(lo[j], hi[j]);
            ahead = (ahead - outer) & outer;
        } else {
            // Chunks of up to four lines: the prefetches, then a plain loop the compiler vectorises.
            for (std::uint64_t j = j_begin; j < j_end; j += kChunk) {
                const std::uint64_t end = std::min(j_end, j + kChunk);
                for (std::uint64_t k = j; k < end; k += kLine) {
                    prefetch_at(lo, k + kPrefetchAmplitudes);
                    prefetch_at(hi, k + kPrefetchAmplitudes);
                }
                for (std::uint64_t k = j; k < end; ++k) op(lo[k], hi[k]);
            }
        }
        s = (s - outer) & outer;  // the next submask of `outer`; back to 0 after the last
    }
}

template <class PairOp>
void for_each_pair(AmplitudeView view, PairSelection sel, const PairOp& op, Part part) {
    if ((sel.ones & sel.zeros) != 0) return;
    const std::uint64_t free = checked_free_bits(view, sel);
    if (view.size() >= kStreamFromSize) return pair_runs<true>(view.data(), free, sel, op, part);
    pair_runs<false>(view.data(), free, sel, op, part);
}

// Exchanges the two amplitudes unchanged, all 16 bytes.
struct Exchange {
    void operator()(NativeAmplitude& a, NativeAmplitude& b) const { std::swap(a, b); }
};

// The Hadamard pair update: (b + a)·f at the index with bit q clear, (a - b)·f at its partner.
// Each sum and difference is rounded before the product (the build has no contraction).
struct Hadamard {
    double f;
    void operator()(NativeAmplitude& lo, NativeAmplitude& hi) const {
        const NativeAmplitude a = lo, b = hi;
        lo.re = (b.re + a.re) * f;
        lo.im = (b.im + a.im) * f;
        hi.re = (a.re - b.re) * f;
        hi.im = (a.im - b.im) * f;
    }
};

// ---- The exchange loop over whole registers. A register holds kAmps consecutive amplitudes,
// ---- loaded and stored at full width; the selection's bits below kAmps (lane bits) are dealt
// ---- with inside it: each register X of first-side amplitudes has its partners in the register
// ---- X ^ (flip above the lanes), lane l's partner in lane l ^ (flip's lane bits). Each register
// ---- takes the other's amplitudes, moved to their lanes, but only in the lanes of the
// ---- selection (a masked store): the others are never written.

#ifdef NATIVE_HAVE_REGISTERS

#define NATIVE_TARGET_AVX2 "avx2"
#define NATIVE_TARGET_AVX512 "avx512f,avx512dq,avx512vl"

struct Avx2Registers {
    static constexpr unsigned kAmps = 2;
    __m256i permute;      // vpermd indices: lane l takes lane l ^ swap
    __m256i mask, back;   // all ones in the doubles of the first-side lanes, and of their partners
    __m256i both;         // the two together
    [[gnu::target(NATIVE_TARGET_AVX2)]] static __m256i lanes_mask(unsigned lanes) {
        return _mm256_set_epi64x(lanes & 2 ? -1 : 0, lanes & 2 ? -1 : 0, lanes & 1 ? -1 : 0, lanes & 1 ? -1 : 0);
    }
    [[gnu::target(NATIVE_TARGET_AVX2)]] Avx2Registers(unsigned lanes, unsigned partners, unsigned swap)
        : permute(swap ? _mm256_set_epi32(3, 2, 1, 0, 7, 6, 5, 4) : _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0)),
          mask(lanes_mask(lanes)),
          back(lanes_mask(partners)),
          both(lanes_mask(lanes | partners)) {}
    // Both sides in one register: the partner lanes exchanged, in one store.
    [[gnu::target(NATIVE_TARGET_AVX2)]] void exchange_within(NativeAmplitude* x) const {
        const __m256i a = _mm256_castpd_si256(_mm256_loadu_pd(&x->re));
        _mm256_maskstore_pd(&x->re, both, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(a, permute)));
    }
    // x's amplitudes to y's partner lanes and the other way round, each stored in its own lanes.
    [[gnu::target(NATIVE_TARGET_AVX2)]] void exchange(NativeAmplitude* x, NativeAmplitude* y) const {
        const __m256i a = _mm256_castpd_si256(_mm256_loadu_pd(&x->re));
        const __m256i b = _mm256_castpd_si256(_mm256_loadu_pd(&y->re));
        _mm256_maskstore_pd(&x->re, mask, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(b, permute)));
        _mm256_maskstore_pd(&y->re, back, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(a, permute)));
    }
};

// GCC 12 reports the undefined start register of some AVX-512 intrinsics as uninitialised
// wherever they are inlined; the register is overwritten entirely.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct Avx512Registers {
    static constexpr unsigned kAmps = 4;
    __m512i permute;       // vpermpd indices: lane l takes lane l ^ swap
    __mmask8 mask, back;   // the doubles of the first-side lanes, and of their partners
    __mmask8 both;         // the two together
    static __mmask8 lanes_mask(unsigned lanes) {
        unsigned m = 0;
        for (unsigned l = 0; l < kAmps; ++l)
            if (lanes & (1u << l)) m |= 3u << (2 * l);
        return static_cast<__mmask8>(m);
    }
    [[gnu::target(NATIVE_TARGET_AVX512)]] Avx512Registers(unsigned lanes, unsigned partners, unsigned swap)
        : mask(lanes_mask(lanes)), back(lanes_mask(partners)), both(lanes_mask(lanes | partners)) {
        long long index[8];
        for (unsigned d = 0; d < 8; ++d) index[d] = 2 * ((d / 2) ^ swap) + d % 2;
        permute = _mm512_loadu_si512(index);
    }
    [[gnu::target(NATIVE_TARGET_AVX512)]] void exchange_within(NativeAmplitude* x) const {
        _mm512_mask_storeu_pd(&x->re, both, _mm512_permutexvar_pd(permute, _mm512_loadu_pd(&x->re)));
    }
    [[gnu::target(NATIVE_TARGET_AVX512)]] void exchange(NativeAmplitude* x, NativeAmplitude* y) const {
        const __m512d a = _mm512_loadu_pd(&x->re), b = _mm512_loadu_pd(&y->re);
        _mm512_mask_storeu_pd(&x->re, mask, _mm512_permutexvar_pd(permute, b));
        _mm512_mask_storeu_pd(&y->re, back, _mm512_permutexvar_pd(permute, a));
    }
};

// Exchanges every selected pair, register by register. Precondition: the view's size is a power
// of two of at least kAmps amplitudes, and every selected index and partner lies inside it.
template <class Registers>
inline void exchange_registers(AmplitudeView view, PairSelection sel, Part part) {
    constexpr std::uint64_t kLane = Registers::kAmps - 1;
    unsigned lanes = 0, partners = 0;
    for (unsigned l = 0; l < Registers::kAmps; ++l) {
        if ((l & sel.ones & kLane) == (sel.ones & kLane) && (l & sel.zeros & kLane) == 0) {
            lanes |= 1u << l;
            partners |= 1u << (l ^ (sel.flip & kLane));
        }
    }
    const Registers regs(lanes, partners, static_cast<unsigned>(sel.flip & kLane));
    const Registers none(0, 0, static_cast<unsigned>(sel.flip & kLane));
    // Control qubits 2 and 3 leave every other run of one or two lines unread, which the memory
    // system streams badly from main memory: on large views the loop walks those runs too, and
    // stores nothing there (measured as for the engine's loops, whose comment says more).
    const std::uint64_t walked = view.size() >= kStreamFromSize ? sel.ones & ~sel.flip & kWalkedBits & ~kLane : 0;
    // Registers whose bits above the lanes match the selection: X = base | (ones above the lanes),
    // where base runs through the free bits above the lanes; `hold` is every other bit.
    const std::uint64_t hold = (((sel.ones | sel.zeros) & ~kLane) | kLane) & ~walked;
    const std::uint64_t count = std::uint64_t{1} << __builtin_popcountll(index_bits(view.size()) & ~hold);
    NativeAmplitude* first = view.data() + (sel.ones & ~kLane & ~walked);
    NativeAmplitude* second = view.data() + (((sel.ones & ~kLane) ^ (sel.flip & ~kLane)) & ~walked);
    auto next = [hold](std::uint64_t base) { return ((base | hold) + 1) & ~hold; };
    const std::uint64_t begin = part_begin(count, part), end = part_end(count, part);
    std::uint64_t base = nth_submask(begin, index_bits(view.size()) & ~hold), ahead = base;
    std::uint64_t distance = kPrefetchAmplitudes / Registers::kAmps;
    for (std::uint64_t k = 0; k < distance; ++k) ahead = next(ahead);
    for (std::uint64_t i = begin; i < end; ++i) {
        if (i + distance < count) {
            prefetch_at(first, ahead);
            prefetch_at(second, ahead);
        }
        const Registers& r = (base & walked) == walked ? regs : none;
        if (first == second) {
            r.exchange_within(first + base);
        } else {
            r.exchange(first + base, second + base);
        }
        base = next(base);
        ahead = next(ahead);
    }
}

// One entry per instruction set, compiled for its target; `flatten` inlines the loop into it.
[[gnu::target(NATIVE_TARGET_AVX2), gnu::flatten]] void exchange_avx2(AmplitudeView view, PairSelection sel, Part part) {
    exchange_registers<Avx2Registers>(view, sel, part);
}
[[gnu::target(NATIVE_TARGET_AVX512), gnu::flatten]] void exchange_avx512(AmplitudeView view, PairSelection sel,
                                                                         Part part) {
    exchange_registers<Avx512Registers>(view, sel, part);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // NATIVE_HAVE_REGISTERS

bool processor_runs(ExchangePath path) {
    switch (path) {
        case ExchangePath::kPlain: return true;
#ifdef NATIVE_HAVE_REGISTERS
        case ExchangePath::kAvx2:
            __builtin_cpu_init();  // may run before the runtime's own initialisation of the cpu model
            return __builtin_cpu_supports("avx2");
        case ExchangePath::kAvx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
#endif
        default: return false;
    }
}

ExchangePath widest_path() {
    for (ExchangePath path : {ExchangePath::kAvx512, ExchangePath::kAvx2}) {
        if (processor_runs(path)) return path;
    }
    return ExchangePath::kPlain;
}

ExchangePath g_path = widest_path();

// The exchange kernels' loop: the register build the processor runs, on a view of a power of
// two of amplitudes with at least one register of them; the pair loop otherwise.
void exchange(AmplitudeView view, PairSelection sel, Part part) {
    if ((sel.ones & sel.zeros) != 0) return;
    const std::uint64_t size = view.size();
#ifdef NATIVE_HAVE_REGISTERS
    // In a cache, a selection that fixes qubit 0 runs faster on the pair loop, one 16-byte move
    // per amplitude moved, than on registers, unless it moves every amplitude (x on qubit 0).
    const bool every = (sel.ones | sel.zeros) == sel.flip && (sel.flip & (sel.flip - 1)) == 0;
    const bool pair_loop = ((sel.ones | sel.zeros) & 1) != 0 && !every && size < kStreamFromSize;
    const bool whole = (size & (size - 1)) == 0 && !pair_loop;
    if (g_path == ExchangePath::kAvx512 && whole && size >= Avx512Registers::kAmps) {
        checked_free_bits(view, sel);
        return exchange_avx512(view, sel, part);
    }
    if (g_path == ExchangePath::kAvx2 && whole && size >= Avx2Registers::kAmps) {
        checked_free_bits(view, sel);
        return exchange_avx2(view, sel, part);
    }
#else
    (void)size;
#endif
    for_each_pair(view, sel, Exchange{}, part);
}

}  // namespace

bool set_exchange_path(ExchangePath path) {
    if (!processor_runs(path)) return false;
    g_path = path;
    return true;
}

bool exchange_path_available(ExchangePath path) { return processor_runs(path); }

void native_h(AmplitudeView view, std::uint64_t q, Part part) {
    const std::uint64_t m = qubit_mask(view, q);
    // 1/sqrt(2) as the binary64 quotient: 0x3FE6A09E667F3BCC, one ulp below the correctly rounded value.
    const double f = 1.0 / std::sqrt(2.0);
    for_each_pair(view, {0, m, m}, Hadamard{f}, part);
}

void native_x(AmplitudeView view, std::uint64_t q, Part part) {
    const std::uint64_t m = qubit_mask(view, q);
    exchange(view, {0, m, m}, part);
}

// Bit c set and bit t clear, exchanged with bit t set. c == t selects nothing.
void native_cx(AmplitudeView view, std::uint64_t c, std::uint64_t t, Part part) {
    const std::uint64_t mc = qubit_mask(view, c), mt = qubit_mask(view, t);
    exchange(view, {mc, mt, mt}, part);
}

// Both control bits set and bit t clear, exchanged with bit t set. A target equal to a control
// selects nothing; equal controls are one control, as in cx.
void native_ccx(AmplitudeView view, std::uint64_t c1, std::uint64_t c2, std::uint64_t t, Part part) {
    const std::uint64_t m1 = qubit_mask(view, c1), m2 = qubit_mask(view, c2), mt = qubit_mask(view, t);
    exchange(view, {m1 | m2, mt, mt}, part);
}

// With the control set, an index whose two target bits differ is exchanged with the index that
// has both target bits flipped. Each such pair is taken from its smaller index, the one whose
// higher target bit is clear and lower target bit set. That choice decides the cases where the
// control is a target: as the higher target it would have to be both set and clear (nothing is
// selected); as the lower target it merges into the pattern, and the call swaps the two qubits
// under no further control. Equal targets never differ, so they select nothing.
void native_cswap(AmplitudeView view, std::uint64_t c, std::uint64_t t1, std::uint64_t t2, Part part) {
    const std::uint64_t mc = qubit_mask(view, c), m1 = qubit_mask(view, t1), m2 = qubit_mask(view, t2);
    const std::uint64_t lower = std::min(m1, m2), higher = std::max(m1, m2);
    exchange(view, {mc | lower, higher, lower | higher}, part);
}

}  // namespace native
