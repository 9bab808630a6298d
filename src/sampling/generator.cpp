// The sample generator: the ChaCha keystream with 12 rounds, keyed from a 64-bit seed or from
// OS entropy, refilled four blocks at a time and handed out as 64-bit and unit draws.
#include <sys/random.h>
#include <sys/types.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sampling/sampling.h"
#include "sampling/unit_draw.h"

namespace sampling {
namespace {

// The ChaCha constant words: the text "expand 32-byte k" read as four little-endian words.
constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The generator runs 6 double rounds (12 rounds).
constexpr int kDoubleRounds = 6;

// Words per block, and blocks per refill.
constexpr std::size_t kBlockWords = 16;
constexpr std::size_t kRefillBlocks = 4;
constexpr std::size_t kBufferWords = kBlockWords * kRefillBlocks;

// Word j of W blocks side by side, lane l belonging to block l. Each operation is a loop over
// the lanes, which the compiler may turn into vector instructions.
template <std::size_t W>
struct alignas(sizeof(std::uint32_t) * W) Lanes {
    std::uint32_t v[W];

    Lanes& operator+=(const Lanes& o) {
        for (std::size_t l = 0; l < W; ++l) v[l] += o.v[l];
        return *this;
    }
    // this = rotl(this ^ o, n)
    void xor_rotl(const Lanes& o, int n) {
        for (std::size_t l = 0; l < W; ++l) v[l] = std::rotl(v[l] ^ o.v[l], n);
    }
};

template <std::size_t W>
inline void quarter_round(Lanes<W>& a, Lanes<W>& b, Lanes<W>& c, Lanes<W>& d) {
    a += b;
    d.xor_rotl(a, 16);
    c += d;
    b.xor_rotl(c, 12);
    a += b;
    d.xor_rotl(a, 8);
    c += d;
    b.xor_rotl(c, 7);
}

// Blocks for counters counter, counter + 1, ..., counter + W - 1 (modulo 2^64); block l goes to
// out[16l .. 16l + 15]. The counter fills state words 12 (low half) and 13, the stream 14 and 15.
template <std::size_t W>
void chacha_blocks(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, int double_rounds,
                   std::uint32_t* out) {
    Lanes<W> x[kBlockWords];
    for (std::size_t l = 0; l < W; ++l) {
        const std::uint64_t c = counter + l;
        for (int j = 0; j < 4; ++j) x[j].v[l] = kSigma[j];
        for (int j = 0; j < 8; ++j) x[4 + j].v[l] = key[j];
        x[12].v[l] = static_cast<std::uint32_t>(c);
        x[13].v[l] = static_cast<std::uint32_t>(c >> 32);
        x[14].v[l] = static_cast<std::uint32_t>(stream);
        x[15].v[l] = static_cast<std::uint32_t>(stream >> 32);
    }
    Lanes<W> y[kBlockWords];
    for (std::size_t j = 0; j < kBlockWords; ++j) y[j] = x[j];
    for (int r = 0; r < double_rounds; ++r) {
        quarter_round(y[0], y[4], y[8], y[12]);  // columns
        quarter_round(y[1], y[5], y[9], y[13]);
        quarter_round(y[2], y[6], y[10], y[14]);
        quarter_round(y[3], y[7], y[11], y[15]);
        quarter_round(y[0], y[5], y[10], y[15]);  // diagonals
        quarter_round(y[1], y[6], y[11], y[12]);
        quarter_round(y[2], y[7], y[8], y[13]);
        quarter_round(y[3], y[4], y[9], y[14]);
    }
    for (std::size_t l = 0; l < W; ++l)
        for (std::size_t j = 0; j < kBlockWords; ++j) out[kBlockWords * l + j] = y[j].v[l] + x[j].v[l];
}

}  // namespace

SampleGenerator SampleGenerator::seeded(std::uint64_t seed) {
    // Each key word is the output of a 64-bit linear congruential step (multiplier
    // 6364136223846793005, increment 11634580027462260723, both modulo 2^64) passed through a
    // permutation: xorshift the high bits down, keep 32 of them, and rotate right by the top five
    // bits of the state. The step runs before the output, so the seed itself never appears.
    SampleGenerator g;
    std::uint64_t s = seed;
    for (std::uint32_t& word : g.key_) {
        s = s * 6364136223846793005u + 11634580027462260723u;
        const auto t = static_cast<std::uint32_t>(((s >> 45) ^ (s >> 27)));
        word = std::rotr(t, static_cast<int>(s >> 59));
    }
    return g;
}

engine::Expected<SampleGenerator> SampleGenerator::from_entropy() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
#if defined(__APPLE__)
        // macOS has no getrandom; getentropy fills up to 256 bytes at once or fails.
        const ssize_t got = getentropy(bytes, sizeof bytes) == 0 ? static_cast<ssize_t>(sizeof bytes) : -1;
#else
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
#endif
        if (got < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            return engine::Error{engine::ErrorKind::kPanic, "from_entropy failed: OS Error: " + std::to_string(code)};
        }
        filled += static_cast<std::size_t>(got);
    }
    SampleGenerator g;
    for (std::size_t i = 0; i < 8; ++i) {  // little-endian words
        g.key_[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                    std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    }
    return g;
}

void SampleGenerator::refill() {
    chacha_blocks<kRefillBlocks>(key_, block_counter_, stream_, kDoubleRounds, buffer_);
    block_counter_ += kRefillBlocks;
}

SampleGenerator SampleGenerator::skipped(std::uint64_t draws) const {
    if (draws == 0) return *this;
    // The keystream position of the next word, in words from the start of block 0, moved on by two
    // words a draw; the copy holds the four blocks from the one that position lies in.
    const std::uint64_t next = block_counter_ * kBlockWords - (kBufferWords - index_) + 2 * draws;
    SampleGenerator g = *this;
    g.block_counter_ = next / kBlockWords;
    g.refill();
    g.index_ = next % kBlockWords;
    return g;
}

std::uint64_t SampleGenerator::draw64() {
    // Every draw takes two words and the index starts at the buffer's end, so it is always even
    // and a pair never straddles a refill: the buffer is either exhausted or holds a whole pair.
    if (index_ >= kBufferWords) {
        refill();
        index_ = 0;
    }
    const std::uint64_t low = buffer_[index_], high = buffer_[index_ + 1];
    index_ += 2;
    return low | high << 32;
}

double SampleGenerator::draw_unit() { return unit_from_bits(draw64()); }

void SampleGenerator::block(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream,
                            int double_rounds, std::uint32_t out[16]) {
    chacha_blocks<1>(key, counter, stream, double_rounds, out);
}

}  // namespace sampling
