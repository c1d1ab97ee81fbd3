// Replays every saved fuzz input (seeds and minimised findings) through its target.
#include "hypervisor/gpu/Fuzzing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

namespace fs = std::filesystem;

TEST(FuzzInputs, ReplayWithoutFaults) {
    const fs::path folder = fs::path(KORVANE_GPU_SOURCE_DIR) / "fuzz" / "inputs";
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        if (name.rfind("ramfb-", 0) == 0)
            fuzzRamFramebuffer(bytes);
        else if (name.rfind("layout-", 0) == 0)
            fuzzDisplayLayout(bytes);
        else if (name.rfind("queues-", 0) == 0)
            fuzzGPUQueues(bytes);
        else
            ADD_FAILURE() << "an input without a target prefix";
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "the inputs folder is empty";
}

}  // namespace
}  // namespace korvane
