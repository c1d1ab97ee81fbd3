// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/gpu/video/Fuzzing.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(VideoFuzzInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_GPU_VIDEO_SOURCE_DIR) / "fuzz" / "inputs", {
        {"bitstream-", fuzzBitstream},
    });
}

}  // namespace
}  // namespace korvane
