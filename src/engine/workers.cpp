// The worker pool: POSIX threads with small stacks, woken by a condition variable for each round
// of work and asleep in between.
//
// How far this scales. A round costs one wake-up of every worker (a few microseconds each on
// Linux, paid in parallel) and one wait for the slowest; the thresholds of the callers keep
// rounds to work of a millisecond or more per worker, so at 64 threads the rounds themselves stay
// below a few per cent. What stops the scaling is memory: a pass over a large state moves its
// bytes through the memory controllers, and once the threads together draw the full bandwidth
// (a few threads per memory channel: on a 64-core, 8-channel server about 200 GB/s, so a
// 16 GiB state of 30 qubits cannot be swept faster than about 0.17 s however many threads run),
// more threads only wait. Because worker w always gets slice w, on a machine with two memory
// nodes each worker's slice stays on the node where that worker first wrote it (the first write
// of a fresh state is shared out the same way), and the two nodes' bandwidths add up; gates that
// pair amplitudes across the top qubits still read half of their operands from the other node,
// which the interconnect (a third to a half of a node's bandwidth) then limits.
#include "engine/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/memory.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#define ENGINE_HAVE_PTHREADS 1
#endif

namespace engine::workers {

namespace {

// The value as it may be shown in a message: printable ASCII as it is, other bytes as \xNN, at most
// 64 bytes of it.
std::string shown(const char* value) {
    std::string out;
    const std::size_t n = std::strlen(value);
    for (std::size_t i = 0; i < n && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (n > 64) out += "...";
    return out;
}

}  // namespace

Expected<unsigned> parse_setting(const char* value, unsigned processors) {
    if (value == nullptr || value[0] == '\0') return 1u;
    if (std::strcmp(value, "auto") == 0) return std::max(1u, processors);
    std::uint64_t n = 0;
    bool digits = true;
    for (const char* p = value; *p != '\0' && digits; ++p) {
        digits = *p >= '0' && *p <= '9';
        if (digits && n <= kMaxThreads) n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits && n >= 1 && n <= kMaxThreads) return static_cast<unsigned>(n);
    return Error{ErrorKind::kValueError, std::string(kSetting) + " must be a thread count from 1 to " +
                                             std::to_string(kMaxThreads) + " or 'auto', not '" + shown(value) + "'"};
}

unsigned available_processors(const std::string& root) {
    std::uint64_t count = 1;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<std::uint64_t>(CPU_COUNT(&set));
    } else {
        count = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    }
#elif defined(ENGINE_HAVE_PTHREADS)
    count = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
#endif
    if (const auto quota = memory::cgroup_cpu_limit(root)) count = std::min(count, *quota);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(count, 1, kMaxThreads));
}

namespace {

// The last count the setting asked for; the pool is sized to it at the next round.
std::atomic<unsigned> g_setting{1};

}  // namespace

Expected<unsigned> requested() {
    const char* value = std::getenv(kSetting);
    const bool is_auto = value != nullptr && std::strcmp(value, "auto") == 0;
    Expected<unsigned> n = parse_setting(value, is_auto ? available_processors() : 1);
    if (n) g_setting.store(*n, std::memory_order_relaxed);
    return n;
}

Expected<unsigned> threads_for(std::uint64_t amount, std::uint64_t threshold) {
    if (amount / threshold < 2) return 1u;
    Expected<unsigned> n = requested();
    if (!n) return n;
    return share(*n, amount, threshold);
}

#ifdef ENGINE_HAVE_PTHREADS

namespace {

// Worker stacks: the bodies keep their buffers on the heap and need little stack. The default
// (8 MiB on Linux) would make a thousand threads reserve 8 GiB of address space.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;

// Helpers 1 .. size() of a round; the caller is worker 0.
class Pool {
public:
    explicit Pool(unsigned helpers) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStackBytes);
        threads_.reserve(helpers);
        for (unsigned i = 1; i <= helpers; ++i) {
            Start* start = new Start{this, i};
            pthread_t thread;
            if (pthread_create(&thread, &attr, &Pool::main, start) != 0) {
                delete start;  // the system gives no more: the rounds use those it gave
                break;
            }
            threads_.push_back(thread);
        }
        pthread_attr_destroy(&attr);
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (pthread_t t : threads_) pthread_join(t, nullptr);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // Runs the task on workers 0 .. t - 1, t <= size() + 1.
    bool run(unsigned t, detail::Task task, const void* context) {
        failed_.store(false, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = task;
            context_ = context;
            active_ = t;
            pending_ = t - 1;
            ++round_;
        }
        wake_.notify_all();
        call(0, t, task, context);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        return !failed_.load(std::memory_order_relaxed);
    }

private:
    struct Start {
        Pool* pool;
        unsigned index;
    };
    static void* main(void* arg) {
        const Start start = *static_cast<Start*>(arg);
        delete static_cast<Start*>(arg);
        start.pool->loop(start.index);
        return nullptr;
    }

    void call(unsigned w, unsigned t, detail::Task task, const void* context) noexcept {
        try {
            task(context, w, t);
        } catch (...) {
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    void loop(unsigned index) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) return;
            seen = round_;
            if (index >= active_) continue;  // not needed this round
            const detail::Task task = task_;
            const void* context = context_;
            const unsigned t = active_;
            lock.unlock();
            call(index, t, task, context);
            lock.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::vector<pthread_t> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::uint64_t round_ = 0;
    unsigned active_ = 0, pending_ = 0;
    detail::Task task_ = nullptr;
    const void* context_ = nullptr;
    bool quit_ = false;
    std::atomic<bool> failed_{false};
};

// One round at a time, process-wide. The pool belongs to the process that made it: a child made
// by fork() has none of its threads, so it forgets the parent's pool (never touching it: its
// locks may be in any state and its threads do not exist there) and makes its own on first use.
std::mutex g_round;
Pool* g_pool = nullptr;
pid_t g_pool_owner = 0;

}  // namespace

namespace detail {

bool run(unsigned threads, Task task, const void* context) {
    std::lock_guard<std::mutex> round(g_round);
    const unsigned want = std::max(threads, g_setting.load(std::memory_order_relaxed)) - 1;
    if (g_pool != nullptr && g_pool_owner != getpid()) g_pool = nullptr;  // inherited through fork(): left alone
    if (g_pool == nullptr || g_pool->size() != want) {
        delete g_pool;
        g_pool = nullptr;
        g_pool = new Pool(want);
        g_pool_owner = getpid();
    }
    const unsigned t = std::min(threads, g_pool->size() + 1);
    return g_pool->run(t, task, context);
}

}  // namespace detail

unsigned pool_threads() {
    std::lock_guard<std::mutex> round(g_round);
    return g_pool != nullptr && g_pool_owner == getpid() ? g_pool->size() : 0;
}

#else  // no threads on this platform: every round runs on the caller

namespace detail {
bool run(unsigned, Task task, const void* context) {
    try {
        task(context, 0, 1);
    } catch (...) {
        return false;
    }
    return true;
}
}  // namespace detail

unsigned pool_threads() { return 0; }

#endif

}  // namespace engine::workers
