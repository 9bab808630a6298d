// The state vector engine: the StateVecPy record (amplitudes, generator, qubit count), its
// construction and read access, and the twenty gate operations. Used by the circuit replay
// and the binding. No Python here.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>

#include "engine/memory.h"
#include "engine/types.h"
#include "sampling/sampling.h"

namespace engine {

inline constexpr std::uint64_t kMaxQubits = 30;

/// The amplitudes of 1 to 30 qubits and the generator that measurement draws from.
/// Element k is the amplitude of the basis state whose qubit q is bit q of k.
class StateVector {
public:
    /// |0...0> on n_qubits qubits (ValueError outside 1..30). The generator comes from `seed`,
    /// or from OS entropy when there is none. The amplitudes are one zeroed allocation, made only
    /// when memory::check_available allows it (MemoryError otherwise); a large one is mapped
    /// lazily and held as untouched until prepare_write().
    static Expected<StateVector> create(std::uint64_t n_qubits, std::optional<std::uint64_t> seed);
    /// ValueError "n_qubits must be between 1 and 30" unless 1 <= n_qubits <= 30.
    static Status check_qubit_count(std::uint64_t n_qubits);
    /// A state over 2^n_qubits amplitudes that the caller owns and keeps alive for the life of the
    /// result, which never frees them. The amplitudes are used as they are; nothing is checked.
    /// `unwritten`: the buffer is freshly mapped zeros that the kernel does not back yet, to be
    /// held like a state of create() until prepare_write().
    static StateVector borrowing(Amplitude* data, std::uint64_t n_qubits, sampling::SampleGenerator rng,
                                 bool unwritten = false) {
        const std::uint64_t bytes = unwritten ? (std::uint64_t{1} << n_qubits) * sizeof(Amplitude) : 0;
        return StateVector(Buffer(data, Release{0, Owner::kBorrowed}), rng, n_qubits, memory::Untouched(bytes));
    }

    std::uint64_t n_qubits() const { return n_qubits_; }
    std::uint64_t length() const { return std::uint64_t{1} << n_qubits_; }
    Amplitude* data() { return state_.get(); }
    const Amplitude* data() const { return state_.get(); }
    sampling::SampleGenerator& rng() { return rng_; }

    /// Element i (IndexError "amplitude index out of range" when i >= length()).
    Expected<Amplitude> amplitude(std::uint64_t i) const;
    /// IndexError "qubit index out of range" unless q < n_qubits().
    Status check_qubit(std::uint64_t q) const;

    /// To be called before the first write through data(); every writer does (the gate
    /// operations, the replay, the native kernels through the binding). A mapped state's pages
    /// are untouched until then and held in memory::untouched_total(). The first call checks that
    /// the system can still give the whole state (MemoryError otherwise, nothing changed), writes
    /// every page so that the kernel backs and counts them (seconds at 30 qubits; interrupted()
    /// when `poll` asks to stop, the amplitudes unchanged and the hold kept), and drops the hold.
    /// After that it costs a test.
    Status prepare_write(Poll poll = {});

private:
    // Releases the amplitude array the way it was obtained: mapped pages, the C heap, or not at
    // all when the caller owns it.
    enum class Owner { kHeap, kMapped, kBorrowed };
    struct Release {
        std::size_t bytes = 0;
        Owner owner = Owner::kHeap;
        void operator()(Amplitude* p) const noexcept;
    };
    using Buffer = std::unique_ptr<Amplitude[], Release>;

    /// `length` amplitudes, all (0.0, 0.0); throws std::bad_alloc when memory runs out.
    static Buffer allocate_zeroed(std::uint64_t length);

    StateVector(Buffer state, sampling::SampleGenerator rng, std::uint64_t n, memory::Untouched untouched)
        : state_(std::move(state)), rng_(rng), n_qubits_(n), untouched_(std::move(untouched)) {}

    Buffer state_;
    sampling::SampleGenerator rng_;
    std::uint64_t n_qubits_;
    memory::Untouched untouched_;  // the whole array while it is mapped and not yet written
};

// Gate operations. Each checks its operands before it touches an amplitude, so a failed call
// leaves the state exactly as it was, and updates the amplitudes in place.
Status x(StateVector& sv, std::uint64_t q);
Status y(StateVector& sv, std::uint64_t q);
Status z(StateVector& sv, std::uint64_t q);
Status h(StateVector& sv, std::uint64_t q);
Status s(StateVector& sv, std::uint64_t q);
Status sdg(StateVector& sv, std::uint64_t q);
Status t(StateVector& sv, std::uint64_t q);
Status tdg(StateVector& sv, std::uint64_t q);
Status sx(StateVector& sv, std::uint64_t q);
Status sxdg(StateVector& sv, std::uint64_t q);
Status rx(StateVector& sv, std::uint64_t q, double theta);
Status ry(StateVector& sv, std::uint64_t q, double theta);
Status rz(StateVector& sv, std::uint64_t q, double theta);
Status cx(StateVector& sv, std::uint64_t control, std::uint64_t target);
Status swap(StateVector& sv, std::uint64_t q1, std::uint64_t q2);
Status cy(StateVector& sv, std::uint64_t control, std::uint64_t target);
Status cz(StateVector& sv, std::uint64_t control, std::uint64_t target);
Status ccx(StateVector& sv, std::uint64_t c1, std::uint64_t c2, std::uint64_t t);
Status cswap(StateVector& sv, std::uint64_t c, std::uint64_t t1, std::uint64_t t2);
Status cp(StateVector& sv, std::uint64_t control, std::uint64_t target, double theta);

}  // namespace engine
