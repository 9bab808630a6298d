// Memory checks and interruption: the kernel's figures read from a laid-out directory tree, the
// hold on states not yet written, MemoryError before allocations that would not fit, and what a
// Poll that asks to stop leaves behind in replay and sampling.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp

#include "check.h"
#include "circuit/circuit.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "sampling/sampling.h"
#include "sampling/weight_table.h"

namespace fs = std::filesystem;
namespace memory = engine::memory;
using engine::Amplitude;
using engine::ErrorKind;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

bool memory_error(const engine::Error& e, const std::string& message) {
    if (e.kind != ErrorKind::kMemoryError || e.message != message) {
        std::fprintf(stderr, "got: %s\n", e.message.c_str());
        return false;
    }
    return true;
}

int poll_calls = 0;
int poll_stop_at = 0;
bool stop_at_call() { return ++poll_calls >= poll_stop_at; }
engine::Poll stopping_at(int call) {
    poll_calls = 0;
    poll_stop_at = call;
    return engine::Poll{&stop_at_call};
}

// 2^n amplitudes of equal weight, in a buffer that no state holds.
std::vector<Amplitude> uniform(unsigned n) {
    return std::vector<Amplitude>(std::size_t{1} << n, Amplitude{std::ldexp(1.0, -static_cast<int>(n) / 2), 0.0});
}

int kernel_figures(const fs::path& tmp) {
    // /proc/meminfo gives kB.
    write(tmp / "a/proc/meminfo", "MemTotal:       8000 kB\nMemFree:        1 kB\nMemAvailable:   2048 kB\n");
    CHECK(memory::mem_available((tmp / "a").string()) == 2 * kMiB);
    CHECK(!memory::mem_available((tmp / "missing").string()));

    // cgroup v2: the process's cgroup and every ancestor bind; "max" is no limit; inactive file
    // cache does not count as used.
    const fs::path v2 = tmp / "v2";
    write(v2 / "proc/self/cgroup", "0::/user.slice/app\n");
    write(v2 / "proc/self/mountinfo",
          "22 1 8:1 / / rw - ext4 /dev/root rw\n"
          "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
    write(v2 / "sys/fs/cgroup/user.slice/app/memory.max", "1073741824\n");
    write(v2 / "sys/fs/cgroup/user.slice/app/memory.current", "536870912\n");
    write(v2 / "sys/fs/cgroup/user.slice/app/memory.stat", "anon 5\nfile 200\ninactive_file 104857600\n");
    write(v2 / "sys/fs/cgroup/user.slice/memory.max", "max\n");
    write(v2 / "sys/fs/cgroup/user.slice/memory.current", "999999999999\n");
    CHECK(memory::cgroup_headroom(v2.string()) == (1024 - 512 + 100) * kMiB);
    write(v2 / "sys/fs/cgroup/user.slice/memory.max", "800000000\n");
    write(v2 / "sys/fs/cgroup/user.slice/memory.current", "700000000\n");
    CHECK(memory::cgroup_headroom(v2.string()) == 100000000);
    write(v2 / "sys/fs/cgroup/user.slice/memory.current", "900000000\n");  // over the limit
    CHECK(memory::cgroup_headroom(v2.string()) == 0);

    // cgroup v1: only the hierarchy with the memory controller; a mount whose root is a cgroup
    // below the top; a limit near 2^63 is none.
    const fs::path v1 = tmp / "v1";
    write(v1 / "proc/self/cgroup", "5:cpu,cpuacct:/elsewhere\n4:memory:/jobs/abc\n0::/\n");
    write(v1 / "proc/self/mountinfo",
          "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
          "36 32 0:33 /jobs /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
          "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    write(v1 / "sys/fs/cgroup/memory/abc/memory.limit_in_bytes", "2147483648\n");
    write(v1 / "sys/fs/cgroup/memory/abc/memory.usage_in_bytes", "1073741824\n");
    write(v1 / "sys/fs/cgroup/memory/abc/memory.stat", "inactive_file 7\ntotal_inactive_file 0\n");
    write(v1 / "sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
    write(v1 / "sys/fs/cgroup/memory/memory.usage_in_bytes", "5000000000\n");
    write(v1 / "sys/fs/cgroup/cpu/elsewhere/memory.limit_in_bytes", "1\n");  // not a memory cgroup
    CHECK(memory::cgroup_headroom(v1.string()) == 1024 * kMiB);

    // The limit where the hierarchy is mounted, as inside a container: v2 whose cgroup is the
    // root ("0::/"), and v1 whose mount's root is the process's own cgroup (Docker).
    const fs::path v2_top = tmp / "v2_top";
    write(v2_top / "proc/self/cgroup", "0::/\n");
    write(v2_top / "proc/self/mountinfo", "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
    write(v2_top / "sys/fs/cgroup/memory.max", "1073741824\n");
    write(v2_top / "sys/fs/cgroup/memory.current", "268435456\n");
    CHECK(memory::cgroup_headroom(v2_top.string()) == 768 * kMiB);
    const fs::path v1_top = tmp / "v1_top";
    write(v1_top / "proc/self/cgroup", "12:memory:/docker/4f1c\n0::/\n");
    write(v1_top / "proc/self/mountinfo",
          "36 32 0:33 /docker/4f1c /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n");
    write(v1_top / "sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
    write(v1_top / "sys/fs/cgroup/memory/memory.usage_in_bytes", "134217728\n");
    CHECK(memory::cgroup_headroom(v1_top.string()) == 384 * kMiB);

    // No cgroup files, or a cgroup outside what is mounted: no figure.
    write(tmp / "none/proc/self/cgroup", "0::/outside\n");
    write(tmp / "none/proc/self/mountinfo", "30 22 0:26 /inside /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    CHECK(!memory::cgroup_headroom((tmp / "none").string()));
    CHECK(!memory::cgroup_headroom((tmp / "missing").string()));
    return 0;
}

int checks_and_holds() {
    memory::set_system_memory_for_tests(3 * kMiB);
    CHECK(memory::check_available(3 * kMiB).is_ok());
    CHECK(memory_error(memory::check_available(4 * kMiB).error(),
                       "not enough memory: needs 4.0 MiB, 3.0 MiB available (system memory)"));
    memory::set_system_memory_for_tests(0);
    CHECK(memory::check_available(memory::kCheckFrom - 1).is_ok());  // small requests are not checked

    // 18 qubits are 4 MiB, a mapped state: held from construction until its first write.
    memory::set_system_memory_for_tests(10 * kMiB);
    CHECK(memory::untouched_total() == 0);
    {
        auto a = engine::StateVector::create(18, 1);
        auto b = engine::StateVector::create(18, 2);
        CHECK(a && b && memory::untouched_total() == 8 * kMiB);
        auto c = engine::StateVector::create(18, 3);
        CHECK(!c && memory_error(c.error(), "not enough memory: needs 4.0 MiB, 2.0 MiB available (system memory, "
                                            "less 8.0 MiB held for states not yet written)"));
        CHECK(memory::untouched_total() == 8 * kMiB);
    }
    CHECK(memory::untouched_total() == 0);  // released with the states
    auto small = engine::StateVector::create(16, 1);  // 1 MiB: on the heap, not held
    CHECK(small && memory::untouched_total() == 0);

    // The first write asks for the whole state; it is held already, so not counted twice.
    auto made = engine::StateVector::create(18, 1);
    engine::StateVector& sv = made.value();
    memory::set_system_memory_for_tests(3 * kMiB);
    CHECK(engine::cz(sv, 0, 40).is_ok());  // selects nothing: no write, nothing asked
    const engine::Status refused = engine::h(sv, 0);
    CHECK(!refused && memory_error(refused.error(), "not enough memory: needs 4.0 MiB, 3.0 MiB available (system memory)"));
    CHECK(memory::untouched_total() == 4 * kMiB);
    CHECK(sv.data()[0].re == 1.0 && sv.data()[1].re == 0.0);  // unchanged
    memory::set_system_memory_for_tests(4 * kMiB);
    CHECK(engine::h(sv, 0).is_ok());
    CHECK(memory::untouched_total() == 0);
    CHECK(sv.data()[0].re == sv.data()[1].re && sv.data()[1].re == 1.0 / std::sqrt(2.0));
    memory::set_system_memory_for_tests(0);
    CHECK(engine::x(sv, 0).is_ok());  // written already: nothing more is asked
    memory::set_system_memory_for_tests(std::nullopt);
    return 0;
}

int sampling_limits() {
    const std::vector<Amplitude> state = uniform(20);  // tables: 8 MiB of sums, 4 MiB of guide
    auto rng = sampling::SampleGenerator::seeded(5);
    auto reference = sampling::SampleGenerator::seeded(5);
    (void)reference.draw64();  // where an unseeded call leaves the generator when it fails

    memory::set_system_memory_for_tests(6 * kMiB);
    auto counts = sampling::sample_counts(state.data(), state.size(), rng, 10, std::nullopt);
    CHECK(!counts && memory_error(counts.error(), "not enough memory: needs 8.0 MiB, 6.0 MiB available (system memory)"));
    CHECK(rng.draw64() == reference.draw64());

    // The hash table of counts grows with the outcomes drawn; each growth is asked for.
    memory::set_system_memory_for_tests(std::nullopt);
    auto table = sampling::build_weight_table(state.data(), state.size());
    CHECK(table);
    memory::set_system_memory_for_tests(3 * kMiB);
    const sampling::SamplingPlan hashed{sampling::SearchMode::kBisection, sampling::CountingMode::kHashed, 0, 0};
    auto grown = sampling::draw_counts(*table, rng, std::uint64_t{1} << 18, hashed);
    CHECK(!grown && memory_error(grown.error(), "not enough memory: needs 4.0 MiB, 3.0 MiB available (system memory)"));
    memory::set_system_memory_for_tests(std::nullopt);

    // Interrupted while drawing (the weights pass asks once, the draws every 4096 shots): the
    // generator goes back to just after the discarded draw, as for any failed call.
    rng = sampling::SampleGenerator::seeded(9);
    reference = sampling::SampleGenerator::seeded(9);
    (void)reference.draw64();
    auto stopped = sampling::sample_counts(state.data(), state.size(), rng, 1000000, std::nullopt, stopping_at(3));
    CHECK(!stopped && stopped.error().kind == ErrorKind::kInterrupted && poll_calls == 3);
    CHECK(rng.draw64() == reference.draw64());
    // Seeded: re-seeded, and no further.
    rng = sampling::SampleGenerator::seeded(1);
    stopped = sampling::sample_counts(state.data(), state.size(), rng, 1000000, 9, stopping_at(1));
    CHECK(!stopped && stopped.error().kind == ErrorKind::kInterrupted);
    CHECK(rng.draw64() == sampling::SampleGenerator::seeded(9).draw64());
    // Stopped in the weights pass, which asks once per 2^20 amplitudes: the one shot asked of a
    // state of 2^21 is never drawn, and the generator is back to just after the discarded draw.
    const std::vector<Amplitude> larger = uniform(21);
    rng = sampling::SampleGenerator::seeded(4);
    reference = sampling::SampleGenerator::seeded(4);
    (void)reference.draw64();
    stopped = sampling::sample_counts(larger.data(), larger.size(), rng, 1, std::nullopt, stopping_at(2));
    CHECK(!stopped && stopped.error().kind == ErrorKind::kInterrupted);
    CHECK(rng.draw64() == reference.draw64());
    // A poll that never asks to stop changes nothing.
    auto polled = sampling::sample_counts(state.data(), state.size(), rng, 5000, 3, stopping_at(1000));
    auto plain = sampling::sample_counts(state.data(), state.size(), rng, 5000, 3);
    CHECK(polled && plain && polled->size() == plain->size());
    for (std::size_t i = 0; i < plain->size(); ++i)
        CHECK((*polled)[i].index == (*plain)[i].index && (*polled)[i].count == (*plain)[i].count);
    return 0;
}

int replay_interrupted() {
    // x on qubits 5 to 17 in turn: after k gates the state is the basis index with bits 5 to
    // 5 + k - 1 set. The replay applies runs of gates whose qubits fit in one tile together and
    // asks the poll before each run, so an interruption leaves a whole number of gates applied.
    circuit::Circuit c{{}, 18};
    for (std::uint64_t q = 5; q < 18; ++q) c.record(circuit::Gate{circuit::GateKind::x, {{q}, {0}, {0}}});
    auto large = engine::StateVector::create(18, 1);
    CHECK(large && memory::untouched_total() == 4 * kMiB);
    // A state not yet written is made ready before the first gate (a poll per 16 MiB); that too
    // can be interrupted, and leaves the amplitudes and the hold as they were.
    const engine::Status early = circuit::apply_gate_list(c.gates, *large, stopping_at(1));
    CHECK(!early && early.error().kind == ErrorKind::kInterrupted);
    CHECK(memory::untouched_total() == 4 * kMiB && large->data()[0].re == 1.0);
    // Ready, then stopped before the second run of gates.
    const engine::Status st = circuit::apply_gate_list(c.gates, *large, stopping_at(3));
    CHECK(!st && st.error().kind == ErrorKind::kInterrupted && memory::untouched_total() == 0);
    std::uint64_t ones = 0, at = 0;
    for (std::uint64_t i = 0; i < large->length(); ++i) {
        if (large->data()[i].re != 0.0 || large->data()[i].im != 0.0) {
            ++ones;
            at = i;
        }
    }
    CHECK(ones == 1 && large->data()[at].re == 1.0);
    bool whole = false;  // `at` is the index after k gates, for some k other than none or all
    for (unsigned k = 1; k < 13; ++k) whole = whole || at == (std::uint64_t{1} << (5 + k)) - 32;
    CHECK(whole);
    // A poll that never asks to stop lets every gate run.
    CHECK(circuit::apply_gate_list(c.gates, *large, stopping_at(1000)).is_ok());
    CHECK(large->data()[at ^ ((std::uint64_t{1} << 18) - 32)].re == 1.0);
    return 0;
}

}  // namespace

int main() {
    std::string dir = (fs::temp_directory_path() / "sv_limits_XXXXXX").string();
    CHECK(mkdtemp(dir.data()) != nullptr);
    const fs::path tmp = dir;
    int failed = kernel_figures(tmp);
    fs::remove_all(tmp);
    if (failed) return failed;
    if ((failed = checks_and_holds())) return failed;
    if ((failed = sampling_limits())) return failed;
    return replay_interrupted();
}
