// Worker threads, on request only. The setting SIMULATOR_STATEVECTOR_THREADS, read at each call
// whose work is large enough to share, says how many threads may work on it; unset, empty or 1
// means none is ever started. The calling thread is always worker 0 and does its share; the
// others come from a pool that is started on first use, kept for later calls, resized when the
// setting changes, and sleeps on a condition variable between calls. Workers run plain C++ on
// memory the caller hands them and never touch Python.
//
// Work is split by worker index, never by timing: worker w of t always gets slice w of t, so the
// same pool thread keeps meeting the same part of a state (its pages stay on that thread's memory
// node, where the first write put them), and results never depend on how the threads ran.
// No Python here.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "engine/types.h"

namespace engine::workers {

/// The name of the setting.
inline constexpr const char* kSetting = "SIMULATOR_STATEVECTOR_THREADS";
/// The most threads the setting may ask for.
inline constexpr std::uint64_t kMaxThreads = 1024;

/// The thread count that `value` asks for: 1 for null, "" and "1"; N for "2" to "1024"; `processors`
/// for "auto". A ValueError naming the setting and the value otherwise.
Expected<unsigned> parse_setting(const char* value, unsigned processors);

/// The processors this process may run on: its CPU affinity, bounded by its cgroups' CPU quota
/// (read from files under `root`, "" for the real ones). At least 1.
unsigned available_processors(const std::string& root = "");

/// The thread count the setting asks for now (read from the environment at each call).
Expected<unsigned> requested();

/// Of `threads`, as many as `amount` units of work can keep busy with at least `threshold` units
/// each (at least 1).
constexpr unsigned share(unsigned threads, std::uint64_t amount, std::uint64_t threshold) {
    const std::uint64_t most = amount / threshold;
    return most <= 1 ? 1u : static_cast<unsigned>(most < threads ? most : threads);
}

/// The threads a pass over `amount` units of work may use: share(requested(), amount, threshold),
/// and 1 without reading the setting when the amount is too small to share (so small calls cost
/// nothing). A ValueError for a malformed setting.
Expected<unsigned> threads_for(std::uint64_t amount, std::uint64_t threshold);

/// Runs body(begin, end) over [0, count) in chunks of at most `chunk` items on up to `threads`
/// workers, each taking its slice of the chunks in order. The calling thread asks `poll` before
/// each of its chunks; once that asks to stop, every worker stops before its next chunk. False when
/// stopped (some chunks then never ran).
template <class Body>
bool parallel_chunks(unsigned threads, std::uint64_t count, std::uint64_t chunk, Poll poll, const Body& body);

/// The first of `count` items in slice `w` of `t` (contiguous slices, in order, sizes differing by
/// at most one); slice_begin(count, t, t) == count.
constexpr std::uint64_t slice_begin(std::uint64_t count, unsigned w, unsigned t) {
    return count / t * w + (count % t < w ? count % t : w);
}

namespace detail {
using Task = void (*)(const void* context, unsigned worker, unsigned workers);
bool run(unsigned threads, Task task, const void* context);
}  // namespace detail

/// Calls body(w, t) for every w < t on t threads, the calling thread as worker 0, and returns when
/// all have returned; t is `threads`, or fewer when the system would not start as many (`body`
/// must split its work by the t it is given). False when a worker's body threw (which bodies must
/// not do); the other workers still finish. With threads <= 1 it is a plain call of body(0, 1).
template <class Body>
bool parallel(unsigned threads, const Body& body) {
    if (threads <= 1) {
        body(0u, 1u);
        return true;
    }
    return detail::run(
        threads,
        [](const void* context, unsigned w, unsigned t) { (*static_cast<const Body*>(context))(w, t); }, &body);
}

template <class Body>
bool parallel_chunks(unsigned threads, std::uint64_t count, std::uint64_t chunk, Poll poll, const Body& body) {
    const std::uint64_t chunks = (count + chunk - 1) / chunk;
    std::atomic<bool> stop{false};
    parallel(threads, [&](unsigned w, unsigned t) {
        for (std::uint64_t c = slice_begin(chunks, w, t); c < slice_begin(chunks, w + 1, t); ++c) {
            if (w == 0 && poll()) stop.store(true, std::memory_order_relaxed);
            if (stop.load(std::memory_order_relaxed)) return;
            body(c * chunk, c * chunk + std::min(chunk, count - c * chunk));
        }
    });
    return !stop.load(std::memory_order_relaxed);
}

/// A short wait inside a spin loop, for a thread that waits microseconds for another one's
/// progress within a call (idle workers between calls sleep instead).
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

/// How many threads the pool holds now, the caller not counted (for tests).
unsigned pool_threads();

}  // namespace engine::workers
