// Replays the 3D dispatch's saved fuzz inputs (seeds and minimised findings) over the recording bridge.
#include "hypervisor/gpu/Fuzzing3D.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(Fuzz3DInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_GPU_SOURCE_DIR) / "fuzz" / "inputs-3d", {
        {"dispatch3d-", fuzz3DDispatch},
    });
}

}  // namespace
}  // namespace korvane
