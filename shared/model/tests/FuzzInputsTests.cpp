#include "shared/model/FuzzTargets.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/LinuxBootEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace brisel {
namespace {

namespace fs = std::filesystem;

template <class F>
void replay(const std::string& target, F fuzz) {
    fs::path folder = fs::path(BRISEL_MODEL_FUZZ_INPUTS) / target;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        fuzz(std::span<const uint8_t>(bytes));
        ++count;
    }
    EXPECT_GT(count, 0u) << "no inputs in " << folder;
}

TEST(FuzzInputs, BootEntry) { replay("boot-entry", LinuxBootEntry::fuzzFindLoader); }
TEST(FuzzInputs, MachineConfig) { replay("machine-config", fuzzMachineConfig); }
TEST(FuzzInputs, KeptPasswordRecord) { replay("kept-password", fuzzKeptPasswordRecord); }
TEST(FuzzInputs, ControlAnswer) { replay("control-answer", fuzzControlAnswer); }

TEST(FuzzInputs, TheBootEntrySeedHoldsALoader) {
    std::ifstream in(fs::path(BRISEL_MODEL_FUZZ_INPUTS) / "boot-entry" / "gpt-fat12-ubuntu.img", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto loader = LinuxBootEntry::findLoader([&](uint64_t offset, uint64_t count) {
        if (offset >= bytes.size()) return std::vector<uint8_t>();
        uint64_t take = std::min<uint64_t>(count, bytes.size() - offset);
        return std::vector<uint8_t>(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + take));
    });
    ASSERT_TRUE(loader);
    EXPECT_EQ(loader->path, "\\EFI\\ubuntu\\grubaa64.efi");
}

}  // namespace
}  // namespace brisel
