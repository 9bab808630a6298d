// How much memory the system can still give this process, asked before every large allocation
// so that a call which would not fit fails with an error value instead of getting the process
// killed, and the process-wide hold on memory that states have mapped but not yet written.
// No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/types.h"

namespace engine::memory {

/// Allocations below this size are not checked (the checks read a few kernel files).
inline constexpr std::uint64_t kCheckFrom = std::uint64_t{2} << 20;

/// What the system can give now. Nothing where no figure is known (no limit to judge by).
struct Headroom {
    /// Memory: the smaller of what the kernel reports available and the room left under the
    /// limits of the memory cgroups that hold the process, less `held`.
    std::optional<std::uint64_t> bytes;
    const char* limit = "";   // which of the two decided, for messages
    std::uint64_t held = 0;   // untouched_total() less the caller's `own` part
    /// Address space: RLIMIT_AS less the size of the address space (mapped states count there).
    std::optional<std::uint64_t> address_space;
};

/// The figures for a caller that is about to write `own` bytes which a state already holds in
/// untouched_total() (so they are not counted twice).
Headroom headroom(std::uint64_t own = 0);

/// Ok when `bytes` fit in headroom(own).bytes and, less the `own` bytes that are mapped already,
/// in its address space; always below kCheckFrom. Otherwise a MemoryError whose message gives
/// both figures, for example "not enough memory: needs 16.0 GiB, 7.1 GiB available (system
/// memory, less 16.0 GiB held for states not yet written)".
Status check_available(std::uint64_t bytes, std::uint64_t own = 0);

/// Holds `bytes` in the process-wide tally of memory that states have mapped but not yet
/// written, from construction until release() or destruction. Move-only.
class Untouched {
public:
    Untouched() = default;
    explicit Untouched(std::uint64_t bytes);
    Untouched(Untouched&& other) noexcept;
    Untouched& operator=(Untouched&& other) noexcept;
    Untouched(const Untouched&) = delete;
    Untouched& operator=(const Untouched&) = delete;
    ~Untouched() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    void release() noexcept;

private:
    std::uint64_t bytes_ = 0;
};

/// The sum of every live Untouched.
std::uint64_t untouched_total();

/// `bytes` of zeros in pages of their own (page-aligned), mapped lazily: the kernel backs each
/// page on its first write. Huge pages are advised. Null when the system refuses, or has no such
/// mappings. Release with unmap(p, bytes).
void* map_zeroed(std::uint64_t bytes);
void unmap(void* p, std::uint64_t bytes);

/// Writes one byte of every page of [data, data + bytes) with the value it holds, so that the
/// kernel backs and counts every page; the values do not change. Asks `poll` every 16 MiB and
/// returns false when it asks to stop. `threads` workers share the pages out in contiguous slices.
bool write_every_page(void* data, std::uint64_t bytes, Poll poll = {}, unsigned threads = 1);

// The kernel's figures, each read from files under `root` ("" for the real ones; tests pass a
// directory laid out like / with the files they need). Nothing when the files are missing or
// set no limit.

/// MemAvailable of root/proc/meminfo.
std::optional<std::uint64_t> mem_available(const std::string& root);
/// The smallest room under the limits of the process's memory cgroup and of its ancestors, for
/// cgroup v2 (memory.max less memory.current) and v1 (memory.limit_in_bytes less
/// memory.usage_in_bytes), usage less its inactive file cache, which the kernel reclaims first.
/// The cgroups come from root/proc/self/cgroup, their directories from root/proc/self/mountinfo
/// (headroom() reads those two once per process).
std::optional<std::uint64_t> cgroup_headroom(const std::string& root);
/// The processors' worth of CPU time that the cgroups holding the process allow (quota over
/// period, rounded up, at least 1), the smallest over the process's cgroup and its ancestors:
/// cgroup v2 cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us. Nothing when none sets a quota.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::string& root);
/// RLIMIT_AS less the current size of the address space (root/proc/self/statm).
std::optional<std::uint64_t> address_space_headroom(const std::string& root);

/// For tests: a fixed system memory figure in place of the kernel's (which then are not read,
/// the address-space limit included); nothing restores them.
void set_system_memory_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace engine::memory
