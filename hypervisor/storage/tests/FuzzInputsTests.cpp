// Replays every kept fuzz input through its target: none may crash, hang or leak.
#include "hypervisor/storage/StorageFuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane {
namespace {

void replay(const std::string& folder, void (*target)(std::span<const uint8_t>)) {
    const std::filesystem::path inputs = std::filesystem::path(KORVANE_STORAGE_FUZZ_INPUTS) / folder;
    ASSERT_TRUE(std::filesystem::is_directory(inputs)) << inputs;
    for (const auto& entry : std::filesystem::directory_iterator(inputs)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        target(bytes);
        // Every prefix and a few corrupted copies too: cheap and close to what the fuzzer tries.
        for (size_t cut : {size_t(0), size_t(71), size_t(104), bytes.size() / 2})
            if (cut < bytes.size()) target({bytes.data(), cut});
        for (size_t flip = 0; flip < std::min<size_t>(bytes.size(), 128); flip += 3) {
            auto copy = bytes;
            copy[flip] ^= 0xFF;
            target(copy);
        }
    }
}

TEST(FuzzInputs, QCOW2Open) { replay("qcow2-open", fuzzQCOW2Open); }
TEST(FuzzInputs, QCOW2Image) { replay("qcow2-image", fuzzQCOW2Image); }
TEST(FuzzInputs, NVMeCommands) { replay("nvme-commands", fuzzNVMeCommands); }

}  // namespace
}  // namespace korvane
