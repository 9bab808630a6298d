// The lane width of the processor. The loops over tiles and the copies between amplitudes and
// lanes are compiled with the instruction set of each width in files of their own (lane_loops.h).
#include "engine/lane_tile.h"

namespace engine {

// The widths follow the instruction sets of the gate loops (kernels.h); lanes of two are plain
// vector arithmetic that any target compiles.
bool lane_width_supported(unsigned width) {
    switch (width) {
        case kAvx512Lanes: return loop_path_available(LoopPath::kAvx512);
        case kAvx2Lanes: return loop_path_available(LoopPath::kAvx2);
        case kBaselineLanes: return true;
        default: return false;
    }
}

namespace {

unsigned widest() {
    for (unsigned w : {kAvx512Lanes, kAvx2Lanes})
        if (lane_width_supported(w)) return w;
    return kBaselineLanes;
}

unsigned g_width = widest();

}  // namespace

unsigned lane_width() { return g_width; }
void set_lane_width(unsigned width) { g_width = lane_width_supported(width) ? width : kBaselineLanes; }

}  // namespace engine
