// Batches of one gate list replayed under many rows of angles, for the Qiskit package: expectation
// values of Pauli sums, or the outcome of every shot in the order drawn, on each resulting state.
// Plain C++ over the engine, the replay and the sampler; no Python here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circuit/circuit.h"
#include "engine/engine.h"
#include "engine/types.h"

namespace primitives {

/// What a step of a template does: an operation on the state, or, in a dynamic circuit, a
/// measurement of qubit gate.slot[0] into classical bit gate.slot[1], a reset of qubit
/// gate.slot[0] to |0>, a branch to step `target` when the classical bits at the mask `controls`
/// differ from `values`, or a jump to step `target`.
enum class StepKind : std::uint8_t { operation, measure, reset, branch, jump };

/// One step of a template: for an operation, a gate of the twenty or a unitary (shape, controls,
/// values and matrix as circuit::Operation), and the column of the angle table that supplies the
/// angle of rx, ry, rz and cp (their last operand slot), or -1 when the recorded angle stays.
struct TemplateGate {
    circuit::Gate gate;
    std::int64_t column;
    StepKind step = StepKind::operation;
    circuit::Operation::Shape shape = circuit::Operation::Shape::gate;
    std::uint64_t controls = 0;
    std::uint64_t values = 0;
    const engine::Amplitude* matrix = nullptr;
    std::uint64_t target = 0;
};

/// A template over n_qubits with angles left open, and a table of `rows` rows of `columns`
/// angles (row-major) that fill them: row r gives one circuit. Each row starts from `initial`
/// (2^n_qubits amplitudes) or, when it is empty, from |0...0>.
struct Batch {
    std::uint64_t n_qubits = 0;
    std::vector<TemplateGate> gates;
    std::span<const double> angles;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::span<const engine::Amplitude> initial;
};

/// ValueError unless every gate kind is one of the twenty, every column is -1 or names a column
/// of the table on a gate that has an angle, the table holds rows x columns angles, an initial
/// state has 2^n_qubits amplitudes, and every step is an operation unless `dynamic` (then branch
/// and jump targets lie within the template and classical bits below 64). Operands are checked
/// when the operations run, as for any replay.
engine::Status check_batch(const Batch& batch, bool dynamic = false);

/// The operations of row `row` (< rows), their open angles filled in (steps other than operations
/// come out as gates of no effect: callers of dynamic templates take operations from their steps).
std::vector<circuit::Operation> row_operations(const Batch& batch, std::uint64_t row);

/// The state of row `row`: `initial` or |0...0> with the row's operations applied (no classical steps).
engine::Expected<engine::StateVector> row_state(const Batch& batch, std::uint64_t row, engine::Poll poll = {});

/// A Pauli operator: X on the qubits of x, Z on those of z, Y (= iXZ) on those of both.
struct Pauli {
    std::uint64_t x;
    std::uint64_t z;
};

/// <psi|P|psi> for every P of `paulis` (masks below the state's length), in their order. Paulis
/// that flip the same qubits share one pass over the state (and groups of them whose flips have
/// the same highest qubit share the walk over its first half); every sum runs in a fixed order
/// (four interleaved running sums per batch of 2^10 pairs, batches in order within blocks of 2^16
/// pairs, blocks in order), whatever the thread count, so the same state gives the same bits.
/// interrupted() when `poll` asks to stop; MemoryError when the block sums would not fit.
engine::Expected<std::vector<double>> pauli_expectations(const engine::StateVector& sv, std::span<const Pauli> paulis,
                                                         engine::Poll poll = {});

/// One term of an observable: coeff * pauli.
struct Term {
    Pauli pauli;
    double coeff;
};

/// One expectation value wanted: the observable `observable` on the state of row `row`.
struct Task {
    std::uint64_t row;
    std::uint64_t observable;
};

/// For each task, sum over its observable's terms (terms[starts[o]] to terms[starts[o + 1] - 1])
/// of coeff * <P>, in term order, on the state that the row's gates make from |0...0>. Each row
/// named by a run of consecutive tasks is replayed once for the run. ValueError for a row, an
/// observable or a mask out of range; the errors of the replay otherwise.
engine::Expected<std::vector<double>> expectation_values(const Batch& batch, std::span<const Term> terms,
                                                         std::span<const std::uint64_t> starts,
                                                         std::span<const Task> tasks, engine::Poll poll = {});

/// How far apart in the keystream the shots of two rows start: row r of a batch whose first
/// row is element `first` draws from SampleGenerator::seeded(seed) moved on by
/// (first + r) * kDrawsPerElement draws, so a batch split into parts draws the same shots.
inline constexpr std::uint64_t kDrawsPerElement = std::uint64_t{1} << 40;
/// Elements a seed may reach: kDrawsPerElement times this is the keystream's 2^64 draws.
inline constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 24;

/// ValueError when shots exceeds kDrawsPerElement or first + rows exceeds kMaxElements;
/// MemoryError when rows x shots results would not fit.
engine::Status check_shots(const Batch& batch, std::uint64_t shots, std::uint64_t first);

/// The basis index of each of `shots` shots on each row's state, row after row, each row's in
/// the order drawn. Element 0 draws exactly what QuantumCircuit.run(shots, seed) draws.
/// ValueError when shots exceeds kDrawsPerElement or first + rows exceeds 2^24 elements.
engine::Expected<std::vector<std::uint64_t>> sample(const Batch& batch, std::uint64_t shots, std::uint64_t seed,
                                                    std::uint64_t first, engine::Poll poll = {});

/// The classical bits of each of `shots` shots of every row of a dynamic template, rows in order.
/// Shots are branched, not repeated: at a measurement or a reset the shots of a branch are split
/// between the two outcomes, one draw each from the row's keystream (positioned as for sample),
/// and each outcome goes on from its own collapsed, renormalised state, the outcome 1 on a copy
/// kept until the outcome 0 is done (depth first, so no more states live at once than one more
/// than the measurements and resets on the way). A measurement that only measurements follow
/// samples the branch's shots from the state at once. Each row's shots come back in an order
/// shuffled by its keystream. MemoryError when a copy or the results would not fit.
engine::Expected<std::vector<std::uint64_t>> run_dynamic(const Batch& batch, std::uint64_t shots, std::uint64_t seed,
                                                         std::uint64_t first, engine::Poll poll = {});

}  // namespace primitives
