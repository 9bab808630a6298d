// The run-time choice of the loop path of kernels.h: the widest vector build this processor runs.
#include "engine/kernels.h"

namespace engine {

namespace {

bool processor_runs(LoopPath path) {
    switch (path) {
        case LoopPath::kPlain: return true;
#ifdef ENGINE_HAVE_LANES
        case LoopPath::kBaseline: return true;  // SSE2 is part of x86-64
        case LoopPath::kAvx2:
            __builtin_cpu_init();  // may run before the runtime's own initialisation of the cpu model
            return __builtin_cpu_supports("avx2");
        case LoopPath::kAvx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512vl");
#endif
        default: return false;
    }
}

LoopPath widest_path() {
    for (LoopPath path : {LoopPath::kAvx512, LoopPath::kAvx2, LoopPath::kBaseline}) {
        if (processor_runs(path)) return path;
    }
    return LoopPath::kPlain;
}

LoopPath g_path = widest_path();

}  // namespace

LoopPath loop_path() { return g_path; }
bool loop_path_available(LoopPath path) { return processor_runs(path); }

bool set_loop_path(LoopPath path) {
    if (!processor_runs(path)) return false;
    g_path = path;
    return true;
}

const char* loop_path_name(LoopPath path) {
    switch (path) {
        case LoopPath::kPlain: return "plain";
        case LoopPath::kBaseline: return "baseline";
        case LoopPath::kAvx2: return "AVX2";
        case LoopPath::kAvx512: return "AVX-512";
    }
    return "unknown";
}

}  // namespace engine
