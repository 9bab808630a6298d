// The call protocol: faults and the panic exception, error raising, argument parsing and
// conversion with their exact messages, and borrow flags.
#include "binding/protocol.h"

#include <cstdio>
#include <cstdlib>

namespace binding {

namespace {

// The docstring given to the panic type in panic_type(); with BaseException as the base, an
// ordinary `except Exception` handler in Python does not catch it.
constexpr const char* kPanicDoc =
    "\nThe exception raised when the native code of this module panics.\n\n"
    "Like SystemExit, this exception is derived from BaseException so that it will typically propagate "
    "all the way through the stack and cause the Python interpreter to exit.\n";

PyObject* g_panic_type = nullptr;  // built on the first fault, kept for the process

// The last resort when not even the panic exception can be raised: the text goes to stderr and is
// flushed before abort(), because abort ends the process without unwinding or flushing stdio
// buffers.
[[noreturn]] void abort_at_boundary(const char* what) {
    std::fprintf(stderr, "fatal: an uncaught fault reached the boundary between Python and native code: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Creates the type lazily on the first fault and keeps it. If creation fails, there is no
// exception left to raise in its place, so the interpreter's error is printed and the process
// aborts.
PyObject* panic_type() {
    if (!g_panic_type) {
        g_panic_type =
            PyErr_NewExceptionWithDoc("quillon_runtime.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
        if (!g_panic_type) {
            PyErr_PrintEx(0);
            abort_at_boundary("Failed to initialize new exception type.");
        }
    }
    return g_panic_type;
}

// The text of an exception for messages: str(value), or a placeholder naming its type.
std::string exception_text(PyObject* value) {
    // Falls back in two steps. If str() fails or cannot be encoded, that failure is reported
    // unraisably and the type's __name__ is used; if that fails too, a fixed placeholder. No error
    // is left pending either way.
    Ref s = Ref::steal(PyObject_Str(value));
    if (s) {
        if (auto text = utf8(s.get())) return *text;
    }
    PyErr_WriteUnraisable(value);
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
    std::optional<std::string> type_name = name ? utf8(name.get()) : std::nullopt;
    PyErr_Clear();
    return type_name ? "<unprintable " + *type_name + " object>" : "<unprintable object>";
}

// Quotes each name and joins them English-style: one name stands alone, two give 'a' and 'b', and
// three give 'a', 'b', and 'c'.
std::string join_names(const char* const names[], int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += count == 2 ? " and " : (i == count - 1 ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// For example, cls "QuantumCircuit" and method "__new__" give "QuantumCircuit.__new__()", the
// prefix of every parse message.
std::string full_name(const Params& p) { return std::string(p.cls) + "." + p.method + "()"; }

}  // namespace

// ---- faults and errors ----

void raise_panic_exception(const std::string& text) noexcept {
    // Runs inside barrier's catch handlers, so it must not throw: anything thrown here lands in
    // catch (...) and aborts with the text. Text that is not valid UTF-8 is replaced by a fixed
    // message rather than leaving a decode error set.
    try {
        PyObject* type = panic_type();
        Ref msg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!msg) {
            PyErr_Clear();
            msg = Ref::steal(PyUnicode_FromString("native code failed with an unprintable message"));
        }
        PyErr_SetObject(type, msg.get());
    } catch (...) {
        abort_at_boundary(text.c_str());
    }
}

void fault(std::string text) { throw Fault{std::move(text)}; }

void api_failed() {
    // Prints, and thereby clears, the interpreter's own error so its reason reaches stderr before
    // the panic replaces it.
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    fault("Python API call failed");
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void raise_error(const engine::Error& e) {
    // Every raise and propagate here is noreturn, so no case falls through. kPanic, and any value
    // outside the enumerators, reach fault() with the engine's message.
    switch (e.kind) {
        case engine::ErrorKind::kValueError: raise(PyExc_ValueError, e.message);
        case engine::ErrorKind::kIndexError: raise(PyExc_IndexError, e.message);
        case engine::ErrorKind::kRuntimeError: raise(PyExc_RuntimeError, e.message);
        case engine::ErrorKind::kTypeError: raise(PyExc_TypeError, e.message);
        case engine::ErrorKind::kMemoryError: raise(PyExc_MemoryError, e.message);
        case engine::ErrorKind::kInterrupted: propagate();  // the signal handler's exception
        case engine::ErrorKind::kPanic: break;
    }
    fault(e.message);
}

// PyErr_CheckSignals returns -1 when a handler raised, leaving that exception set.
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }

void propagate() {
    // Throwing PythonError with nothing pending would make barrier return null with no exception
    // set, so this case is a fault instead. resume_if_panic runs first so that a panic returning
    // from Python code stays a fault.
    if (!PyErr_Occurred()) fault("an interpreter call failed without setting an exception");
    resume_if_panic();
    throw PythonError{};
}

void resume_if_panic() {
    // Testing g_panic_type first avoids creating the type just to compare against it.
    if (g_panic_type && PyErr_Occurred() && PyErr_ExceptionMatches(g_panic_type)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string text = "Unwrapped panic from Python code";
        // str() of the value may itself raise, hence the clear. The original is then restored only
        // so PyErr_PrintEx can print its traceback, which also clears it before fault() throws.
        if (value) {
            Ref s = Ref::steal(PyObject_Str(value));
            std::optional<std::string> t = s ? utf8(s.get()) : std::nullopt;
            if (t) text = *t;
            PyErr_Clear();
        }
        PySys_WriteStderr("Python stack trace below; resuming a native fault after a PanicException was fetched "
                          "from Python code:\n");
        PyErr_Restore(type, value, tb);
        PyErr_PrintEx(0);
        fault(text);
    }
}

std::optional<std::string> utf8(PyObject* str) {
    // Goes through an encoded bytes copy. A str holding lone surrogates fails to encode, and any
    // failure returns nothing with no error left pending.
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string type_qualname(PyObject* obj) {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    std::optional<std::string> text = name && PyUnicode_Check(name.get()) ? utf8(name.get()) : std::nullopt;
    // A missing attribute leaves an AttributeError set, and a non-str __qualname__ never reaches
    // utf8, so the error is cleared here.
    if (!text) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return *text;
}

std::string cannot_convert(PyObject* obj, const char* target) {
    std::string m = "'";
    m.append(type_qualname(obj)).append("' object cannot be converted to '").append(target).append("'");
    return m;
}

// ---- borrows ----

void BorrowGuard::acquire(std::atomic<std::uint64_t>& flag, Borrow kind) {
    // The flag is 0 when free, a count of shared borrows, or kAllOnes while held exclusively. An
    // exclusive borrow succeeds only from 0. A shared one loops because compare_exchange_weak may
    // fail spuriously or lose to another thread; each failure reloads `current`, so the check
    // reruns on the fresh value.
    if (kind == Borrow::kExclusive) {
        std::uint64_t expected = 0;
        if (!flag.compare_exchange_strong(expected, kAllOnes)) raise(PyExc_RuntimeError, "Already borrowed");
    } else {
        std::uint64_t current = flag.load();
        do {
            // All ones is the exclusive borrow; one below it is refused too, so that a count of
            // shared borrows can never grow into the exclusive value.
            if (current == kAllOnes || current == kAllOnes - 1)
                raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!flag.compare_exchange_weak(current, current + 1));
    }
    // Recorded only after the flag changed, so a raise above leaves the guard empty and its
    // destructor releases nothing.
    flag_ = &flag;
    kind_ = kind;
}

void BorrowGuard::release() noexcept {
    if (!flag_) return;
    if (kind_ == Borrow::kExclusive)
        flag_->store(0);
    else
        flag_->fetch_sub(1);
    // Cleared so a later release, such as the destructor's after an explicit one, does nothing.
    flag_ = nullptr;
}

// ---- parsing ----

void parse(const Params& p, PyObject* args, PyObject* kwargs, PyObject* slots[kMaxParams]) {
    // Expects every slot null on entry. Positionals fill the first slots in order; surplus ones
    // are then reported, e.g. count 3, required 1, given 4: "takes from 1 to 3 positional
    // arguments but 4 were given".
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    for (Py_ssize_t i = 0; i < given && i < p.count; ++i) slots[i] = PyTuple_GetItem(args, i);
    if (given > p.count) {
        const char* verb = given == 1 ? "was" : "were";
        std::string m = full_name(p) + " takes ";
        if (p.required == p.count)
            m += std::to_string(p.count);
        else
            m += "from " + std::to_string(p.required) + " to " + std::to_string(p.count);
        raise(PyExc_TypeError, m + " positional arguments but " + std::to_string(given) + " " + verb + " given");
    }
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // Each keyword must match a parameter name exactly. A non-str or unknown key raises, with
        // %S rendering the key's str. A key whose slot is already filled, whether by a positional
        // or an earlier keyword, counts as a duplicate.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            int match = -1;
            if (PyUnicode_Check(key)) {
                for (int j = 0; j < p.count; ++j) {
                    if (PyUnicode_CompareWithASCIIString(key, p.names[j]) == 0) {
                        match = j;
                        break;
                    }
                }
            }
            if (match < 0) {
                const std::string name = full_name(p);
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", name.c_str(), key);
                throw PythonError{};
            }
            if (slots[match])
                raise(PyExc_TypeError, full_name(p) + " got multiple values for argument '" + p.names[match] + "'");
            slots[match] = value;
        }
    }
    // Keywords may have filled the gaps, so only null slots among the first p.required count as
    // missing. E.g. required names a, b, c with only a given yields "missing 2 required positional
    // arguments: 'b' and 'c'".
    if (given < p.required) {
        const char* missing[kMaxParams];
        int n = 0;
        for (int j = 0; j < p.required; ++j)
            if (!slots[j]) missing[n++] = p.names[j];
        if (n > 0)
            raise(PyExc_TypeError, full_name(p) + " missing " + std::to_string(n) + " required positional " +
                                       (n == 1 ? "argument" : "arguments") + ": " + join_names(missing, n));
    }
}

// ---- conversions ----

void conversion_failed(const char* name) {
    // Only an exact TypeError is reworded; any other error, or none at all, goes through
    // propagate(). The original is normalized so its str and __cause__ can be read. The new
    // TypeError takes over the original's cause, and the Refs drop the original when unwinding.
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) propagate();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type != PyExc_TypeError) {  // a TypeError subclass goes through unchanged
        PyErr_Restore(type, value, tb);
        propagate();
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(tb);
    const std::string text = "argument '" + std::string(name) + "': " + exception_text(value);
    Ref msg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!msg) api_failed();
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
    if (!exc) api_failed();
    if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(exc.get(), cause);  // steals cause
    PyErr_SetObject(PyExc_TypeError, exc.get());
    throw PythonError{};
}

std::uint64_t to_index(PyObject* obj, const char* name) {
    unsigned long long v;
    // Ints and int subclasses convert directly; anything else goes through __index__ first, so a
    // float fails there with a TypeError. Negative or oversized values raise OverflowError, which
    // passes through conversion_failed unchanged. -1 with nothing pending is the valid value
    // 2^64-1.
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (!index) conversion_failed(name);
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(name);
    return v;
}

double to_angle(PyObject* obj, const char* name) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is a valid angle, so only -1.0 together with a pending error counts as failure.
    if (v == -1.0 && PyErr_Occurred()) conversion_failed(name);
    return v;
}

std::optional<std::uint64_t> to_optional_index(PyObject* obj, const char* name) {
    // Null means parse left the slot absent.
    if (!obj || obj == Py_None) return std::nullopt;
    return to_index(obj, name);
}

PyObject* new_int(std::uint64_t v) {
    PyObject* r = PyLong_FromUnsignedLongLong(v);
    if (!r) api_failed();
    return r;
}

PyObject* new_pair(double re, double im) {
    // Both floats exist before the tuple, and unwinding frees them if a later step fails.
    // PyTuple_SetItem steals each reference, hence release().
    Ref a = Ref::steal(PyFloat_FromDouble(re));
    if (!a) api_failed();
    Ref b = Ref::steal(PyFloat_FromDouble(im));
    if (!b) api_failed();
    PyObject* t = PyTuple_New(2);
    if (!t) api_failed();
    PyTuple_SetItem(t, 0, a.release());
    PyTuple_SetItem(t, 1, b.release());
    return t;
}

}  // namespace binding
