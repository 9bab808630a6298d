// NumPy array output. The API table is loaded once per process on first need; a failed load
// stores nothing, so a later call tries again (for instance once NumPy became importable).
#include "binding/numpy_output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/memory.h"
#include "engine/workers.h"

namespace binding {

namespace {

// Positions in NumPy's published C-API table.
constexpr int kArrayType = 2;         // PyArray_Type
constexpr int kDescrFromType = 45;    // PyArray_DescrFromType
constexpr int kNewFromDescr = 94;     // PyArray_NewFromDescr
constexpr int kZeros = 183;           // PyArray_Zeros
constexpr int kFeatureVersion = 211;  // PyArray_GetNDArrayCFeatureVersion
constexpr int kSetHandler = 304;      // PyDataMem_SetHandler, from feature version 0xf (NumPy 1.22)
constexpr unsigned kHandlerFeature = 0xf;
constexpr int kComplexDouble = 15;    // NPY_CDOUBLE: two binary64, real part first

// The copy into a new array asks for signals between chunks of 2^20 amplitudes (16 MiB, a few
// milliseconds), so Ctrl-C ends it soon; asking costs nothing next to one chunk.
constexpr std::uint64_t kAmplitudesPerPoll = std::uint64_t{1} << 20;

using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, Py_ssize_t*, Py_ssize_t*, void*, int, PyObject*);
using Zeros = PyObject* (*)(int, Py_ssize_t*, PyObject*, int);
using FeatureVersion = unsigned (*)();
using SetHandler = PyObject* (*)(PyObject*);

// NumPy's memory handler (a "mem_handler" capsule): the functions that an array allocates and
// frees its buffer with, chosen when the array is made and kept by it.
struct DataAllocator {
    void* ctx;
    void* (*malloc)(void* ctx, std::size_t size);
    void* (*calloc)(void* ctx, std::size_t count, std::size_t size);
    void* (*realloc)(void* ctx, void* p, std::size_t size);
    void (*free)(void* ctx, void* p, std::size_t size);
};
struct DataHandler {
    char name[127];
    std::uint8_t version;  // 1
    DataAllocator allocator;
};

// Buffers of the arrays that the gates write in place: page-aligned lazy mappings like those of
// the states (NumPy's own are 16 bytes past a page boundary, which splits vector loads across
// cache lines and made replay about 10 % slower). A page before the data keeps the mapping's
// size, which NumPy's realloc does not pass.
constexpr std::size_t kHeader = 4096;

void* mapped_malloc(void*, std::size_t size) {
    void* base = engine::memory::map_zeroed(size + kHeader);
    if (!base) return nullptr;
    *static_cast<std::size_t*>(base) = size + kHeader;
    return static_cast<char*>(base) + kHeader;
}

void* mapped_calloc(void* ctx, std::size_t count, std::size_t size) {
    if (size != 0 && count > (SIZE_MAX - kHeader) / size) return nullptr;
    return mapped_malloc(ctx, count * size);  // mappings start as zeros
}

std::size_t mapped_size(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - kHeader); }

void mapped_free(void*, void* p, std::size_t) {
    if (p) engine::memory::unmap(static_cast<char*>(p) - kHeader, mapped_size(p));
}

void* mapped_realloc(void* ctx, void* p, std::size_t size) {
    void* q = mapped_malloc(ctx, size);
    if (q && p) {
        std::memcpy(q, p, std::min(mapped_size(p) - kHeader, size));
        mapped_free(ctx, p, 0);
    }
    return q;
}

DataHandler g_mapped_handler = {
    "simulator_statevector mapped pages", 1, {nullptr, &mapped_malloc, &mapped_calloc, &mapped_realloc, &mapped_free}};
PyObject* g_mapped_capsule = nullptr;  // made on first need, kept for the process

// The leading fields of every NumPy array object; `data` points at its buffer.
struct ArrayHead {
    PyObject_HEAD
    char* data;
};

void** g_api = nullptr;
const char* g_core = nullptr;  // "numpy._core" or "numpy.core", by NumPy's major version

// Reads the major version of the installed NumPy to pick the core module's name.
bool choose_core_module() {
    if (g_core) return true;
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    Ref version = Ref::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return false;
    Ref lib = Ref::steal(PyImport_ImportModule("numpy.lib"));
    if (!lib) return false;
    Ref cls = Ref::steal(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    if (!cls) return false;
    Ref parsed = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), version.get(), nullptr));
    if (!parsed) return false;
    Ref major = Ref::steal(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major) return false;
    const long m = PyLong_Check(major.get()) ? PyLong_AsLong(major.get()) : -1;
    if (m < 0 || m > 255) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "NumPy's major version is not an integer from 0 to 255");
        return false;
    }
    g_core = m >= 2 ? "numpy._core" : "numpy.core";
    return true;
}

bool load_api() {
    if (!choose_core_module()) return false;
    Ref multiarray = Ref::steal(PyImport_ImportModule((std::string(g_core) + ".multiarray").c_str()));
    if (!multiarray) return false;
    Ref capsule = Ref::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_TypeError, cannot_convert(capsule.get(), "PyCapsule").c_str());
        return false;
    }
    const char* name = PyCapsule_GetName(capsule.get());
    if (!name && PyErr_Occurred()) PyErr_Clear();
    void* table = PyCapsule_GetPointer(capsule.get(), name);
    if (!table) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "the NumPy API capsule holds no table");
        return false;
    }
    g_api = static_cast<void**>(table);
    return true;
}

// "Type: message" and the traceback of the pending error, for the load failure's text.
std::string render_pending_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string out;
    Ref traceback = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = traceback ? Ref::steal(PyObject_CallMethod(traceback.get(), "format_exception", "OOO", t.get(),
                                                           v ? v.get() : Py_None, b ? b.get() : Py_None))
                          : Ref();
    Ref sep = Ref::steal(PyUnicode_FromString(""));
    Ref joined = lines && sep ? Ref::steal(PyUnicode_Join(sep.get(), lines.get())) : Ref();
    if (auto text = joined ? utf8(joined.get()) : std::nullopt) {
        out = *text;
        while (!out.empty() && out.back() == '\n') out.pop_back();
    } else {
        out = t ? type_qualname(v ? v.get() : Py_None) : "unknown error";
    }
    PyErr_Clear();
    return out;
}

void** array_api() {
    if (g_api) return g_api;
    if (!load_api()) {
        resume_if_panic();  // a panic raised by Python code during the import stays a panic
        fault("Failed to access NumPy array API capsule: " + render_pending_error());
    }
    return g_api;
}

// NumPy's complex128 descriptor (a new reference), after checking that `length` amplitudes fit.
PyObject* complex_descr(void** api, std::uint64_t length) {
    const engine::Status fits = engine::memory::check_available(length * sizeof(engine::Amplitude));
    if (!fits) raise_error(fits.error());
    PyObject* descr = reinterpret_cast<DescrFromType>(api[kDescrFromType])(kComplexDouble);
    if (!descr) api_failed();
    return descr;
}

// A new array from NumPy, or MemoryError when NumPy could not allocate it.
PyObject* check_new_array(PyObject* array) {
    if (!array) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
        api_failed();
    }
    return array;
}

}  // namespace

PyObject* amplitudes_to_array(const engine::Amplitude* data, std::uint64_t length) {
    // Copies are shared from 2^21 amplitudes: below, the fresh array's pages cost more than the
    // copy, and two threads ran at 0.94 of one at 2^20 amplitudes, 1.40 at 2^21
    // (benchmarks/bench_threads.py --work sweep).
    const engine::Expected<unsigned> threads_asked = engine::workers::threads_for(length, std::uint64_t{1} << 20);
    if (!threads_asked) raise_error(threads_asked.error());
    const unsigned threads = threads_asked.value();
    void** api = array_api();
    PyObject* descr = complex_descr(api, length);
    Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(length)};
    Py_ssize_t strides[1] = {static_cast<Py_ssize_t>(sizeof(engine::Amplitude))};
    // NumPy allocates and owns the buffer; the descriptor reference is consumed.
    Ref array = Ref::steal(check_new_array(reinterpret_cast<NewFromDescr>(api[kNewFromDescr])(
        static_cast<PyTypeObject*>(api[kArrayType]), descr, 1, dims, strides, nullptr, 0, nullptr)));
    engine::Amplitude* out = array_amplitudes(array.get());
    // Workers copy contiguous slices; a copy is worth sharing from 2^18 amplitudes (4 MiB) a worker.
    if (!engine::workers::parallel_chunks(threads, length, kAmplitudesPerPoll, kSignals,
                                          [&](std::uint64_t start, std::uint64_t end) {
                                              std::memcpy(out + start, data + start, (end - start) * sizeof(engine::Amplitude));
                                          }))
        throw PythonError{};
    return array.release();
}

Ref zeroed_amplitude_array(std::uint64_t length) {
    void** api = array_api();
    PyObject* descr = complex_descr(api, length);
    Py_ssize_t dims[1] = {static_cast<Py_ssize_t>(length)};
    auto zeros = reinterpret_cast<Zeros>(api[kZeros]);  // C order; the descriptor reference is consumed
    const bool mapped = length * sizeof(engine::Amplitude) >= engine::memory::kCheckFrom &&
                        reinterpret_cast<FeatureVersion>(api[kFeatureVersion])() >= kHandlerFeature;
    if (!mapped) return Ref::steal(check_new_array(zeros(1, dims, descr, 0)));
    if (!g_mapped_capsule) g_mapped_capsule = PyCapsule_New(&g_mapped_handler, "mem_handler", nullptr);
    auto set_handler = reinterpret_cast<SetHandler>(api[kSetHandler]);
    Ref previous = g_mapped_capsule ? Ref::steal(set_handler(g_mapped_capsule)) : Ref();
    if (!previous) {
        Py_DECREF(descr);
        api_failed();
    }
    // NumPy takes the handler from the current context; it is put back at once.
    Ref array = Ref::steal(zeros(1, dims, descr, 0));
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // NumPy's error, if it refused the array
    Ref restored = Ref::steal(set_handler(previous.get()));
    if (!restored) api_failed();
    PyErr_Restore(type, value, traceback);
    check_new_array(array.get());
    return array;
}

engine::Amplitude* array_amplitudes(PyObject* array) {
    return reinterpret_cast<engine::Amplitude*>(reinterpret_cast<ArrayHead*>(array)->data);
}

}  // namespace binding
