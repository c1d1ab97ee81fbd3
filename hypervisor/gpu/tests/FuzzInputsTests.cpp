// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/gpu/Fuzzing.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(FuzzInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_GPU_SOURCE_DIR) / "fuzz" / "inputs", {
        {"ramfb-", fuzzRamFramebuffer},
        {"layout-", fuzzDisplayLayout},
        {"queues-", fuzzGPUQueues},
        {"saved3d-", fuzzSaved3DState},
    });
}

}  // namespace
}  // namespace korvane
