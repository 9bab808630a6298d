// Measurement sampling: the per-state-vector pseudo-random generator and the sampling of
// measurement counts from |amplitude|^2. Used by the engine (the generator lives in the
// state vector record) and by the binding (measure_counts, run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/types.h"

namespace sampling {

/// Deterministic generator: the ChaCha keystream with 12 rounds (64-bit block counter,
/// 64-bit stream number 0), produced four blocks at a time and handed out as 64-bit draws.
class SampleGenerator {
public:
    /// Generator whose key is expanded from a 64-bit seed.
    static SampleGenerator seeded(std::uint64_t seed);
    /// Generator keyed with 32 bytes of operating-system entropy; a panic error when the OS fails.
    static engine::Expected<SampleGenerator> from_entropy();

    /// Fills the buffer with the next four blocks and advances the block counter by 4.
    void refill();
    /// The next two keystream words, the first as the low half.
    std::uint64_t draw64();
    /// One draw64 mapped to a multiple of 2^-52 in [0, 1 - 2^-52].
    double draw_unit();
    /// The generator as it will be after `draws` more draw64 (or draw_unit) calls, without making
    /// them: its draws from there on are those. The keystream is addressed by block, so this costs
    /// one refill whatever `draws` is.
    SampleGenerator skipped(std::uint64_t draws) const;

    /// One block of the ChaCha function with the given number of double rounds
    /// (6 for this generator, 10 for ChaCha20). Exposed for tests against known vectors.
    static void block(const std::uint32_t key[8], std::uint64_t counter, std::uint64_t stream, int double_rounds,
                      std::uint32_t out[16]);

private:
    SampleGenerator() = default;

    std::uint32_t buffer_[64] = {};
    std::size_t index_ = 64;  // the next word to hand out: always even, 64 when all are used
    std::uint32_t key_[8] = {};
    std::uint64_t block_counter_ = 0;
    std::uint64_t stream_ = 0;
};

/// How often one basis index was drawn.
struct OutcomeCount {
    std::uint64_t index;
    std::uint64_t count;
};

/// Samples `shots` basis indices from the weights |amplitude|^2 of `state` (length >= 2).
/// With a seed, `rng` is first replaced by SampleGenerator::seeded(seed); without one, one draw
/// is discarded. The replacement or the discarded draw stays even when the call fails, and is all
/// that a failed call leaves: one that fails or is interrupted while drawing shots puts `rng`
/// back to just after it. Returns one entry per index drawn at least once; a ValueError for NaN
/// or all-zero weights; a MemoryError when a table would not fit (memory::check_available);
/// interrupted() when `poll` asks to stop.
engine::Expected<std::vector<OutcomeCount>> sample_counts(const engine::Amplitude* state, std::uint64_t length,
                                                          SampleGenerator& rng, std::uint64_t shots,
                                                          std::optional<std::uint64_t> seed, engine::Poll poll = {});

/// The basis index of each of `shots` shots, in the order drawn, from the weights |amplitude|^2 of
/// `state` (length >= 2): shot s gets the draw that sample_counts would give it, from `rng` as it
/// stands (nothing seeded or discarded here), which ends after the last shot's draw. The same
/// errors as sample_counts, and a MemoryError when the shots would not fit.
engine::Expected<std::vector<std::uint64_t>> sample_outcomes(const engine::Amplitude* state, std::uint64_t length,
                                                             SampleGenerator& rng, std::uint64_t shots,
                                                             engine::Poll poll = {});

/// Writes the n-character key of `index` into `out`: qubit 0 is the rightmost character.
void format_key(std::uint64_t index, unsigned n_qubits, char* out);

}  // namespace sampling
