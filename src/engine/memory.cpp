// The memory checks made before large allocations, and the tally of mapped but untouched states.
//
// Why a tally: a large state is an anonymous mapping that the kernel backs page by page on first
// write (state_vector.cpp), so a fresh 30-qubit state costs nothing and the kernel's figures do
// not show the 16 GiB it will take. Checked against those figures alone, two such states made one
// after the other would both pass and the process would be killed at their first gates. So the
// module holds the whole size of every mapped state in untouched_total() from its construction,
// and subtracts that from what the kernel reports. The hold is not made smaller page by page
// (knowing which pages the kernel backs would take a scan of the page tables, and pages that were
// only read map the shared zero page, which the kernel does not count); instead a state's first
// writer calls StateVector::prepare_write(), which checks that the whole state still fits, writes
// every page so that the kernel now counts all of it, and drops the hold. A state's memory is
// therefore counted once at every moment: by the tally until its first write, by the kernel after.
// A state that is only ever read (measured, copied out) stays held, which may refuse a
// request that would in fact fit; it never lets one through that would not.
#include "engine/memory.h"
#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#define ENGINE_HAVE_RLIMIT 1
#define ENGINE_HAVE_MMAP 1
#endif

namespace engine::memory {

namespace {

std::atomic<std::uint64_t> g_untouched{0};
std::optional<std::uint64_t> g_test_system_memory;

// cgroup v1 writes a limit of about 2^63 when none is set.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 62;

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void keep_smaller(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> v) {
    if (v && (!best || *v < *best)) best = v;
}

// The whole of a small file; procfs and cgroupfs report no size, so it is read to its end.
std::optional<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return std::nullopt;
    std::string text;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
    return text;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;  // "max" too: no limit
    std::uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
        if (v > (~std::uint64_t{0} - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
    const auto text = read_file(path);
    return text ? parse_number(*text) : std::nullopt;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

bool has_token(std::string_view list, std::string_view token) {
    for (std::string_view t : split(list, ',')) {
        if (t == token) return true;
    }
    return false;
}

// The value of "key N" in a stat file such as memory.stat.
std::optional<std::uint64_t> stat_value(const std::string& text, std::string_view key) {
    for (std::string_view line : split(text, '\n')) {
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
            return parse_number(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// Room under one cgroup's limit, or nothing when it sets none.
std::optional<std::uint64_t> level_headroom(const std::string& dir, bool v2) {
    const auto limit = read_number(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (!limit || *limit >= kNoLimit) return std::nullopt;
    const auto usage = read_number(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!usage) return std::nullopt;
    const auto stat = read_file(dir + "/memory.stat");
    const auto inactive = stat ? stat_value(*stat, v2 ? "inactive_file" : "total_inactive_file") : std::nullopt;
    return less(*limit, less(*usage, inactive.value_or(0)));
}

// The directory where the hierarchy (v2, or v1 with `controller`) is mounted, joined with the
// cgroup's path below the mount's own root; nothing when it is not visible here.
std::optional<std::pair<std::string, std::string>> cgroup_dirs(std::string_view mountinfo, bool v2,
                                                               std::string_view path, std::string_view controller) {
    for (std::string_view line : split(mountinfo, '\n')) {
        // "id parent major:minor root mount-point options [optional fields] - type source super-options"
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto tail = split(line.substr(dash + 3), ' ');
        if (fields.size() < 5 || tail.size() < 3) continue;
        if (v2 ? tail[0] != "cgroup2" : (tail[0] != "cgroup" || !has_token(tail[2], controller))) continue;
        std::string_view mount_root = fields[3];
        if (mount_root == "/") mount_root = "";
        if (path.substr(0, mount_root.size()) != mount_root) continue;
        const std::string_view below = path.substr(mount_root.size());
        if (!below.empty() && below[0] != '/') continue;
        const std::string mount(fields[4]);
        return std::make_pair(mount, mount + std::string(below == "/" ? "" : below));
    }
    return std::nullopt;
}

std::string format_size(std::uint64_t bytes) {
    char text[48];
    if (bytes >= (std::uint64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= (std::uint64_t{1} << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

}  // namespace

std::optional<std::uint64_t> mem_available(const std::string& root) {
    const auto text = read_file(root + "/proc/meminfo");
    if (!text) return std::nullopt;
    const auto kib = stat_value(*text, "MemAvailable:");
    return kib ? std::optional<std::uint64_t>(*kib * 1024) : std::nullopt;
}

namespace {

// One directory of a cgroup whose limits bind the process.
struct CgroupDir {
    std::string path;
    bool v2;
};

// The process's cgroups (v2, and v1 with `controller`: "memory" or "cpu") and all their
// ancestors up to the mount points, as directories under `root`.
std::vector<CgroupDir> find_cgroup_dirs(const std::string& root, std::string_view controller = "memory") {
    std::vector<CgroupDir> out;
    const auto cgroups = read_file(root + "/proc/self/cgroup");
    const auto mountinfo = read_file(root + "/proc/self/mountinfo");
    if (!cgroups || !mountinfo) return out;
    for (std::string_view line : split(*cgroups, '\n')) {
        // "hierarchy-id:controllers:path"; v2 is "0::path".
        const std::size_t a = line.find(':'), b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        const bool v2 = line.substr(0, a) == "0" && controllers.empty();
        if (!v2 && !has_token(controllers, controller)) continue;
        const auto dirs = cgroup_dirs(*mountinfo, v2, path, controller);
        if (!dirs) continue;
        const std::string mount = root + dirs->first;
        for (std::string dir = root + dirs->second;;) {
            out.push_back({dir, v2});
            if (dir.size() <= mount.size()) break;
            dir.erase(dir.rfind('/'));
        }
    }
    return out;
}

std::vector<CgroupDir> limited(std::vector<CgroupDir> dirs) {
    std::erase_if(dirs, [](const CgroupDir& d) { return !level_headroom(d.path, d.v2); });
    return dirs;
}

std::optional<std::uint64_t> headroom_in(const std::vector<CgroupDir>& dirs) {
    std::optional<std::uint64_t> best;
    for (const CgroupDir& d : dirs) keep_smaller(best, level_headroom(d.path, d.v2));
    return best;
}

}  // namespace

std::optional<std::uint64_t> cgroup_headroom(const std::string& root) { return headroom_in(find_cgroup_dirs(root)); }

std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& root) {
    std::optional<std::uint64_t> best;
    for (const CgroupDir& d : find_cgroup_dirs(root, "cpu")) {
        // v2: "quota period" or "max period"; v1: the quota (-1 for none) and the period apart.
        std::optional<std::uint64_t> quota, period;
        if (d.v2) {
            const auto text = read_file(d.path + "/cpu.max");
            if (!text) continue;
            const auto fields = split(*text, ' ');
            if (fields.size() < 2) continue;
            quota = parse_number(fields[0]);
            period = parse_number(fields[1]);
        } else {
            quota = read_number(d.path + "/cpu.cfs_quota_us");
            period = read_number(d.path + "/cpu.cfs_period_us");
        }
        if (!quota || !period || *period == 0) continue;
        keep_smaller(best, std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
    }
    return best;
}

std::optional<std::uint64_t> address_space_headroom(const std::string& root) {
#ifdef ENGINE_HAVE_RLIMIT
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto statm = read_file(root + "/proc/self/statm");  // first field: pages of address space
    const auto pages = statm ? parse_number(*statm) : std::nullopt;
    if (!pages) return std::nullopt;
    return less(limit.rlim_cur, *pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
#else
    (void)root;
    return std::nullopt;
#endif
}

Headroom headroom(std::uint64_t own) {
    Headroom h;
    h.held = less(g_untouched.load(), own);
    std::optional<std::uint64_t> system = g_test_system_memory;
    std::optional<std::uint64_t> cgroup;
    if (!system) {
        // Which cgroups hold the process, and which of them set a limit, is read once: reading
        // the mount table and every level's limit was most of the cost of a check. The usage of
        // the limited ones is read every time. (A limit set on a level after the first check
        // goes unseen; the kernel's MemAvailable still bounds every request.)
        static const std::vector<CgroupDir> cgroups = limited(find_cgroup_dirs(""));
        system = mem_available("");
        cgroup = headroom_in(cgroups);
        h.address_space = address_space_headroom("");
    }
    if (system) {
        h.bytes = less(*system, h.held);
        h.limit = "system memory";
    }
    if (cgroup && (!system || *cgroup < *system)) {
        h.bytes = less(*cgroup, h.held);
        h.limit = "memory cgroup limit";
    }
    return h;
}

Status check_available(std::uint64_t bytes, std::uint64_t own) {
    if (bytes < kCheckFrom) return Status::ok();
    const Headroom h = headroom(own);
    std::string text;
    // Memory: all of it. Address space: all but `own`, which is mapped already.
    if (h.bytes && bytes > *h.bytes) {
        text = "not enough memory: needs " + format_size(bytes) + ", " + format_size(*h.bytes) + " available (" +
               h.limit;
        if (h.held > 0) text += ", less " + format_size(h.held) + " held for states not yet written";
    } else if (h.address_space && bytes - std::min(bytes, own) > *h.address_space) {
        text = "not enough memory: needs " + format_size(bytes - std::min(bytes, own)) + ", " +
               format_size(*h.address_space) + " available (address-space limit";
    } else {
        return Status::ok();
    }
    return Error{ErrorKind::kMemoryError, text + ")"};
}

Untouched::Untouched(std::uint64_t bytes) : bytes_(bytes) { g_untouched.fetch_add(bytes); }

Untouched::Untouched(Untouched&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

Untouched& Untouched::operator=(Untouched&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void Untouched::release() noexcept { g_untouched.fetch_sub(std::exchange(bytes_, 0)); }

std::uint64_t untouched_total() { return g_untouched.load(); }

// Huge pages are requested where the kernel offers them on request: first writes then fault in
// 2 MiB at a time instead of 4 KiB, which makes the first gate on a large state many times faster.
void* map_zeroed(std::uint64_t bytes) {
#ifdef ENGINE_HAVE_MMAP
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    (void)madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
    return p;
#else
    (void)bytes;
    return nullptr;
#endif
}

void unmap(void* p, std::uint64_t bytes) {
#ifdef ENGINE_HAVE_MMAP
    munmap(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

bool write_every_page(void* data, std::uint64_t bytes, Poll poll, unsigned threads) {
    // 4 KiB is the smallest page size in use; on larger pages the extra writes find them backed.
    // The kernel zeroes each new page: 16 MiB take some milliseconds.
    constexpr std::uint64_t kStep = 4096, kPerPoll = std::uint64_t{16} << 20;
    auto* p = static_cast<volatile unsigned char*>(data);
    return workers::parallel_chunks(threads, bytes, kPerPoll, poll, [p](std::uint64_t start, std::uint64_t end) {
        for (std::uint64_t at = start; at < end; at += kStep) p[at] = p[at];
    });
}

void set_system_memory_for_tests(std::optional<std::uint64_t> bytes) { g_test_system_memory = bytes; }

}  // namespace engine::memory
