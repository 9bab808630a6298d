// Construction and read access of the state vector record.
#include <cstdlib>
#include <new>

#include "engine/engine.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define ENGINE_HAVE_MMAP 1
#endif

namespace engine {

namespace {
// From 2 MiB (17 qubits) up, the array gets pages of its own.
constexpr std::size_t kMapFrom = std::size_t{2} << 20;
}  // namespace

// Large arrays are anonymous mappings: the kernel hands out zeroed pages on first write, so no pass
// over the array is needed up front (a 30-qubit state costs nothing until its first write; memory.cpp
// says how such a state is accounted for until then). Huge
// pages are requested where the kernel offers them on request: first touches then fault in 2 MiB
// at a time instead of 4 KiB, which makes the first gate on a large state many times faster.
StateVector::Buffer StateVector::allocate_zeroed(std::uint64_t length) {
    const std::size_t bytes = length * sizeof(Amplitude);
#ifdef ENGINE_HAVE_MMAP
    if (bytes >= kMapFrom) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
        return Buffer(static_cast<Amplitude*>(p), Release{bytes, Owner::kMapped});
    }
#endif
    auto* p = static_cast<Amplitude*>(std::calloc(length, sizeof(Amplitude)));
    if (!p) throw std::bad_alloc();
    return Buffer(p, Release{bytes, Owner::kHeap});
}

void StateVector::Release::operator()(Amplitude* p) const noexcept {
    switch (owner) {
        case Owner::kBorrowed: return;
        case Owner::kMapped:
#ifdef ENGINE_HAVE_MMAP
            munmap(p, bytes);
#endif
            return;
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
    if (Status fits = memory::check_available(untouched_.bytes(), untouched_.bytes()); !fits) return fits;
    if (!memory::write_every_page(state_.get(), untouched_.bytes(), poll)) return interrupted();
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
