// The ChaCha-based sample generator (not yet implemented).
#include "sampling/sampling.h"

namespace sampling {
SampleGenerator SampleGenerator::seeded(std::uint64_t) { return SampleGenerator(); }
engine::Expected<SampleGenerator> SampleGenerator::from_entropy() { return SampleGenerator(); }
void SampleGenerator::refill() {}
std::uint64_t SampleGenerator::draw64() { return 0; }
double SampleGenerator::draw_unit() { return 0.0; }
void SampleGenerator::block(const std::uint32_t*, std::uint64_t, std::uint64_t, int, std::uint32_t*) {}
}  // namespace sampling
