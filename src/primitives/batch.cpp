// Rows of a batch replayed one after another on fresh states, with expectation values or shots
// taken from each state before the next row is made.
#include <algorithm>
#include <vector>

#include "primitives/primitives.h"
#include "sampling/sampling.h"

namespace primitives {
namespace {

using circuit::GateKind;

// The operand slot that holds a gate's angle, or -1 for gates without one.
int angle_slot(GateKind kind) {
    // The rotations keep their angle in slot 1 and cp in slot 2. row_operations writes a row's
    // angle into this slot, and check_batch refuses an angle column on any gate for which this
    // returns -1.
    switch (kind) {
        case GateKind::rx:
        case GateKind::ry:
        case GateKind::rz: return 1;
        case GateKind::cp: return 2;
        default: return -1;
    }
}


}  // namespace

// The initial state, then the row's operations. The generator is never drawn from: shots use their own.
engine::Expected<engine::StateVector> row_state(const Batch& batch, std::uint64_t row, engine::Poll poll) {
    engine::Expected<engine::StateVector> sv = engine::StateVector::create(batch.n_qubits, 0);
    if (!sv) return sv.error();
    // An empty initial leaves the state as create made it. Otherwise the whole array is
    // overwritten. Both callers in this file run check_batch first, which makes sure initial holds
    // exactly 2^n_qubits amplitudes.
    if (!batch.initial.empty()) {
        // The copy goes through data() only after prepare_write succeeds, and any error it returns
        // ends the row.
        if (engine::Status ready = sv->prepare_write(poll); !ready) return ready.error();
        std::copy(batch.initial.begin(), batch.initial.end(), sv->data());
    }
    if (engine::Status ran = circuit::apply_operation_list(row_operations(batch, row), *sv, poll); !ran)
        return ran.error();
    return sv;
}

engine::Status check_batch(const Batch& batch, bool dynamic) {
    // With no columns the table must be empty. Otherwise it must split into exactly rows x columns
    // angles: for 3 rows of 2 columns, 7 angles fails the modulus test and 8 fails the row count.
    const bool whole = batch.columns == 0 ? batch.angles.empty()
                                          : batch.angles.size() % batch.columns == 0 &&
                                                batch.angles.size() / batch.columns == batch.rows;
    if (!whole)
        return engine::value_error("the angle table does not hold rows x columns angles");
    // kMaxQubits is tested first, so the shift 1 << n_qubits is never taken with an oversized
    // count.
    if (!batch.initial.empty() && (batch.n_qubits > engine::kMaxQubits || batch.initial.size() != std::uint64_t{1} << batch.n_qubits))
        return engine::value_error("the initial state does not hold 2^n_qubits amplitudes");
    for (const TemplateGate& g : batch.gates) {
        if (g.step != StepKind::operation) {
            if (!dynamic) return engine::value_error("measurements, resets and branches need a dynamic run");
            // here is the step's own index. A branch or jump target must lie after it and at most
            // at gates.size(), the end of the template, so control only moves forward.
            const auto here = static_cast<std::uint64_t>(&g - batch.gates.data());
            if ((g.step == StepKind::branch || g.step == StepKind::jump) && (g.target <= here || g.target > batch.gates.size()))
                return engine::value_error("a branch leads backwards or outside the circuit");
            // The classical bit index in slot 1 becomes a shift of a 64-bit register, so it must
            // stay below 64.
            if (g.step == StepKind::measure && g.gate.slot[1].qubit >= 64)
                return engine::value_error("a classical bit index is 64 or more");
            continue;
        }
        if (g.shape != circuit::Operation::Shape::gate) {
            if (g.column != -1 || g.matrix == nullptr) return engine::value_error("a unitary has an angle column or no matrix");
            continue;
        }
        if (static_cast<int>(g.gate.kind) >= circuit::kGateKinds) return engine::value_error("unknown gate kind");
        // Column -1 means no angle from the table. Without the angle_slot test, a column on an
        // angle-free gate would make row_operations write to slot -1.
        if (g.column < -1 || g.column >= static_cast<std::int64_t>(batch.columns) ||
            (g.column >= 0 && angle_slot(g.gate.kind) < 0))
            return engine::value_error("an angle column is out of range or names a gate without an angle");
    }
    return engine::Status::ok();
}

// Every step is copied, measurements and branches included, so operation i matches template step
// i. RowRun in dynamic.cpp slices its segments by that index.
std::vector<circuit::Operation> row_operations(const Batch& batch, std::uint64_t row) {
    std::vector<circuit::Operation> ops;
    ops.reserve(batch.gates.size());
    for (const TemplateGate& g : batch.gates) {
        ops.push_back({g.shape, g.gate, g.controls, g.values, g.matrix});
        // Row r, column c sits at angles[r * columns + c]. With 2 columns, row 1 column 1 reads
        // angles[3].
        if (g.column >= 0)
            ops.back().gate.slot[angle_slot(g.gate.kind)].angle =
                batch.angles[row * batch.columns + static_cast<std::uint64_t>(g.column)];
    }
    return ops;
}

engine::Expected<std::vector<double>> expectation_values(const Batch& batch, std::span<const Term> terms,
                                                         std::span<const std::uint64_t> starts,
                                                         std::span<const Task> tasks, engine::Poll poll) {
    if (engine::Status ok = check_batch(batch); !ok) return ok.error();
    // Observable o owns terms[starts[o], starts[o+1]), so one more offset than observables is
    // needed. For example, starts {0, 2, 5} gives two observables of 2 and 3 terms.
    if (starts.empty() || starts.back() > terms.size() || !std::is_sorted(starts.begin(), starts.end()))
        return engine::value_error("observable offsets out of order");
    const std::uint64_t observables = starts.size() - 1;
    for (const Task& t : tasks)
        if (t.row >= batch.rows || t.observable >= observables) return engine::value_error("task out of range");

    std::vector<double> out(tasks.size());
    // Tasks are grouped by runs of consecutive equal rows, and each run builds its state once.
    // Unsorted tasks still give the right values but rebuild rows more often.
    for (std::size_t first = 0; first < tasks.size();) {
        const std::uint64_t row = tasks[first].row;
        std::size_t end = first;
        while (end < tasks.size() && tasks[end].row == row) ++end;
        engine::Expected<engine::StateVector> sv = row_state(batch, row, poll);
        if (!sv) return sv.error();
        // Every observable of the run once, its terms side by side.
        std::vector<std::uint64_t> wanted;
        for (std::size_t i = first; i < end; ++i) wanted.push_back(tasks[i].observable);
        std::sort(wanted.begin(), wanted.end());
        // Duplicates are dropped, so an observable asked for twice in a run is evaluated once.
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::vector<Pauli> paulis;
        std::vector<std::size_t> at(wanted.size());  // where each wanted observable's terms begin in paulis
        for (std::size_t w = 0; w < wanted.size(); ++w) {
            at[w] = paulis.size();
            // For example, wanted {1, 4} with 2 and 3 terms gives at {0, 2} and five paulis.
            for (std::uint64_t t = starts[wanted[w]]; t < starts[wanted[w] + 1]; ++t) paulis.push_back(terms[t].pauli);
        }
        engine::Expected<std::vector<double>> values = pauli_expectations(*sv, paulis, poll);
        if (!values) return values.error();
        for (std::size_t i = first; i < end; ++i) {
            const std::uint64_t o = tasks[i].observable;
            // wanted is sorted and holds every observable of this run, so lower_bound lands
            // exactly on o.
            const auto w = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), o) - wanted.begin());
            double ev = 0.0;
            // Term t of o sits at at[w] + (t - starts[o]) in values. The weighted sum goes to
            // position i, so out follows the order of tasks.
            for (std::uint64_t t = starts[o]; t < starts[o + 1]; ++t)
                ev += terms[t].coeff * (*values)[at[w] + (t - starts[o])];
            out[i] = ev;
        }
        first = end;
    }
    return out;
}

engine::Status check_shots(const Batch& batch, std::uint64_t shots, std::uint64_t first) {
    if (shots > kDrawsPerElement) return engine::value_error("too many shots for one element");
    // After first <= kMaxElements, the test rows > kMaxElements - first bounds first + rows
    // without ever forming that sum, so it cannot overflow.
    if (first > kMaxElements || batch.rows > kMaxElements - first)
        return engine::value_error("too many elements for one seed");
    // The product rows * shots * 8 is proved to fit in 64 bits before check_available receives it.
    if (shots != 0 && batch.rows > ~std::uint64_t{0} / sizeof(std::uint64_t) / shots)
        return engine::Error{engine::ErrorKind::kMemoryError, "too many shots to hold"};
    if (engine::Status fits = engine::memory::check_available(batch.rows * shots * sizeof(std::uint64_t)); !fits)
        return fits;
    return engine::Status::ok();
}

engine::Expected<std::vector<std::uint64_t>> sample(const Batch& batch, std::uint64_t shots, std::uint64_t seed,
                                                    std::uint64_t first, engine::Poll poll) {
    if (engine::Status ok = check_batch(batch); !ok) return ok.error();
    if (engine::Status ok = check_shots(batch, shots, first); !ok) return ok.error();
    std::vector<std::uint64_t> out;
    out.reserve(batch.rows * shots);
    const sampling::SampleGenerator base = sampling::SampleGenerator::seeded(seed);
    for (std::uint64_t row = 0; row < batch.rows; ++row) {
        engine::Expected<engine::StateVector> sv = row_state(batch, row, poll);
        if (!sv) return sv.error();
        // Each row's generator is the seeded base skipped by (first + row) * kDrawsPerElement. The
        // element number first + row alone fixes where its stretch of the keystream starts.
        sampling::SampleGenerator rng = base.skipped((first + row) * kDrawsPerElement);
        auto drawn = sampling::sample_outcomes(sv->data(), sv->length(), rng, shots, poll);
        if (!drawn) return drawn.error();
        // Outcomes are appended in row order, so a row's shots follow those of the row before it.
        out.insert(out.end(), drawn->begin(), drawn->end());
    }
    return out;
}

}  // namespace primitives
