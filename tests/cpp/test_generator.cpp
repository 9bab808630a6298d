// The sample generator: the block function against ChaCha20 keystreams, the refill and draw
// boundaries against single blocks, the unit map, and seeding.
#include <cstdint>
#include <cstdio>

#include "sampling/sampling.h"
#include "sampling/unit_draw.h"
#include "check.h"


using sampling::SampleGenerator;

namespace {

struct KeystreamCase {
    const char* name;
    std::uint32_t key[8];
    std::uint64_t counter;
    std::uint64_t stream;
    const char* hex;  // the 64-byte block as it appears in the keystream
};

// ChaCha20 with a 64-bit counter (state words 12, 13) and a 64-bit nonce (words 14, 15).
// The first four are published test vectors for this layout; the last, which reaches the high
// half of the counter, was produced with OpenSSL's ChaCha20 (16-byte IV = counter || nonce).
const KeystreamCase kChaCha20[] = {
    {"zero key, counter 0", {}, 0, 0,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"zero key, counter 1", {}, 1, 0,
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"nonce 01 00 .. 00", {}, 0, 1,
     "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
     "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb0041b2f586b"},
    {"nonce 00 .. 00 01", {}, 0, std::uint64_t{1} << 56,
     "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031"
     "e85a050278a7084527214f73efc7fa5b5277062eb7a0433e445f41e31afab757"},
    {"key 00..1f, counter 2^32 + 7",
     {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c},
     (std::uint64_t{1} << 32) + 7, 0x0706050403020100,
     "66b1c77c456f6491020a71eb040843574baac6d0b60a570a63d50eab9fc7f125"
     "be6053531075f41d03c1e85b6bbe89fa87b344bb089dca0b9ca0339421136164"},
};

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Word j of a block is bytes 4j .. 4j+3 of its keystream, little-endian.
std::uint32_t keystream_word(const char* hex, int j) {
    std::uint32_t w = 0;
    for (int b = 3; b >= 0; --b) {
        const char* p = hex + 2 * (4 * j + b);
        w = w << 8 | static_cast<std::uint32_t>(hex_digit(p[0]) << 4 | hex_digit(p[1]));
    }
    return w;
}

// The key that seeded(seed) uses, derived here on its own: a 64-bit LCG step, then the
// xorshift-high / random-rotate output of the new state.
void expand_seed(std::uint64_t s, std::uint32_t key[8]) {
    for (int i = 0; i < 8; ++i) {
        s = s * 6364136223846793005u + 11634580027462260723u;
        const std::uint32_t t = static_cast<std::uint32_t>((s ^ (s >> 18)) >> 27);
        const unsigned r = static_cast<unsigned>(s >> 59);
        key[i] = (t >> r) | (t << ((32 - r) & 31));
    }
}

}  // namespace

int main() {
    for (const KeystreamCase& c : kChaCha20) {
        std::uint32_t out[16];
        SampleGenerator::block(c.key, c.counter, c.stream, 10, out);
        for (int j = 0; j < 16; ++j) {
            if (out[j] != keystream_word(c.hex, j)) {
                std::fprintf(stderr, "ChaCha20 %s: word %d is %08x\n", c.name, j, out[j]);
                return 1;
            }
        }
    }

    // The stream is the keystream of 6 double rounds, in block order, two words per draw with
    // the first as the low half. Draws 1, 32 and 33 sit at the refill boundaries; going on to
    // 40 refills checks every lane of the four-block refill against the single block.
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, ~std::uint64_t{0}}) {
        std::uint32_t key[8];
        expand_seed(seed, key);
        SampleGenerator g = SampleGenerator::seeded(seed);
        for (std::uint64_t block = 0; block < 160; ++block) {
            std::uint32_t words[16];
            SampleGenerator::block(key, block, 0, 6, words);
            for (int j = 0; j < 16; j += 2) {
                const std::uint64_t expected = words[j] | std::uint64_t{words[j + 1]} << 32;
                if (g.draw64() != expected) {
                    std::fprintf(stderr, "seed %llu: draw at block %llu, word %d differs\n",
                                 static_cast<unsigned long long>(seed), static_cast<unsigned long long>(block), j);
                    return 1;
                }
            }
        }
    }

    // Seeds 0 and 1 give unrelated streams; a second generator with the same seed repeats it.
    {
        SampleGenerator a = SampleGenerator::seeded(0), b = SampleGenerator::seeded(1);
        SampleGenerator a2 = SampleGenerator::seeded(0);
        int equal = 0;
        for (int i = 0; i < 100; ++i) {
            const std::uint64_t x = a.draw64();
            CHECK(a2.draw64() == x);
            equal += b.draw64() == x;
        }
        CHECK(equal == 0);
    }

    // The unit map: the 12 low bits are dropped, the result stays below 1.
    CHECK(sampling::unit_from_bits(0) == 0.0);
    CHECK(sampling::unit_from_bits(0xFFF) == 0.0);
    CHECK(sampling::unit_from_bits(0x1000) == 0x1p-52);
    CHECK(sampling::unit_from_bits(~std::uint64_t{0}) == 1.0 - 0x1p-52);
    CHECK(sampling::unit_from_bits(std::uint64_t{1} << 63) == 0.5);
    {
        SampleGenerator a = SampleGenerator::seeded(7), b = SampleGenerator::seeded(7);
        for (int i = 0; i < 100; ++i) CHECK(a.draw_unit() == sampling::unit_from_bits(b.draw64()));
    }

    // Entropy keys differ from one generator to the next.
    {
        auto a = SampleGenerator::from_entropy();
        auto b = SampleGenerator::from_entropy();
        CHECK(a.has_value() && b.has_value());
        CHECK(a->draw64() != b->draw64());
    }
    return 0;
}
