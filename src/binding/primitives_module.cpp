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

// One gate as the package packs it: the kind, three qubit operands (unused ones 0), the angle,
// and the column of the angle table that replaces it (-1: none). Native byte order.
struct PackedGate {
    std::uint64_t kind;
    std::uint64_t qubit[3];
    double angle;
    std::int64_t column;
};
static_assert(sizeof(PackedGate) == 48);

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

// The gate list with the kinds' operand slots filled as circuit::Gate keeps them: qubits first,
// then the angle for the four gates that take one.
std::vector<primitives::TemplateGate> template_gates(const std::vector<PackedGate>& packed) {
    std::vector<primitives::TemplateGate> gates;
    gates.reserve(packed.size());
    for (const PackedGate& p : packed) {
        if (p.kind >= static_cast<std::uint64_t>(circuit::kGateKinds)) raise(PyExc_ValueError, "unknown gate kind");
        circuit::Gate g{static_cast<circuit::GateKind>(p.kind), {}};
        for (int j = 0; j < 3; ++j) g.slot[j].qubit = p.qubit[j];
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

// The batch of the arguments common to both functions; `angles` must outlive it.
primitives::Batch batch_of(unsigned long long n_qubits, const char* gates, Py_ssize_t gates_size,
                           const std::vector<double>& angles, unsigned long long columns, unsigned long long rows) {
    primitives::Batch b;
    b.n_qubits = n_qubits;
    b.gates = template_gates(unpack<PackedGate>(gates, gates_size, "gates"));
    b.angles = angles;
    b.columns = columns;
    b.rows = rows;
    return b;
}

PyObject* expectation_values(PyObject*, PyObject* args) {
    return barrier([&]() -> PyObject* {
        unsigned long long n_qubits, columns, rows;
        const char *gates, *angles, *terms, *starts, *tasks;
        Py_ssize_t gates_size, angles_size, terms_size, starts_size, tasks_size;
        if (!PyArg_ParseTuple(args, "Ky#y#KKy#y#y#:expectation_values", &n_qubits, &gates, &gates_size, &angles,
                              &angles_size, &columns, &rows, &terms, &terms_size, &starts, &starts_size, &tasks,
                              &tasks_size))
            throw PythonError{};
        const std::vector<double> table = unpack<double>(angles, angles_size, "angles");
        const primitives::Batch batch = batch_of(n_qubits, gates, gates_size, table, columns, rows);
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

PyObject* sample(PyObject*, PyObject* args) {
    return barrier([&]() -> PyObject* {
        unsigned long long n_qubits, columns, rows, shots, seed, first;
        const char *gates, *angles;
        Py_ssize_t gates_size, angles_size;
        if (!PyArg_ParseTuple(args, "Ky#y#KKKKK:sample", &n_qubits, &gates, &gates_size, &angles, &angles_size,
                              &columns, &rows, &shots, &seed, &first))
            throw PythonError{};
        const std::vector<double> table = unpack<double>(angles, angles_size, "angles");
        const primitives::Batch batch = batch_of(n_qubits, gates, gates_size, table, columns, rows);
        auto outcomes = primitives::sample(batch, shots, seed, first, kSignals);
        return to_bytes(check(outcomes));
    });
}

PyMethodDef g_functions[] = {
    {"expectation_values", &expectation_values, METH_VARARGS,
     "expectation_values(n_qubits, gates, angles, columns, rows, terms, starts, tasks)\n--\n\n"
     "For each (row, observable) pair of tasks, the expectation value of the observable on the state that "
     "the gates make with the row's angles, as float64 bytes."},
    {"sample", &sample, METH_VARARGS,
     "sample(n_qubits, gates, angles, columns, rows, shots, seed, first)\n--\n\n"
     "The basis index of every shot of every row, in the order drawn, as uint64 bytes (rows x shots)."},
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
