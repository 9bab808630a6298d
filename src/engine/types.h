// Shared value types of the engine, the sampler and the circuit recorder: the amplitude,
// error values and a small result type. No Python here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace engine {

/// One complex amplitude: real part then imaginary part, binary64 each (the layout of complex128).
struct Amplitude {
    double re;
    double im;
};
static_assert(sizeof(Amplitude) == 16);

/// The Python exception an error value becomes when the binding raises it.
/// kPanic is an unrecoverable internal condition, raised as the panic exception. kInterrupted
/// means that the caller's Poll asked to stop; the caller already knows why (for the binding, the
/// exception that its signal handler left pending), so the message says nothing more.
enum class ErrorKind { kValueError, kIndexError, kRuntimeError, kTypeError, kMemoryError, kInterrupted, kPanic };

/// What an operation returns instead of a result. Messages are fixed texts except for panics.
struct Error {
    ErrorKind kind;
    std::string message;
};

namespace msg {
inline constexpr const char* kQubitCount = "n_qubits must be between 1 and 30";
inline constexpr const char* kQubitRange = "qubit index out of range";
inline constexpr const char* kControlTargetRange = "control/target index out of range";
inline constexpr const char* kSwapRange = "swap index out of range";
inline constexpr const char* kIndexRange = "index out of range";
inline constexpr const char* kAmplitudeRange = "amplitude index out of range";
inline constexpr const char* kWeightInvalid = "A weight is invalid in distribution";
inline constexpr const char* kAllWeightsZero = "All weights are zero in distribution";
}  // namespace msg

inline Error index_error(const char* text) { return Error{ErrorKind::kIndexError, text}; }
inline Error value_error(const char* text) { return Error{ErrorKind::kValueError, text}; }
inline Error interrupted() { return Error{ErrorKind::kInterrupted, "interrupted"}; }

/// Asked between the steps of a long operation (between gates, between groups of shots, between
/// chunks of a pass over the amplitudes): true means that the caller wants it to stop, and the
/// operation then returns interrupted() at once. Without a function it never stops. The binding
/// passes one that runs Python's signal handlers, so Ctrl-C ends long calls.
struct Poll {
    bool (*stop_requested)() = nullptr;
    bool operator()() const { return stop_requested != nullptr && stop_requested(); }
};

/// Success or an error value, for operations without a result.
class Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e)), failed_(true) {}
    static Status ok() { return Status(); }
    bool is_ok() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    const Error& error() const { return error_; }

private:
    Error error_{};
    bool failed_ = false;
};

/// A result or an error value.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace engine
