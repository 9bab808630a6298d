// The call protocol shared by every entry point: owned references, the fault barrier, argument
// parsing and conversion against a parameter table, borrow flags, and raising error values.
// This folder is the only one that includes Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The modules are compiled with hidden visibility. From Python 3.9 on, PyMODINIT_FUNC exports the
// init function itself; Python 3.8's leaves it to that default, so a build against 3.8's headers
// would hide it and fail to import.
#if PY_VERSION_HEX < 0x03090000 && !defined(_WIN32)
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/types.h"

namespace binding {

/// One strong reference, or null. Replaces the Py_XDECREF-at-every-exit pattern.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Ref tmp(std::move(o));
        std::swap(p_, tmp.p_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

/// Thrown to unwind to the barrier when a Python exception is already set.
struct PythonError {};

/// An unrecoverable internal condition; the barrier raises it as the panic exception.
struct Fault {
    std::string text;
};

/// Raises the panic exception carrying `text` (for faults and engine kPanic errors).
[[noreturn]] void fault(std::string text);
/// For interpreter calls that must not fail: prints the pending error, then faults.
[[noreturn]] void api_failed();
/// Raises an engine error value as the Python exception of its kind; for kInterrupted, the
/// exception that a signal handler left pending.
[[noreturn]] void raise_error(const engine::Error& e);
/// Raises the error value of a failed engine operation; does nothing on success.
inline void check(const engine::Status& st) {
    if (!st) raise_error(st.error());
}
/// The result of an engine operation, or its error value raised.
template <class T>
T& check(engine::Expected<T>& r) {
    if (!r) raise_error(r.error());
    return r.value();
}
/// Runs the Python handlers of signals that arrived (Ctrl-C's raises KeyboardInterrupt); true
/// when one raised, its exception then pending. A few nanoseconds when no signal arrived.
bool signal_handler_raised();
/// The Poll that long engine operations get: they stop when a signal handler raised.
inline constexpr engine::Poll kSignals{&signal_handler_raised};
/// Throws PythonError after setting `type` with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
/// Re-raises the pending Python error: a panic exception coming back from Python code
/// (an argument's __index__, an import) continues as a fault; anything else unwinds as is.
[[noreturn]] void propagate();
/// When the pending error is a panic exception from Python code: prints a notice and its
/// traceback, then continues it as a fault with the same text. Otherwise does nothing.
void resume_if_panic();

/// The UTF-8 text of a str object, or nothing (with the error cleared).
std::optional<std::string> utf8(PyObject* str);
/// The __qualname__ of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);
/// "'<type of obj>' object cannot be converted to '<target>'".
std::string cannot_convert(PyObject* obj, const char* target);

void raise_panic_exception(const std::string& text) noexcept;

/// Runs one entry point: every C++ exception becomes a Python exception and null.
template <class F>
PyObject* barrier(F&& body) noexcept {
    try {
        return body();
    } catch (const PythonError&) {
    } catch (const Fault& f) {
        raise_panic_exception(f.text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_panic_exception(e.what());
    } catch (...) {
        raise_panic_exception("native code failed without a message");
    }
    return nullptr;
}

// ---- borrow flags ----

inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

enum class Borrow { kShared, kExclusive };

/// Holds a shared or exclusive borrow of one object for the duration of a call.
class BorrowGuard {
public:
    BorrowGuard() = default;
    BorrowGuard(std::atomic<std::uint64_t>& flag, Borrow kind) { acquire(flag, kind); }
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    ~BorrowGuard() { release(); }
    void acquire(std::atomic<std::uint64_t>& flag, Borrow kind);
    void release() noexcept;

private:
    std::atomic<std::uint64_t>* flag_ = nullptr;
    Borrow kind_ = Borrow::kShared;
};

// ---- parameter tables and argument conversion ----

enum class ArgType : std::uint8_t { kIndex, kAngle, kOptionalIndex, kStateVector };

inline constexpr int kMaxParams = 3;

/// One method or constructor as the parser sees it.
struct Params {
    const char* cls;     // "StateVecPy" or "QuantumCircuit"
    const char* method;  // "__new__" for constructors
    int count;           // number of parameters
    int required;        // leading parameters that must be given
    const char* names[kMaxParams];
    ArgType types[kMaxParams];
};

/// Matches positional and keyword arguments to parameter slots (borrowed references; null = absent).
void parse(const Params& p, PyObject* args, PyObject* kwargs, PyObject* slots[kMaxParams]);

/// Unsigned 64-bit conversion of argument `name` (int, int subclass, or __index__).
std::uint64_t to_index(PyObject* obj, const char* name);
/// Binary64 conversion of argument `name`.
double to_angle(PyObject* obj, const char* name);
/// None or absent: no value; anything else converts as an index.
std::optional<std::uint64_t> to_optional_index(PyObject* obj, const char* name);
/// After a failed conversion of argument `name`: a TypeError becomes "argument 'name': ...".
[[noreturn]] void conversion_failed(const char* name);

/// New Python int, float or 2-tuple for a result; a failure here is a fault.
PyObject* new_int(std::uint64_t v);
PyObject* new_pair(double re, double im);

}  // namespace binding
