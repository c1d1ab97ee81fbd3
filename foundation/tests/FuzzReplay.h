#pragma once
// Replays the saved inputs of a module's fuzz targets (seeds and minimised findings) in its tests:
// each file of the folder goes to the target whose name prefix it carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brisel::testing {

using FuzzTarget = std::function<void(std::span<const uint8_t>)>;

inline void replayFuzzInputs(const std::filesystem::path& folder,
                             const std::vector<std::pair<std::string, FuzzTarget>>& targets) {
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const auto& candidate) { return name.starts_with(candidate.first); });
        if (target == targets.end()) {
            ADD_FAILURE() << "an input without a target prefix";
            continue;
        }
        target->second(bytes);
        ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no inputs in " << folder;
}

}  // namespace brisel::testing
