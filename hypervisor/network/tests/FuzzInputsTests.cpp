// Replays every kept fuzz input through the fuzz targets' bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hypervisor/network/FrameFitter.h"
#include "hypervisor/network/UserNetwork.h"

namespace korvane {

TEST(FuzzInputs, ReplayWithoutCrashing) {
    std::filesystem::path folder = std::filesystem::path(BRISEL_NETWORK_FUZZ_INPUTS);
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        fuzzFrameFitter(bytes);
        fuzzUserNetwork(bytes);
    }
}

}  // namespace korvane
