// Construction and read access of the state vector record.
#include <cstdlib>
#include <new>

#include "engine/engine.h"

namespace engine {

Expected<StateVector> StateVector::create(std::uint64_t n_qubits, std::optional<std::uint64_t> seed) {
    if (n_qubits < 1 || n_qubits > kMaxQubits) return value_error(msg::kQubitCount);
    const std::uint64_t length = std::uint64_t{1} << n_qubits;
    // calloc hands out fresh zero pages for large blocks, so a 30-qubit state costs no
    // up-front pass over 16 GiB; pages are touched only when a gate first writes them.
    std::unique_ptr<Amplitude[], FreeDeleter> state(static_cast<Amplitude*>(std::calloc(length, sizeof(Amplitude))));
    if (!state) throw std::bad_alloc();
    state[0] = Amplitude{1.0, 0.0};
    if (seed) return StateVector(std::move(state), sampling::SampleGenerator::seeded(*seed), n_qubits);
    auto rng = sampling::SampleGenerator::from_entropy();
    if (!rng) return rng.error();
    return StateVector(std::move(state), rng.value(), n_qubits);
}

Expected<Amplitude> StateVector::amplitude(std::uint64_t i) const {
    if (i >= length()) return index_error(msg::kAmplitudeRange);
    return state_[i];
}

Status StateVector::check_qubit(std::uint64_t q) const {
    if (q >= n_qubits_) return index_error(msg::kQubitRange);
    return Status::ok();
}

}  // namespace engine
