// Measurement counts (not yet implemented).
#include "sampling/sampling.h"

namespace sampling {
engine::Expected<std::vector<OutcomeCount>> sample_counts(const engine::Amplitude*, std::uint64_t, SampleGenerator&,
                                                          std::uint64_t, std::optional<std::uint64_t>) {
    return engine::Error{engine::ErrorKind::kPanic, "not implemented"};
}
void format_key(std::uint64_t index, unsigned n_qubits, char* out) {
    for (unsigned j = 0; j < n_qubits; ++j) out[j] = ((index >> (n_qubits - 1 - j)) & 1) ? '1' : '0';
}
}  // namespace sampling
