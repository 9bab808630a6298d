// Construction and read access of the state vector record.
#include <cstdlib>
#include <new>

#include "engine/engine.h"
#include "engine/workers.h"

namespace engine {

namespace {
// From 2 MiB (17 qubits) up, the array gets pages of its own.
constexpr std::size_t kMapFrom = std::size_t{2} << 20;
}  // namespace

// Large arrays are anonymous mappings (memory::map_zeroed): the kernel hands out zeroed pages on
// first write, so no pass over the array is needed up front (a 30-qubit state costs nothing until
// its first write; memory.cpp says how such a state is accounted for until then).
StateVector::Buffer StateVector::allocate_zeroed(std::uint64_t length) {
    const std::size_t bytes = length * sizeof(Amplitude);
    if (bytes >= kMapFrom) {
        // Where mapping fails (or there are no mappings), the C heap is tried instead.
        if (void* p = memory::map_zeroed(bytes)) return Buffer(static_cast<Amplitude*>(p), Release{bytes, Owner::kMapped});
    }
    auto* p = static_cast<Amplitude*>(std::calloc(length, sizeof(Amplitude)));
    if (!p) throw std::bad_alloc();
    return Buffer(p, Release{bytes, Owner::kHeap});
}

void StateVector::Release::operator()(Amplitude* p) const noexcept {
    switch (owner) {
        case Owner::kBorrowed: return;
        case Owner::kMapped: memory::unmap(p, bytes); return;
        case Owner::kHeap: std::free(p); return;
    }
}

Status StateVector::check_qubit_count(std::uint64_t n_qubits) {
    if (n_qubits < 1 || n_qubits > kMaxQubits) return value_error(msg::kQubitCount);
    return Status::ok();
}

Expected<StateVector> StateVector::create(std::uint64_t n_qubits, std::optional<std::uint64_t> seed) {
    if (Status counted = check_qubit_count(n_qubits); !counted) return counted.error();
    const std::uint64_t length = std::uint64_t{1} << n_qubits;
    if (Status fits = memory::check_available(length * sizeof(Amplitude)); !fits) return fits.error();
    Buffer state = allocate_zeroed(length);
    memory::Untouched untouched(state.get_deleter().owner == Owner::kMapped ? state.get_deleter().bytes : 0);
    state[0] = Amplitude{1.0, 0.0};
    if (seed) {
        return StateVector(std::move(state), sampling::SampleGenerator::seeded(*seed), n_qubits, std::move(untouched));
    }
    auto rng = sampling::SampleGenerator::from_entropy();
    if (!rng) return rng.error();
    return StateVector(std::move(state), rng.value(), n_qubits, std::move(untouched));
}

Status StateVector::prepare_write(Poll poll) {
    if (untouched_.bytes() == 0) return Status::ok();
    Expected<unsigned> threads = workers::threads_for(length(), std::uint64_t{1} << 20);
    if (!threads) return threads.error();
    if (Status fits = memory::check_available(untouched_.bytes(), untouched_.bytes()); !fits) return fits;
    // Each worker backs the pages of its own slice, so on a machine with several memory nodes the
    // kernel places them near the worker that will sweep that slice in the gates. Page faults
    // are worth sharing from 2^20 amplitudes (16 MiB) a worker.
    if (!memory::write_every_page(state_.get(), untouched_.bytes(), poll, *threads)) return interrupted();
    untouched_.release();
    return Status::ok();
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
