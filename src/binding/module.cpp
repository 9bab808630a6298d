// The module simulator_statevector: its two classes, their method tables (built from one
// description per method), the method bodies, object creation and release, and initialisation.
#include <atomic>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "binding/numpy_output.h"
#include "binding/protocol.h"
#include "circuit/circuit.h"
#include "engine/engine.h"
#include "engine/workers.h"
#include "native/native.h"
#include "sampling/sampling.h"

namespace binding {
namespace {

using circuit::GateKind;

// An instance: the Python object header, the record it owns, and its borrow flag.
template <class Record>
struct Object {
    // Must stay the first member, so a PyObject* to an instance can be cast to Object<Record>*, as
    // receiver, wrap, dealloc and the getter do.
    PyObject_HEAD
    Record record;
    // wrap builds it as 0 with placement new after allocation. Every method body runs under a
    // shared or exclusive BorrowGuard on this flag.
    std::atomic<std::uint64_t> borrow;
};
using StateVecObject = Object<engine::StateVector>;
using CircuitObject = Object<circuit::Circuit>;

// Set by statevec_type on first need. receiver and convert compare objects against it, so it must
// be built before any StateVecPy method can run.
PyTypeObject* g_statevec_type = nullptr;
PyTypeObject* g_circuit_type = nullptr;
// Non-null only after one successful initialisation; PyInit_simulator_statevector uses it to
// refuse a second one.
PyObject* g_module = nullptr;

// Used both as Params::cls in conversion messages and as the attribute names that add_class puts
// in the module.
constexpr const char* kStateVecPy = "StateVecPy";
constexpr const char* kQuantumCircuit = "QuantumCircuit";

// ---- the twenty gates, described once for both classes ----

struct GateInfo {
    // The method name on both classes, which gate_params copies into Params::method.
    const char* name;
    GateKind kind;
    // How many of the three parameter slots are used, from 1 to 3; gate_params reads exactly this
    // many names, and later slots stay null.
    int arity;
    bool angle_last;              // the last parameter is an angle in radians
    const char* vec_params[3];    // StateVecPy's parameter names
    const char* circ_params[3];   // QuantumCircuit's parameter names
    // Only StateVecPy's gate methods get this body; add_gates gives QuantumCircuit's gates an
    // empty one.
    const char* vec_doc;          // StateVecPy's doc body after the signature
};

constexpr GateInfo kGates[circuit::kGateKinds] = {
    {"x", GateKind::x, 1, false, {"q"}, {"q"}, ""},
    {"y", GateKind::y, 1, false, {"q"}, {"q"}, ""},
    {"z", GateKind::z, 1, false, {"q"}, {"q"}, ""},
    {"h", GateKind::h, 1, false, {"q"}, {"q"}, ""},
    {"s", GateKind::s, 1, false, {"q"}, {"q"}, ""},
    {"sdg", GateKind::sdg, 1, false, {"q"}, {"q"}, ""},
    {"t", GateKind::t, 1, false, {"q"}, {"q"}, ""},
    {"tdg", GateKind::tdg, 1, false, {"q"}, {"q"}, ""},
    {"sx", GateKind::sx, 1, false, {"q"}, {"q"}, ""},
    {"sxdg", GateKind::sxdg, 1, false, {"q"}, {"q"},
     "\u221aX dagger (SXdg) on qubit q. Matrix = (1/2)[[1-i, 1+i],[1+i,1-i]]."},
    {"rx", GateKind::rx, 2, true, {"q", "theta"}, {"q", "theta"}, "RX(\u03b8) on qubit q: exp(-i \u03b8 X / 2)."},
    {"ry", GateKind::ry, 2, true, {"q", "theta"}, {"q", "theta"}, ""},
    {"rz", GateKind::rz, 2, true, {"q", "theta"}, {"q", "theta"}, ""},
    {"cx", GateKind::cx, 2, false, {"control", "target"}, {"c", "t"}, ""},
    {"swap", GateKind::swap, 2, false, {"q1", "q2"}, {"q1", "q2"}, ""},
    {"cy", GateKind::cy, 2, false, {"control", "target"}, {"c", "t"}, ""},
    {"cz", GateKind::cz, 2, false, {"control", "target"}, {"c", "t"}, ""},
    {"ccx", GateKind::ccx, 3, false, {"c1", "c2", "t"}, {"c1", "c2", "t"}, ""},
    {"cswap", GateKind::cswap, 3, false, {"c", "t1", "t2"}, {"c", "t1", "t2"}, ""},
    {"cp", GateKind::cp, 3, true, {"control", "target", "theta"}, {"c", "t", "theta"}, ""},
};

// Count and required both equal arity, so no gate parameter is optional. Only the last parameter
// of an angle gate is typed kAngle. Example: cp with vec=true gives control, target, theta typed
// index, index, angle; with vec=false the names are c, t, theta.
constexpr Params gate_params(const char* cls, const GateInfo& g, bool vec) {
    Params p{cls, g.name, g.arity, g.arity, {}, {}};
    for (int j = 0; j < g.arity; ++j) {
        p.names[j] = vec ? g.vec_params[j] : g.circ_params[j];
        p.types[j] = g.angle_last && j == g.arity - 1 ? ArgType::kAngle : ArgType::kIndex;
    }
    return p;
}

// ---- the five native kernels ----

// Amplitudes per worker of a native kernel, as for the gates (engine/gate_ops.h): x_cpp on a
// middle qubit ran on two threads at 1.08 of its one-thread speed at 2^19 amplitudes, 1.63 at 2^20.
constexpr std::uint64_t kNativeThreadAmplitudes = std::uint64_t{1} << 19;

using NativeKernel = void (*)(native::AmplitudeView, const std::uint64_t*, native::Part);

// Pairs a call description with a captureless lambda converted to a plain function pointer, which
// keeps kNative usable in constant expressions.
struct NativeInfo {
    Params params;
    NativeKernel run;
};

// Every native parameter is a qubit index. Name slots past arity stay null, and count equals
// required, so none is optional.
constexpr Params native_params(const char* name, int arity, const char* a, const char* b = nullptr,
                               const char* c = nullptr) {
    return Params{kStateVecPy, name, arity, arity, {a, b, c}, {ArgType::kIndex, ArgType::kIndex, ArgType::kIndex}};
}

constexpr NativeInfo kNative[] = {
    {native_params("h_cpp", 1, "q"),
     [](native::AmplitudeView v, const std::uint64_t* q, native::Part p) { native::native_h(v, q[0], p); }},
    {native_params("x_cpp", 1, "q"),
     [](native::AmplitudeView v, const std::uint64_t* q, native::Part p) { native::native_x(v, q[0], p); }},
    {native_params("cx_cpp", 2, "c", "t"),
     [](native::AmplitudeView v, const std::uint64_t* q, native::Part p) { native::native_cx(v, q[0], q[1], p); }},
    {native_params("ccx_cpp", 3, "c1", "c2", "t"),
     [](native::AmplitudeView v, const std::uint64_t* q, native::Part p) { native::native_ccx(v, q[0], q[1], q[2], p); }},
    {native_params("cswap_cpp", 3, "c", "t1", "t2"),
     [](native::AmplitudeView v, const std::uint64_t* q, native::Part p) {
         native::native_cswap(v, q[0], q[1], q[2], p);
     }},
};

// ---- the other parameter tables ----

constexpr Params kVecNew{kStateVecPy, "__new__", 2, 1, {"n_qubits", "seed"}, {ArgType::kIndex, ArgType::kOptionalIndex}};
constexpr Params kCircNew{kQuantumCircuit, "__new__", 1, 1, {"n_qubits"}, {ArgType::kIndex}};
constexpr Params kAmplitude{kStateVecPy, "amplitude", 1, 1, {"i"}, {ArgType::kIndex}};
constexpr Params kCheckQubit{kStateVecPy, "check_qubit", 1, 1, {"q"}, {ArgType::kIndex}};
// count 2 with required 1 makes seed optional, so make_doc writes it as seed=None; shots lands in
// op[0].qubit.
constexpr Params kMeasure{kStateVecPy, "measure_counts", 2, 1, {"shots", "seed"},
                          {ArgType::kIndex, ArgType::kOptionalIndex}};
constexpr Params kRun{kQuantumCircuit, "run", 2, 1, {"shots", "seed"}, {ArgType::kIndex, ArgType::kOptionalIndex}};
// The single argument must be a StateVecPy; convert borrows it exclusively for the call.
constexpr Params kApplyGates{kQuantumCircuit, "apply_gates", 1, 1, {"sv"}, {ArgType::kStateVector}};

// ---- the call protocol around a body ----

// Converted arguments, in parameter order.
struct Args {
    // convert writes .qubit for index parameters and .angle for angle parameters at the
    // parameter's own position, so gate_from can pass op[0..2] straight into a Gate; unused slots
    // stay value-initialised.
    circuit::Operand op[kMaxParams] = {};
    std::optional<std::uint64_t> seed;   // the optional index, when present
    StateVecObject* sv = nullptr;        // the StateVecPy argument, exclusively borrowed
    // Declared last, so it is destroyed first when Args goes out of scope, releasing the
    // argument's borrow once the body has returned.
    BorrowGuard sv_borrow;
};

// Converts each slot by its declared type, in parameter order. For a StateVecPy argument, the type
// is checked first; only then is the exclusive borrow taken into out.sv_borrow.
void convert(const Params& p, PyObject* const slots[kMaxParams], Args& out) {
    for (int j = 0; j < p.count; ++j) {
        PyObject* obj = slots[j];
        switch (p.types[j]) {
            case ArgType::kIndex: out.op[j].qubit = to_index(obj, p.names[j]); break;
            case ArgType::kAngle: out.op[j].angle = to_angle(obj, p.names[j]); break;
            case ArgType::kOptionalIndex: out.seed = to_optional_index(obj, p.names[j]); break;
            case ArgType::kStateVector:
                if (!PyObject_TypeCheck(obj, g_statevec_type)) {
                    PyErr_SetString(PyExc_TypeError, cannot_convert(obj, kStateVecPy).c_str());
                    conversion_failed(p.names[j]);
                }
                out.sv = reinterpret_cast<StateVecObject*>(obj);
                out.sv_borrow.acquire(out.sv->borrow, Borrow::kExclusive);
                break;
        }
    }
}

template <class Obj>
Obj* receiver(PyObject* self, PyTypeObject* type, const char* cls) {
    // A null self is named as None in the message. PyObject_TypeCheck also accepts instances of
    // subtypes.
    if (!self || !PyObject_TypeCheck(self, type))
        raise(PyExc_TypeError, cannot_convert(self ? self : Py_None, cls));
    return reinterpret_cast<Obj*>(self);
}

// A method with arguments: parse, check the receiver, borrow it, convert, run the body.
template <class Obj, class Body>
PyObject* invoke(const Params& p, PyTypeObject* type, Borrow borrow, PyObject* self, PyObject* args,
                 PyObject* kwargs, Body&& body) {
    // The arguments are parsed before the receiver is checked. The receiver's borrow is taken
    // before convert takes any argument borrow. On leaving, Args is destroyed before guard, so the
    // borrows are released in reverse order.
    return barrier([&]() -> PyObject* {
        PyObject* slots[kMaxParams] = {};
        parse(p, args, kwargs, slots);
        Obj* obj = receiver<Obj>(self, type, p.cls);
        BorrowGuard guard(obj->borrow, borrow);
        Args a;
        convert(p, slots, a);
        // The body gets the wrapped record itself, never the Python object.
        return body(obj->record, a);
    });
}

// A method without arguments: check the receiver, borrow it, run the body.
template <class Obj, class Body>
PyObject* invoke_noargs(PyTypeObject* type, const char* cls, Borrow borrow, PyObject* self, Body&& body) {
    // Same order as invoke, minus parsing and conversion: check the receiver, borrow it, then run
    // the body.
    return barrier([&]() -> PyObject* {
        Obj* obj = receiver<Obj>(self, type, cls);
        BorrowGuard guard(obj->borrow, borrow);
        return body(obj->record);
    });
}

// Py_RETURN_NONE returns a new reference to None, so bodies can hand it back as their owned
// result.
PyObject* none() { Py_RETURN_NONE; }

// All three operands are copied whatever the arity; slots beyond it are the zeroed defaults of
// Args.
circuit::Gate gate_from(const GateInfo& g, const Args& a) { return circuit::Gate{g.kind, {a.op[0], a.op[1], a.op[2]}}; }

// What one entry of the counts dict takes at most, for the memory check before it is built: the
// key (a str object of about 50 bytes plus its n characters), the count (an int object; small
// ones are shared), and the dict's slot and index as its table grows (about 100 bytes at the
// moment of a resize, when the old and new tables coexist).
constexpr std::uint64_t kDictBytesPerEntry = 200;
// Entries added between two checks for signals: a few milliseconds.
constexpr std::size_t kEntriesPerPoll = std::size_t{1} << 14;

// The measurement result: one str key of n characters and one int count per outcome drawn.
PyObject* counts_to_dict(const std::vector<sampling::OutcomeCount>& counts, std::uint64_t n_qubits) {
    // Checked before anything is allocated. For example, 1000 outcomes on 20 qubits ask for 1000 *
    // (200 + 20) = 220000 bytes.
    check(engine::memory::check_available(counts.size() * (kDictBytesPerEntry + n_qubits)));
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) api_failed();
    // The key's length passed to Python is n_qubits, not a terminator, so format_key only needs to
    // fill n_qubits characters.
    char key[64];
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Polls at i = 0, 16384, 32768 and so on. On a pending signal, the partly built dict is
        // dropped by its Ref when the exception leaves.
        if (i % kEntriesPerPoll == 0 && kSignals()) throw PythonError{};
        const sampling::OutcomeCount& c = counts[i];
        sampling::format_key(c.index, static_cast<unsigned>(n_qubits), key);
        Ref k = Ref::steal(PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(n_qubits)));
        if (!k) propagate();
        Ref v = Ref::steal(PyLong_FromUnsignedLongLong(c.count));
        if (!v) propagate();
        // PyDict_SetItem takes its own references, so k and v still drop theirs at the end of each
        // iteration.
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) propagate();
    }
    // release hands the dict's reference to the caller, with nothing left owned here.
    return dict.release();
}

PyObject* measure(engine::StateVector& sv, std::uint64_t shots, std::optional<std::uint64_t> seed) {
    // Draws from the state's own generator, sv.rng(), together with the optional seed. kSignals
    // lets a long sampling stop on Ctrl-C.
    auto counts = sampling::sample_counts(sv.data(), sv.length(), sv.rng(), shots, seed, kSignals);
    return counts_to_dict(check(counts), sv.n_qubits());
}

// ---- StateVecPy methods ----

template <int I>
PyObject* vec_gate(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Computed at compile time, once per gate instantiation.
    static constexpr Params p = gate_params(kStateVecPy, kGates[I], true);
    // Exclusive, because the gate rewrites the amplitudes.
    return invoke<StateVecObject>(p, g_statevec_type, Borrow::kExclusive, self, args, kwargs,
                                  [](engine::StateVector& sv, Args& a) {
                                      check(circuit::apply_gate(sv, gate_from(kGates[I], a)));
                                      return none();
                                  });
}

template <int I>
PyObject* vec_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke<StateVecObject>(kNative[I].params, g_statevec_type, Borrow::kExclusive, self, args, kwargs,
                                  [](engine::StateVector& sv, Args& a) {
                                      std::uint64_t q[kMaxParams];
                                      for (int j = 0; j < kNative[I].params.count; ++j) {
                                          q[j] = a.op[j].qubit;
                                          // Checked before any thread starts or the buffer is
                                          // prepared, so an out-of-range qubit leaves the state
                                          // untouched. On 3 qubits, q = 3 raises IndexError.
                                          if (q[j] >= sv.n_qubits()) raise(PyExc_IndexError, engine::msg::kQubitRange);
                                      }
                                      // Shared out as the engine's gates are, from as many amplitudes a worker.
                                      auto asked = engine::workers::threads_for(sv.length(), kNativeThreadAmplitudes);
                                      const unsigned threads = check(asked);
                                      // The state is made ready for writing before its data
                                      // pointer is taken for the view.
                                      check(sv.prepare_write());
                                      // The cast below reads the engine's amplitudes as native
                                      // ones, which needs the two types to have the same size.
                                      static_assert(sizeof(native::NativeAmplitude) == sizeof(engine::Amplitude));
                                      const native::AmplitudeView view(reinterpret_cast<native::NativeAmplitude*>(sv.data()),
                                                                       sv.length());
                                      // The kernels check their bounds before touching anything, so a
                                      // failing call fails alike in every part; worker 0's error is raised.
                                      std::exception_ptr failed;
                                      // Each worker gets its number w and t, which are passed on
                                      // to the kernel as its Part.
                                      const bool ran = engine::workers::parallel(threads, [&](unsigned w, unsigned t) {
                                          try {
                                              kNative[I].run(view, q, native::Part{w, t});
                                          } catch (...) {
                                              // Only worker 0 writes failed, so no two threads
                                              // write the exception_ptr. The other workers'
                                              // exceptions are dropped, relying on the kernels
                                              // failing alike in every part.
                                              if (w == 0) failed = std::current_exception();
                                          }
                                      });
                                      // Rethrown after parallel has returned, on the calling
                                      // thread.
                                      if (failed) std::rethrow_exception(failed);
                                      // A false return from parallel without a captured exception
                                      // becomes a kPanic error.
                                      if (!ran) raise_error({engine::ErrorKind::kPanic, "a worker failed inside a native kernel"});
                                      return none();
                                  });
}

PyObject* vec_amplitude(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke<StateVecObject>(kAmplitude, g_statevec_type, Borrow::kShared, self, args, kwargs,
                                  [](engine::StateVector& sv, Args& a) {
                                      // The index i sits in .qubit, because convert stores every
                                      // index parameter there.
                                      auto amp = sv.amplitude(a.op[0].qubit);
                                      const engine::Amplitude& v = check(amp);
                                      return new_pair(v.re, v.im);
                                  });
}

PyObject* vec_amplitudes(PyObject* self, PyObject*) {
    // Registered under both amplitudes and statevector. The shared borrow is held for the whole
    // copy into the new array.
    return invoke_noargs<StateVecObject>(g_statevec_type, kStateVecPy, Borrow::kShared, self,
                                         [](engine::StateVector& sv) { return amplitudes_to_array(sv.data(), sv.length()); });
}

PyObject* vec_length(PyObject* self, PyObject*) {
    return invoke_noargs<StateVecObject>(g_statevec_type, kStateVecPy, Borrow::kShared, self,
                                         [](engine::StateVector& sv) { return new_int(sv.length()); });
}

PyObject* vec_measure_counts(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Exclusive, unlike the other reads, since sampling draws from the state's generator.
    return invoke<StateVecObject>(kMeasure, g_statevec_type, Borrow::kExclusive, self, args, kwargs,
                                  [](engine::StateVector& sv, Args& a) { return measure(sv, a.op[0].qubit, a.seed); });
}

PyObject* vec_check_qubit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return invoke<StateVecObject>(kCheckQubit, g_statevec_type, Borrow::kShared, self, args, kwargs,
                                  [](engine::StateVector& sv, Args& a) {
                                      // Returns None when the index is accepted; otherwise check
                                      // reports the engine's error.
                                      check(sv.check_qubit(a.op[0].qubit));
                                      return none();
                                  });
}

// Reached through the type's getset descriptor, which only passes instances of the type, so self
// is cast without receiver's check.
PyObject* vec_get_n_qubits(PyObject* self, void*) {
    return barrier([&]() -> PyObject* {
        auto* obj = reinterpret_cast<StateVecObject*>(self);
        BorrowGuard guard(obj->borrow, Borrow::kShared);
        return new_int(obj->record.n_qubits());
    });
}

// ---- QuantumCircuit methods ----

template <int I>
PyObject* circ_gate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p = gate_params(kQuantumCircuit, kGates[I], false);
    return invoke<CircuitObject>(p, g_circuit_type, Borrow::kExclusive, self, args, kwargs,
                                 [](circuit::Circuit& c, Args& a) {
                                     // Only records the gate. No state is touched until run,
                                     // statevector or apply_gates replays the recorded gates.
                                     c.record(gate_from(kGates[I], a));
                                     return none();
                                 });
}

PyObject* circ_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Shared, because the circuit is only read. Each call replays into a state of its own.
    return invoke<CircuitObject>(kRun, g_circuit_type, Borrow::kShared, self, args, kwargs,
                                 [](circuit::Circuit& c, Args& a) {
                                     // The same optional seed goes to both the new state and the
                                     // sampling. For example, seed=5 reaches both create and
                                     // sample_counts.
                                     auto made = engine::StateVector::create(c.n_qubits, a.seed);
                                     engine::StateVector& sv = check(made);
                                     check(circuit::apply_gate_list(c.gates, sv, kSignals));
                                     return measure(sv, a.op[0].qubit, a.seed);
                                 });
}

PyObject* circ_statevector(PyObject* self, PyObject*) {
    return invoke_noargs<CircuitObject>(g_circuit_type, kQuantumCircuit, Borrow::kShared, self,
                                        [](circuit::Circuit& c) {
                                            // The gates run directly on the buffer of the array
                                            // returned, so the call holds one state, not two.
                                            check(engine::StateVector::check_qubit_count(c.n_qubits));
                                            // There is no seed parameter here, so the state's
                                            // generator is seeded from entropy.
                                            auto rng = sampling::SampleGenerator::from_entropy();
                                            check(rng);
                                            // Example: 3 qubits give 8 amplitudes.
                                            const std::uint64_t length = std::uint64_t{1} << c.n_qubits;
                                            Ref array = zeroed_amplitude_array(length);
                                            engine::Amplitude* data = array_amplitudes(array.get());
                                            // The all-zeros basis state: amplitude 1 at index 0
                                            // and 0 everywhere else.
                                            data[0] = engine::Amplitude{1.0, 0.0};
                                            // Fresh zero pages: backed by the replay's first step,
                                            // which Ctrl-C can interrupt, or never (no gates).
                                            auto sv = engine::StateVector::borrowing(data, c.n_qubits, rng.value(),
                                                                                     /*unwritten=*/true);
                                            check(circuit::apply_gate_list(c.gates, sv, kSignals));
                                            // The array owns the buffer that sv wrote into. sv
                                            // only borrowed it, so the caller receives the
                                            // finished state.
                                            return array.release();
                                        });
}

PyObject* circ_apply_gates(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The circuit is borrowed shared and the StateVecPy argument exclusively. The gates are
    // applied on top of that state's current amplitudes, with no reset.
    return invoke<CircuitObject>(kApplyGates, g_circuit_type, Borrow::kShared, self, args, kwargs,
                                 [](circuit::Circuit& c, Args& a) {
                                     check(circuit::apply_gate_list(c.gates, a.sv->record, kSignals));
                                     return none();
                                 });
}

// ---- construction and release ----

template <class Obj, class Record>
PyObject* wrap(PyTypeObject* type, Record&& record) {
    // Uses the type's own tp_alloc when it has one, else the generic allocator.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc ? alloc : PyType_GenericAlloc)(type, 0);
    if (!self) throw PythonError{};
    auto* obj = reinterpret_cast<Obj*>(self);
    // The allocator gives raw object memory, so the record is move-constructed in place; dealloc
    // runs its destructor explicitly.
    new (&obj->record) std::remove_reference_t<Record>(std::move(record));
    new (&obj->borrow) std::atomic<std::uint64_t>(0);
    return self;
}

// A constructor has no receiver to check or borrow: its arguments are parsed and converted at once.
void constructor_args(const Params& p, PyObject* args, PyObject* kwargs, Args& out) {
    // Unlike invoke, nothing is borrowed: the object does not exist yet.
    PyObject* slots[kMaxParams] = {};
    parse(p, args, kwargs, slots);
    convert(p, slots, out);
}

PyObject* vec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return barrier([&]() -> PyObject* {
        Args a;
        constructor_args(kVecNew, args, kwargs, a);
        // op[0].qubit holds n_qubits and a.seed the optional seed; create reports a refused size
        // through check.
        auto made = engine::StateVector::create(a.op[0].qubit, a.seed);
        return wrap<StateVecObject>(type, std::move(check(made)));
    });
}

PyObject* circ_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return barrier([&]() -> PyObject* {
        Args a;
        constructor_args(kCircNew, args, kwargs, a);
        // The qubit count is the converted n_qubits argument; the gate member starts empty.
        return wrap<CircuitObject>(type, circuit::Circuit{{}, a.op[0].qubit});
    });
}

template <class Obj>
void dealloc(PyObject* self) {
    // Read before the object is freed, because the type pointer is needed afterwards for the error
    // report and the DECREF.
    PyTypeObject* type = Py_TYPE(self);
    PyObject* failed = barrier([&]() -> PyObject* {
        using Record = decltype(Obj::record);
        // Runs the destructor that wrap's placement new made necessary; tp_free below only
        // releases the memory.
        reinterpret_cast<Obj*>(self)->record.~Record();
        auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        if (!release) fault("PyBaseObject_Type should have tp_free");
        release(self);
        return Py_None;
    });
    // A null result means the body threw. Nothing can be raised from a deallocator, so the error
    // is written as unraisable against the type.
    if (!failed) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// ---- method tables, built once from the descriptions above ----

// "name($self, a, b=None)\n--\n\n" followed by the body; kept for the life of the process.
const char* make_doc(const char* name, const Params* p, const char* body) {
    // A deque keeps earlier strings in place as more are appended, so each returned c_str stays
    // valid. It is never freed, because method tables keep pointing at it.
    static auto* docs = new std::deque<std::string>();
    std::string d = std::string(name) + "($self";
    for (int j = 0; p && j < p->count; ++j) {
        d += ", ";
        d += p->names[j];
        // Example: kMeasure gives "measure_counts($self, shots, seed=None)" followed by the --
        // separator line that CPython reads as the text signature.
        if (j >= p->required) d += "=None";
    }
    d += ")\n--\n\n";
    d += body;
    return docs->emplace_back(std::move(d)).c_str();
}

PyMethodDef with_args(const Params& p, PyCFunctionWithKeywords fn, const char* body = "") {
    // Cast through void(*)(void), the usual route from a keyword-taking function to the
    // PyCFunction slot type.
    return {p.method, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_VARARGS | METH_KEYWORDS,
            make_doc(p.method, &p, body)};
}

PyMethodDef no_args(const char* name, PyCFunction fn) { return {name, fn, METH_NOARGS, make_doc(name, nullptr, "")}; }

// The fold expressions push one entry per gate, in kGates order, each calling its own
// instantiation.
template <std::size_t... I>
void add_gates(std::vector<PyMethodDef>& out, bool vec, std::index_sequence<I...>) {
    if (vec)
        (out.push_back(with_args(gate_params(kStateVecPy, kGates[I], true), &vec_gate<I>, kGates[I].vec_doc)), ...);
    else
        (out.push_back(with_args(gate_params(kQuantumCircuit, kGates[I], false), &circ_gate<I>)), ...);
}

template <std::size_t... I>
void add_native(std::vector<PyMethodDef>& out, std::index_sequence<I...>) {
    (out.push_back(with_args(kNative[I].params, &vec_native<I>)), ...);
}

PyMethodDef* statevec_methods() {
    // Never freed, because the type keeps pointing into this storage for the life of the process.
    auto* m = new std::vector<PyMethodDef>();
    add_native(*m, std::make_index_sequence<std::size(kNative)>());
    m->push_back(with_args(kAmplitude, &vec_amplitude));
    m->push_back(no_args("amplitudes", &vec_amplitudes));
    // statevector is an alias that shares vec_amplitudes with amplitudes.
    m->push_back(no_args("statevector", &vec_amplitudes));
    m->push_back(no_args("length", &vec_length));
    add_gates(*m, true, std::make_index_sequence<circuit::kGateKinds>());
    m->push_back(with_args(kMeasure, &vec_measure_counts));
    m->push_back(with_args(kCheckQubit, &vec_check_qubit));
    // The all-null entry ends the table, as CPython requires.
    m->push_back({nullptr, nullptr, 0, nullptr});
    return m->data();
}

PyMethodDef* circuit_methods() {
    auto* m = new std::vector<PyMethodDef>();
    add_gates(*m, false, std::make_index_sequence<circuit::kGateKinds>());
    m->push_back(with_args(kRun, &circ_run));
    m->push_back(no_args("statevector", &circ_statevector));
    m->push_back(with_args(kApplyGates, &circ_apply_gates));
    m->push_back({nullptr, nullptr, 0, nullptr});
    return m->data();
}

// No setter, so n_qubits is read-only from Python.
PyGetSetDef g_statevec_getset[] = {
    {"n_qubits", &vec_get_n_qubits, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class Obj>
PyTypeObject* make_type(const char* qualified_name, const char* doc, newfunc tp_new, PyMethodDef* methods,
                        PyGetSetDef* getset) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_base, &PyBaseObject_Type},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Obj>)},
        {Py_tp_methods, methods},
    };
    if (getset) slots.push_back({Py_tp_getset, getset});
    slots.push_back({0, nullptr});
    // basicsize covers the whole Object, including the record and the borrow flag; itemsize is 0.
    PyType_Spec type_spec{qualified_name, static_cast<int>(sizeof(Obj)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    // PyType_FromSpec returns null with an error set, which add_class then propagates.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

// The type objects are built on first need and kept for the process; null with an error set
// when the interpreter refuses one (a later call then tries again).
PyTypeObject* statevec_type() {
    // Built only while the global is null, so a refused build is tried again on the next call.
    if (!g_statevec_type)
        g_statevec_type = make_type<StateVecObject>("builtins.StateVecPy", "StateVecPy(n_qubits, seed=None)\n--\n\n",
                                                    &vec_new, statevec_methods(), g_statevec_getset);
    return g_statevec_type;
}

PyTypeObject* circuit_type() {
    if (!g_circuit_type)
        g_circuit_type = make_type<CircuitObject>("builtins.QuantumCircuit", "QuantumCircuit(n_qubits)\n--\n\n",
                                                  &circ_new, circuit_methods(), nullptr);
    return g_circuit_type;
}

// Appends the name to the module's __all__, creating the list when the attribute is missing, then
// binds the type under that name.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    // A null type means make_type failed, and its error is already pending.
    if (!type) throw PythonError{};
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute is treated as absent; any other lookup error propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all) api_failed();
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    } else if (!PyList_Check(all.get())) {
        raise(PyExc_TypeError, cannot_convert(all.get(), "PyList"));
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) {
        // The pending error is fetched so its text can go into the fault message; it is then
        // cleared.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref owned_t = Ref::steal(t), owned_v = Ref::steal(v), owned_tb = Ref::steal(tb);
        Ref rendered = v ? Ref::steal(PyObject_Str(v)) : Ref();
        std::optional<std::string> why = rendered ? utf8(rendered.get()) : std::nullopt;
        PyErr_Clear();
        fault("could not append __name__ to __all__: " + why.value_or("unknown error"));
    }
    if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw PythonError{};
}

// No per-module state (size 0) and no module-level functions; the two classes are added during
// initialisation.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "simulator_statevector", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace binding

PyMODINIT_FUNC PyInit_simulator_statevector() {
    using namespace binding;
    return barrier([]() -> PyObject* {
        // A second initialisation in the same process is refused with ImportError.
        if (g_module)
            raise(PyExc_ImportError,
                  "Quillon modules compiled for CPython 3.8 or older may only be initialized once per interpreter "
                  "process");
        Ref module = Ref::steal(PyModule_Create(&g_module_def));
        if (!module) throw PythonError{};
        add_class(module.get(), kStateVecPy, statevec_type());
        add_class(module.get(), kQuantumCircuit, circuit_type());
        // An extra reference keeps the module alive in g_module, which is what the check above
        // tests.
        g_module = Ref::borrow(module.get()).release();  // kept for the life of the process
        return module.release();
    });
}
