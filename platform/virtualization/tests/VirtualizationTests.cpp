#include "platform/virtualization/DirectoryShare.h"
#include "platform/virtualization/EFIVariableStore.h"
#include "platform/virtualization/MemoryLimits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace virtualization {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryShare, CanonicalNames) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"Projects", "Projects"}, {"  My Files\t", "My Files"}, {"a/b\\c:d", "a_b_c_d"}, {"tab\x01", "tab_"},
        {"", std::nullopt},       {"   ", std::nullopt},         {".", std::nullopt},    {"..", std::nullopt},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(canonicalDirectoryShareName(c.in), c.out);
    }
    // Cut on a character boundary: 254 ASCII bytes and a two-byte letter that would straddle byte 255.
    std::string longName = std::string(254, 'a') + "\xC3\xA9" + "tail";
    auto cut = canonicalDirectoryShareName(longName);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, std::string(254, 'a'));
}

TEST(MemoryLimits, Sensible) {
    EXPECT_GT(physicalMemory(), 256u << 20);
    EXPECT_GE(maximumAllowedMemorySize(), minimumAllowedMemorySize);
}

TEST(EFIVariableStore, EmptyStoreHeaders) {
    std::vector<uint8_t> store = emptyEFIVariableStore();
    ASSERT_EQ(store.size(), EFIVariableStoreLayout::volumeSize);
    EXPECT_EQ(std::string(store.begin() + 0x28, store.begin() + 0x2C), "_FVH");
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x48; i += 2) sum = uint16_t(sum + (store[i] | (store[i + 1] << 8)));
    EXPECT_EQ(sum, 0);  // the volume header's checksum
    EXPECT_EQ(store[0x48 + 20], 0x5A);
    EXPECT_EQ(store[0x48 + 21], 0xFE);
    // No variable yet: the first variable slot is erased.
    EXPECT_EQ(store[0x64], 0xFF);
    EXPECT_EQ(store[0x65], 0xFF);
}

TEST(EFIVariableStore, HeadersMatchTheFirmwarePackagesOwnStore) {
    // The firmware package ships a store that its firmware formatted; our empty store must begin as
    // that one does (its variables differ, its headers must not).
    const fs::path shipped = "/usr/share/AAVMF/AAVMF_VARS.ms.fd";
    std::ifstream in(shipped, std::ios::binary);
    if (!in) GTEST_SKIP() << shipped << " is not installed (qemu-efi-aarch64)";
    std::vector<uint8_t> theirs(0x40020);
    in.read(reinterpret_cast<char*>(theirs.data()), std::streamsize(theirs.size()));
    std::vector<uint8_t> ours = emptyEFIVariableStore();
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 0x64, theirs.begin()));
    EXPECT_TRUE(std::equal(ours.begin() + 0x40000, ours.begin() + 0x40020, theirs.begin() + 0x40000));
}

TEST(EFIVariableStore, CreatesANewFileOnly) {
    fs::path path = fs::temp_directory_path() / ("brisel-vars-" + std::to_string(::getpid()) + ".fd");
    fs::remove(path);
    createEFIVariableStore(path);
    EXPECT_EQ(fs::file_size(path), EFIVariableStoreLayout::volumeSize);
    EXPECT_THROW(createEFIVariableStore(path), std::exception);
    fs::remove(path);
}

}  // namespace
}  // namespace virtualization
