// The module simulator_statevector_qiskit._native: batches of one gate list under many rows of
// angles (src/primitives), for the Qiskit package. Private to that package: its functions take
// plain bytes laid out as the package packs them and return bytes that it reads with NumPy.
// Calls follow the main module's protocol: the fault barrier, error values raised in one place,
// and Ctrl-C through the same Poll.
#include <cstring>
#include <vector>

#include "binding/protocol.h"
#include "primitives/primitives.h"

namespace binding {
namespace {

// One step as the package packs it: the kind, three qubit operands (unused ones 0), the angle,
// the column of the angle table that replaces it (-1: none), two masks and an offset (-1: none).
// Kinds 0-19 are the twenty gates; 20 a 2x2 unitary on qubit[0] and 21 a 4x4 unitary on qubit[0]
// (bit 0 of its index) and qubit[1], each under the controls `controls` reading 1 at `values` and
// 0 elsewhere, its matrix (row-major) at entry `matrix` of the matrix table; 22 measures qubit[0]
// into classical bit qubit[1]; 23 resets qubit[0]; 24 goes on at step `matrix` when the classical
// bits at `controls` differ from `values`; 25 goes on at step `matrix`. Native byte order.
struct PackedGate {
    std::uint64_t kind;
    std::uint64_t qubit[3];
    double angle;
    std::int64_t column;
    std::uint64_t controls;
    std::uint64_t values;
    std::int64_t matrix;
};
static_assert(sizeof(PackedGate) == 72);

enum PackedKind : std::uint64_t { kUnitary = 20, kUnitary2, kMeasure, kReset, kBranch, kJump, kKinds };

// One term: X mask, Z mask, coefficient.
struct PackedTerm {
    std::uint64_t x;
    std::uint64_t z;
    double coeff;
};
static_assert(sizeof(PackedTerm) == 24);

// The records packed in a bytes argument, copied out (a bytes object promises no alignment).
template <class T>
std::vector<T> unpack(const char* data, Py_ssize_t size, const char* what) {
    if (size % static_cast<Py_ssize_t>(sizeof(T)) != 0)
        raise(PyExc_ValueError, std::string(what) + ": length is not a whole number of records");
    std::vector<T> out(static_cast<std::size_t>(size) / sizeof(T));
    if (size) std::memcpy(out.data(), data, static_cast<std::size_t>(size));
    return out;
}

// The steps with the kinds' operand slots filled as circuit::Gate keeps them: qubits first,
// then the angle for the four gates that take one; matrices point into `matrices`.
std::vector<primitives::TemplateGate> template_gates(const std::vector<PackedGate>& packed,
                                                     const std::vector<engine::Amplitude>& matrices) {
    using primitives::StepKind;
    using Shape = circuit::Operation::Shape;
    std::vector<primitives::TemplateGate> gates;
    gates.reserve(packed.size());
    for (const PackedGate& p : packed) {
        if (p.kind >= kKinds) raise(PyExc_ValueError, "unknown gate kind");
        const bool gate_kind = p.kind < static_cast<std::uint64_t>(circuit::kGateKinds);
        circuit::Gate g{gate_kind ? static_cast<circuit::GateKind>(p.kind) : circuit::GateKind::x, {}};
        for (int j = 0; j < 3; ++j) g.slot[j].qubit = p.qubit[j];
        if (!gate_kind) {
            primitives::TemplateGate t{g, p.column};
            t.controls = p.controls;
            t.values = p.values;
            switch (p.kind) {
                case kUnitary:
                case kUnitary2: {
                    t.shape = p.kind == kUnitary ? Shape::unitary : Shape::unitary2;
                    const std::uint64_t entries = p.kind == kUnitary ? 4 : 16;
                    if (p.matrix < 0 || static_cast<std::uint64_t>(p.matrix) > matrices.size() ||
                        matrices.size() - static_cast<std::uint64_t>(p.matrix) < entries)
                        raise(PyExc_ValueError, "a matrix offset lies outside the matrix table");
                    t.matrix = matrices.data() + p.matrix;
                    break;
                }
                case kMeasure: t.step = StepKind::measure; break;
                case kReset: t.step = StepKind::reset; break;
                default:
                    t.step = p.kind == kBranch ? StepKind::branch : StepKind::jump;
                    if (p.matrix < 0) raise(PyExc_ValueError, "a branch has no target");
                    t.target = static_cast<std::uint64_t>(p.matrix);
                    break;
            }
            gates.push_back(t);
            continue;
        }
        switch (g.kind) {
            case circuit::GateKind::rx:
            case circuit::GateKind::ry:
            case circuit::GateKind::rz: g.slot[1].angle = p.angle; break;
            case circuit::GateKind::cp: g.slot[2].angle = p.angle; break;
            default: break;
        }
        gates.push_back({g, p.column});
    }
    return gates;
}

template <class T>
PyObject* to_bytes(const std::vector<T>& values) {
    PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                              static_cast<Py_ssize_t>(values.size() * sizeof(T)));
    if (!out) propagate();
    return out;
}

// The bytes arguments that a batch points into, copied out.
struct Tables {
    std::vector<double> angles;
    std::vector<engine::Amplitude> matrices;
    std::vector<engine::Amplitude> initial;
};

// The batch of the arguments common to the functions; `tables` must outlive it.
primitives::Batch batch_of(unsigned long long n_qubits, const char* gates, Py_ssize_t gates_size, const Tables& tables,
                           unsigned long long columns, unsigned long long rows) {
    primitives::Batch b;
    b.n_qubits = n_qubits;
    b.gates = template_gates(unpack<PackedGate>(gates, gates_size, "gates"), tables.matrices);
    b.angles = tables.angles;
    b.columns = columns;
    b.rows = rows;
    b.initial = tables.initial;
    return b;
}

Tables tables_of(const char* angles, Py_ssize_t angles_size, const char* matrices, Py_ssize_t matrices_size,
                 const char* initial, Py_ssize_t initial_size) {
    return {unpack<double>(angles, angles_size, "angles"), unpack<engine::Amplitude>(matrices, matrices_size, "matrices"),
            unpack<engine::Amplitude>(initial, initial_size, "initial")};
}

PyObject* expectation_values(PyObject*, PyObject* args) {
    return barrier([&]() -> PyObject* {
        unsigned long long n_qubits, columns, rows;
        const char *gates, *angles, *terms, *starts, *tasks, *matrices, *initial;
        Py_ssize_t gates_size, angles_size, terms_size, starts_size, tasks_size, matrices_size, initial_size;
        if (!PyArg_ParseTuple(args, "Ky#y#KKy#y#y#y#y#:expectation_values", &n_qubits, &gates, &gates_size, &angles,
                              &angles_size, &columns, &rows, &terms, &terms_size, &starts, &starts_size, &tasks,
                              &tasks_size, &matrices, &matrices_size, &initial, &initial_size))
            throw PythonError{};
        const Tables tables = tables_of(angles, angles_size, matrices, matrices_size, initial, initial_size);
        const primitives::Batch batch = batch_of(n_qubits, gates, gates_size, tables, columns, rows);
        std::vector<primitives::Term> term_list;
        for (const PackedTerm& t : unpack<PackedTerm>(terms, terms_size, "terms"))
            term_list.push_back({{t.x, t.z}, t.coeff});
        const auto offsets = unpack<std::uint64_t>(starts, starts_size, "starts");
        std::vector<primitives::Task> task_list;
        const auto pairs = unpack<std::uint64_t>(tasks, tasks_size, "tasks");
        if (pairs.size() % 2) raise(PyExc_ValueError, "tasks: length is not a whole number of records");
        for (std::size_t i = 0; i < pairs.size(); i += 2) task_list.push_back({pairs[i], pairs[i + 1]});
        auto values = primitives::expectation_values(batch, term_list, offsets, task_list, kSignals);
        return to_bytes(check(values));
    });
}

// sample and run_dynamic: the same arguments, shots drawn by `draw`.
template <class Draw>
PyObject* shots_of(PyObject* args, const char* format, const Draw& draw) {
    return barrier([&]() -> PyObject* {
        unsigned long long n_qubits, columns, rows, shots, seed, first;
        const char *gates, *angles, *matrices, *initial;
        Py_ssize_t gates_size, angles_size, matrices_size, initial_size;
        if (!PyArg_ParseTuple(args, format, &n_qubits, &gates, &gates_size, &angles, &angles_size, &columns, &rows,
                              &shots, &seed, &first, &matrices, &matrices_size, &initial, &initial_size))
            throw PythonError{};
        const Tables tables = tables_of(angles, angles_size, matrices, matrices_size, initial, initial_size);
        const primitives::Batch batch = batch_of(n_qubits, gates, gates_size, tables, columns, rows);
        auto outcomes = draw(batch, shots, seed, first, kSignals);
        return to_bytes(check(outcomes));
    });
}

PyObject* sample(PyObject*, PyObject* args) {
    return shots_of(args, "Ky#y#KKKKKy#y#:sample", [](auto&&... a) { return primitives::sample(a...); });
}

PyObject* run_dynamic(PyObject*, PyObject* args) {
    return shots_of(args, "Ky#y#KKKKKy#y#:run_dynamic", [](auto&&... a) { return primitives::run_dynamic(a...); });
}

PyObject* statevector(PyObject*, PyObject* args) {
    return barrier([&]() -> PyObject* {
        unsigned long long n_qubits;
        const char *gates, *matrices, *initial;
        Py_ssize_t gates_size, matrices_size, initial_size;
        if (!PyArg_ParseTuple(args, "Ky#y#y#:statevector", &n_qubits, &gates, &gates_size, &matrices, &matrices_size,
                              &initial, &initial_size))
            throw PythonError{};
        const Tables tables = tables_of(nullptr, 0, matrices, matrices_size, initial, initial_size);
        const primitives::Batch batch = batch_of(n_qubits, gates, gates_size, tables, 0, 1);
        check(primitives::check_batch(batch));
        auto sv = primitives::row_state(batch, 0, kSignals);
        check(sv);
        PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sv->data()),
                                                  static_cast<Py_ssize_t>(sv->length() * sizeof(engine::Amplitude)));
        if (!out) propagate();
        return out;
    });
}

PyMethodDef g_functions[] = {
    {"expectation_values", &expectation_values, METH_VARARGS,
     "expectation_values(n_qubits, gates, angles, columns, rows, terms, starts, tasks, matrices, initial)\n--\n\n"
     "For each (row, observable) pair of tasks, the expectation value of the observable on the state that "
     "the gates make with the row's angles, as float64 bytes."},
    {"sample", &sample, METH_VARARGS,
     "sample(n_qubits, gates, angles, columns, rows, shots, seed, first, matrices, initial)\n--\n\n"
     "The basis index of every shot of every row, in the order drawn, as uint64 bytes (rows x shots)."},
    {"run_dynamic", &run_dynamic, METH_VARARGS,
     "run_dynamic(n_qubits, gates, angles, columns, rows, shots, seed, first, matrices, initial)\n--\n\n"
     "The classical bits at the end of every shot of every row of a dynamic circuit, as uint64 bytes "
     "(rows x shots), each row's shots in a shuffled order."},
    {"statevector", &statevector, METH_VARARGS,
     "statevector(n_qubits, gates, matrices, initial)\n--\n\n"
     "The state that the gates make from the initial state (or |0...0>), as complex128 bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "simulator_statevector_qiskit._native", "", 0, g_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace binding

PyMODINIT_FUNC PyInit__native() {
    return binding::barrier([]() -> PyObject* {
        PyObject* module = PyModule_Create(&binding::g_module_def);
        if (!module) throw binding::PythonError{};
        return module;
    });
}
