// The fuzzers' saved inputs, replayed.
#include "machine/cli/FuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

TEST(FuzzInputs, MCPLinesReplay) {
    fs::path folder = fs::path(BRISEL_CLI_FUZZ_INPUTS) / "mcplines";
    ASSERT_TRUE(fs::is_directory(folder));
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        SCOPED_TRACE(entry.path().filename().string());
        brisel::fuzz::mcpLines(data.data(), data.size());
    }
}
