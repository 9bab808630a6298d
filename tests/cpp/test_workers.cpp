// The worker pool and its setting: parsing, the processors a process may use (affinity and a
// cgroup CPU quota from a laid-out directory tree), slices, and rounds on changing thread counts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>  // mkdtemp, setenv

#include "check.h"
#include "engine/memory.h"
#include "engine/workers.h"

namespace fs = std::filesystem;
namespace workers = engine::workers;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

bool refused(const char* value) {
    const auto n = workers::parse_setting(value, 4);
    return !n && n.error().kind == engine::ErrorKind::kValueError &&
           n.error().message.find("SIMULATOR_STATEVECTOR_THREADS") == 0;
}

int setting() {
    CHECK(*workers::parse_setting(nullptr, 4) == 1 && *workers::parse_setting("", 4) == 1);
    CHECK(*workers::parse_setting("1", 4) == 1 && *workers::parse_setting("7", 4) == 7);
    CHECK(*workers::parse_setting("1024", 4) == 1024 && *workers::parse_setting("auto", 6) == 6);
    for (const char* bad : {"0", "1025", "-1", "+2", " 2", "2 ", "x", "AUTO", "99999999999999999999999"}) CHECK(refused(bad));
    const auto shown = workers::parse_setting("a\nb", 4);
    CHECK(!shown && shown.error().message.find("'a\\x0ab'") != std::string::npos);
    // Small amounts never read the setting, large ones share by the threshold.
    setenv(workers::kSetting, "nonsense", 1);
    CHECK(*workers::threads_for(1000, 1000) == 1);
    CHECK(!workers::threads_for(2000, 1000));
    setenv(workers::kSetting, "8", 1);
    CHECK(*workers::threads_for(3500, 1000) == 3 && *workers::threads_for(1 << 20, 1000) == 8);
    unsetenv(workers::kSetting);
    return 0;
}

int cpu_quota(const fs::path& tmp) {
    // cgroup v2 with the quota at the mount point's own level (the process's cgroup is the root of
    // the mount, as in a container), and v1 with the quota on a parent of the process's cgroup.
    write(tmp / "v2/proc/self/cgroup", "0::/\n");
    write(tmp / "v2/proc/self/mountinfo", "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    write(tmp / "v2/sys/fs/cgroup/cpu.max", "150000 100000\n");
    CHECK(engine::memory::cgroup_cpu_limit(tmp.string() + "/v2") == 2u);
    write(tmp / "v1/proc/self/cgroup", "4:cpu,cpuacct:/outer/inner\n3:memory:/outer/inner\n");
    write(tmp / "v1/proc/self/mountinfo",
          "40 20 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
    write(tmp / "v1/sys/fs/cgroup/cpu,cpuacct/outer/inner/cpu.cfs_quota_us", "-1\n");
    write(tmp / "v1/sys/fs/cgroup/cpu,cpuacct/outer/inner/cpu.cfs_period_us", "100000\n");
    write(tmp / "v1/sys/fs/cgroup/cpu,cpuacct/outer/cpu.cfs_quota_us", "300000\n");
    write(tmp / "v1/sys/fs/cgroup/cpu,cpuacct/outer/cpu.cfs_period_us", "100000\n");
    CHECK(engine::memory::cgroup_cpu_limit(tmp.string() + "/v1") == 3u);
    CHECK(workers::available_processors(tmp.string() + "/v1") <= 3);
    write(tmp / "none/proc/self/cgroup", "0::/\n");
    write(tmp / "none/proc/self/mountinfo", "30 20 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    write(tmp / "none/sys/fs/cgroup/cpu.max", "max 100000\n");
    CHECK(!engine::memory::cgroup_cpu_limit(tmp.string() + "/none"));
    CHECK(workers::available_processors("") >= 1);
    return 0;
}

int rounds() {
    // Slices cover every item once, in order.
    for (std::uint64_t count : {0u, 1u, 5u, 64u, 1000u})
        for (unsigned t = 1; t <= 9; ++t) {
            CHECK(workers::slice_begin(count, 0, t) == 0 && workers::slice_begin(count, t, t) == count);
            for (unsigned w = 0; w < t; ++w) CHECK(workers::slice_begin(count, w, t) <= workers::slice_begin(count, w + 1, t));
        }
    // Every worker runs once per round, on changing counts (the pool grows and shrinks with the
    // setting), and worker 0 is the calling thread.
    for (const char* value : {"3", "7", "2", "7", "1", "4"}) {
        setenv(workers::kSetting, value, 1);
        const unsigned t = *workers::threads_for(1 << 20, 1);
        for (int round = 0; round < 50; ++round) {
            std::vector<std::atomic<int>> ran(t);
            std::atomic<bool> caller_is_zero{false};
            const auto me = pthread_self();
            CHECK(workers::parallel(t, [&](unsigned w, unsigned total) {
                if (total == t && w < t) ++ran[w];
                if (w == 0) caller_is_zero = pthread_equal(pthread_self(), me) != 0;
            }));
            for (auto& r : ran) CHECK(r == 1);
            CHECK(caller_is_zero);
        }
        CHECK(t == 1 || workers::pool_threads() == t - 1);
    }
    // A body that throws fails the round; the pool still works afterwards.
    setenv(workers::kSetting, "3", 1);
    CHECK(!workers::parallel(3, [](unsigned w, unsigned) {
        if (w == 2) throw 1;
    }));
    std::atomic<int> sum{0};
    CHECK(workers::parallel(3, [&](unsigned w, unsigned) { sum += static_cast<int>(w) + 1; }));
    CHECK(sum == 6);
    // Chunks with a poll: all run without a stop, none after it.
    std::vector<std::atomic<int>> seen(100);
    CHECK(workers::parallel_chunks(3, 1000, 10, {}, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; i += 10) ++seen[i / 10];
    }));
    for (auto& s : seen) CHECK(s == 1);
    static int polls = 0;
    polls = 0;
    CHECK(!workers::parallel_chunks(1, 1000, 10, engine::Poll{[] { return ++polls == 3; }},
                                    [&](std::uint64_t, std::uint64_t) {}));
    CHECK(polls == 3);
    unsetenv(workers::kSetting);
    return 0;
}

}  // namespace

int main() {
    std::string dir = (fs::temp_directory_path() / "sv_workers_XXXXXX").string();
    CHECK(mkdtemp(dir.data()) != nullptr);
    int failed = cpu_quota(dir);
    fs::remove_all(dir);
    if (failed) return failed;
    if ((failed = setting())) return failed;
    return rounds();
}
