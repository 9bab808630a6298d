// Dynamic circuits: measurements and resets in the middle of a circuit, and steps that depend on
// the classical bits measured. Shots are branched rather than repeated: a branch is a state, the
// shots that share it and their classical bits; a measurement splits its shots between the two
// outcomes, and each outcome goes on from its own collapsed state. The work grows with the number
// of distinct branches, not with the number of shots.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "primitives/primitives.h"
#include "sampling/sampling.h"

namespace primitives {
namespace {

using engine::Amplitude;

// A branch waiting its turn: the step it goes on from, its classical bits, its shots and its state.
struct Branch {
    std::size_t step;
    std::uint64_t clbits;
    std::uint64_t shots;
    engine::StateVector state;
};

// The weights of the amplitudes whose qubit q reads 0 and 1, each summed in index order.
std::pair<double, double> qubit_weights(const engine::StateVector& sv, std::uint64_t q) {
    const Amplitude* a = sv.data();
    const std::uint64_t bit = std::uint64_t{1} << q;
    double w0 = 0.0, w1 = 0.0;
    for (std::uint64_t i = 0; i < sv.length(); ++i) {
        const double w = a[i].re * a[i].re + a[i].im * a[i].im;
        if (i & bit) w1 = w1 + w; else w0 = w0 + w;
    }
    return {w0, w1};
}

// Keeps the amplitudes whose qubit q reads `outcome`, each part times 1 / sqrt(weight), and
// zeroes the others.
void collapse(engine::StateVector& sv, std::uint64_t q, bool outcome, double weight) {
    Amplitude* a = sv.data();
    const std::uint64_t bit = std::uint64_t{1} << q;
    const double scale = 1.0 / std::sqrt(weight);
    for (std::uint64_t i = 0; i < sv.length(); ++i) {
        if (((i & bit) != 0) == outcome) a[i] = {a[i].re * scale, a[i].im * scale};
        else a[i] = {0.0, 0.0};
    }
}

engine::Expected<engine::StateVector> copy_of(const engine::StateVector& sv) {
    engine::Expected<engine::StateVector> out = engine::StateVector::create(sv.n_qubits(), 0);
    if (!out) return out;
    if (engine::Status ready = out->prepare_write(); !ready) return ready.error();
    std::copy(sv.data(), sv.data() + sv.length(), out->data());
    return out;
}

// The branches of one row, depth first.
class RowRun {
public:
    RowRun(const Batch& batch, std::uint64_t row, sampling::SampleGenerator rng, engine::Poll poll)
        : batch_(batch), steps_(batch.gates), rng_(rng), poll_(poll) {
        const std::vector<circuit::Operation> ops = row_operations(batch, row);
        segments_.resize(steps_.size());
        final_measures_.assign(steps_.size() + 1, true);
        for (std::size_t i = steps_.size(); i-- > 0;)
            final_measures_[i] = steps_[i].step == StepKind::measure && final_measures_[i + 1];
        for (std::size_t i = 0; i < steps_.size();) {
            if (steps_[i].step != StepKind::operation) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < steps_.size() && steps_[end].step == StepKind::operation) ++end;
            segments_[i].assign(ops.begin() + static_cast<std::ptrdiff_t>(i), ops.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }

    // Appends the classical bits of every shot to `out`, in an order shuffled by the row's keystream.
    engine::Status run(std::uint64_t shots, std::vector<std::uint64_t>& out) {
        if (shots == 0) return engine::Status::ok();
        engine::Expected<engine::StateVector> start = row_start();
        if (!start) return start.error();
        const std::size_t from = out.size();
        pending_.push_back({0, 0, shots, std::move(*start)});
        while (!pending_.empty()) {
            Branch b = std::move(pending_.back());
            pending_.pop_back();
            if (engine::Status st = follow(b, out); !st) return st;
        }
        // Fisher-Yates from the back, each position drawing its partner at or below it (the
        // remainder's bias, below 2^-23 for 2^40 shots, does not matter for an order).
        for (std::size_t i = out.size() - from; i > 1; --i) {
            const auto j = static_cast<std::size_t>(rng_.draw64() % i);
            std::swap(out[from + i - 1], out[from + j]);
        }
        return engine::Status::ok();
    }

private:
    engine::Expected<engine::StateVector> row_start() {
        engine::Expected<engine::StateVector> sv = engine::StateVector::create(batch_.n_qubits, 0);
        if (!sv) return sv;
        if (engine::Status ready = sv->prepare_write(poll_); !ready) return ready.error();
        if (!batch_.initial.empty()) std::copy(batch_.initial.begin(), batch_.initial.end(), sv->data());
        return sv;
    }

    // Runs branch b to the end of the template, leaving the outcome-1 sides of its measurements
    // on the pending stack.
    engine::Status follow(Branch& b, std::vector<std::uint64_t>& out) {
        while (b.step < steps_.size()) {
            if (poll_()) return engine::interrupted();
            const TemplateGate& s = steps_[b.step];
            switch (s.step) {
                case StepKind::operation: {
                    const std::vector<circuit::Operation>& ops = segments_[b.step];
                    if (engine::Status st = circuit::apply_operation_list(ops, b.state, poll_); !st) return st;
                    b.step += ops.size();
                    break;
                }
                case StepKind::branch:
                    b.step = (b.clbits & s.controls) != s.values ? s.target : b.step + 1;
                    break;
                case StepKind::jump: b.step = s.target; break;
                case StepKind::measure:
                    if (final_measures_[b.step]) return sample_final(b, out);
                    [[fallthrough]];
                case StepKind::reset:
                    if (engine::Status st = split(b, s); !st) return st;
                    ++b.step;
                    break;
            }
        }
        out.insert(out.end(), b.shots, b.clbits);
        return engine::Status::ok();
    }

    // The measurements from b.step to the end, all at once: each shot draws a basis index.
    engine::Status sample_final(const Branch& b, std::vector<std::uint64_t>& out) {
        auto drawn = sampling::sample_outcomes(b.state.data(), b.state.length(), rng_, b.shots, poll_);
        if (!drawn) return drawn.error();
        for (const std::uint64_t index : *drawn) {
            std::uint64_t bits = b.clbits;
            for (std::size_t i = b.step; i < steps_.size(); ++i) {
                const std::uint64_t c = std::uint64_t{1} << steps_[i].gate.slot[1].qubit;
                bits = (index >> steps_[i].gate.slot[0].qubit) & 1 ? bits | c : bits & ~c;
            }
            out.push_back(bits);
        }
        return engine::Status::ok();
    }

    // Splits b's shots between the outcomes of its qubit, one draw each: a shot reads 1 when the
    // draw times the total weight reaches the weight of 0. b goes on with outcome 0 when any shot
    // read it, the outcome-1 shots on a copy pushed to the stack.
    engine::Status split(Branch& b, const TemplateGate& s) {
        const std::uint64_t q = s.gate.slot[0].qubit;
        if (q >= b.state.n_qubits()) return engine::index_error("qubit index out of range");
        const auto [w0, w1] = qubit_weights(b.state, q);
        const double total = w0 + w1;
        if (!(total > 0.0) || std::isinf(total)) return engine::value_error("the state has no finite, nonzero norm");
        std::uint64_t ones = 0;
        for (std::uint64_t k = 0; k < b.shots; ++k) ones += rng_.draw_unit() * total >= w0;
        const bool measure = s.step == StepKind::measure;
        const std::uint64_t c = measure ? std::uint64_t{1} << s.gate.slot[1].qubit : 0;
        const bool outcome = ones == b.shots;
        if (ones != 0 && !outcome) {
            engine::Expected<engine::StateVector> other = copy_of(b.state);
            if (!other) return other.error();
            Branch one{b.step + 1, b.clbits | c, ones, std::move(*other)};
            if (engine::Status st = settle(one.state, q, true, w1, measure); !st) return st;
            pending_.push_back(std::move(one));
            b.shots -= ones;
        }
        b.clbits = outcome ? b.clbits | c : b.clbits & ~c;
        return settle(b.state, q, outcome, outcome ? w1 : w0, measure);
    }

    // The state after reading `outcome`: collapsed, and for a reset that read 1, flipped back to 0.
    static engine::Status settle(engine::StateVector& sv, std::uint64_t q, bool outcome, double weight, bool measure) {
        collapse(sv, q, outcome, weight);
        if (!measure && outcome) return engine::x(sv, q);
        return engine::Status::ok();
    }

    const Batch& batch_;
    const std::vector<TemplateGate>& steps_;
    sampling::SampleGenerator rng_;
    engine::Poll poll_;
    std::vector<std::vector<circuit::Operation>> segments_;  // at the first step of each run of operations
    std::vector<bool> final_measures_;  // from this step on, measurements only
    std::vector<Branch> pending_;
};

}  // namespace

engine::Expected<std::vector<std::uint64_t>> run_dynamic(const Batch& batch, std::uint64_t shots, std::uint64_t seed,
                                                         std::uint64_t first, engine::Poll poll) {
    if (engine::Status ok = check_batch(batch, true); !ok) return ok.error();
    if (engine::Status ok = check_shots(batch, shots, first); !ok) return ok.error();
    // Each shot draws once per measurement or reset, once more for the final ones, once to be shuffled.
    const auto splits = static_cast<std::uint64_t>(std::count_if(batch.gates.begin(), batch.gates.end(), [](const TemplateGate& g) {
        return g.step == StepKind::measure || g.step == StepKind::reset;
    }));
    if (shots != 0 && splits + 2 > kDrawsPerElement / shots) return engine::value_error("too many shots for one element");
    std::vector<std::uint64_t> out;
    out.reserve(batch.rows * shots);
    const sampling::SampleGenerator base = sampling::SampleGenerator::seeded(seed);
    for (std::uint64_t row = 0; row < batch.rows; ++row) {
        RowRun run(batch, row, base.skipped((first + row) * kDrawsPerElement), poll);
        if (engine::Status st = run.run(shots, out); !st) return st.error();
    }
    return out;
}

}  // namespace primitives
