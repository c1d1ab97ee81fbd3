// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/virtio/Fuzzing.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

TEST(FuzzInputs, ReplayWithoutFaults) {
    brisel::testing::replayFuzzInputs(std::filesystem::path(KORVANE_VIRTIO_SOURCE_DIR) / "fuzz" / "inputs", {
        {"virtqueue-", fuzzVirtqueue},
        {"fuse-", fuzzFUSERequest},
    });
}

}  // namespace
}  // namespace korvane
