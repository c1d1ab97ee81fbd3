// Boot entries in the firmware's variable store, and the EFI system partition found on a GPT disk
// that Debian's partitioning tool made.
#include "platform/virtualization/EFIBootEntry.h"
#include "platform/virtualization/EFIVariableStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using virtualization::EFIVariableStoreLayout;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("brisel-boot-entry-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

std::vector<uint8_t> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> utf16(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) out.insert(out.end(), {uint8_t(c), 0});
    out.insert(out.end(), {0, 0});
    return out;
}

struct Variable {
    uint8_t state;
    std::vector<uint8_t> name, data;
};

// The store's variables in order, as the firmware walks them.
std::vector<Variable> variables(const std::vector<uint8_t>& bytes) {
    std::vector<Variable> out;
    size_t at = EFIVariableStoreLayout::volumeHeaderSize + EFIVariableStoreLayout::storeHeaderSize;
    at = (at + 3) & ~size_t(3);
    while (at + 60 <= bytes.size() && bytes[at] == 0xAA && bytes[at + 1] == 0x55) {
        uint32_t nameSize, dataSize;
        std::memcpy(&nameSize, &bytes[at + 36], 4);
        std::memcpy(&dataSize, &bytes[at + 40], 4);
        Variable v{bytes[at + 2], {bytes.begin() + long(at + 60), bytes.begin() + long(at + 60 + nameSize)},
                   {bytes.begin() + long(at + 60 + nameSize), bytes.begin() + long(at + 60 + nameSize + dataSize)}};
        out.push_back(v);
        at = (at + 60 + nameSize + dataSize + 3) & ~size_t(3);
    }
    return out;
}

const virtualization::EFIBootEntry entry{
    "Linux", {1, 2048, 260095, {0x67, 0xFD, 0xC4, 0x76, 0x09, 0xAD, 0x4C, 0x6E, 0xA8, 0x27, 0x81, 0xA1, 0x5C, 0x92, 0x13, 0x8B}},
    "\\vmlinuz", "console=ttyAMA0"};

TEST(EFIBootEntry, LoadOptionNamesThePartitionTheFileAndTheArguments) {
    auto option = virtualization::loadOption(entry);
    std::vector<uint8_t> expected = {1, 0, 0, 0};
    const uint16_t pathLength = 42 + 4 + 18 + 4;
    expected.insert(expected.end(), {uint8_t(pathLength), 0});
    auto description = utf16("Linux");
    expected.insert(expected.end(), description.begin(), description.end());
    expected.insert(expected.end(), {0x04, 0x01, 42, 0, 1, 0, 0, 0});
    expected.insert(expected.end(), {0x00, 0x08, 0, 0, 0, 0, 0, 0});  // start 2048
    expected.insert(expected.end(), {0x00, 0xF0, 0x03, 0, 0, 0, 0, 0});  // 258048 sectors
    expected.insert(expected.end(), entry.partition.uniqueGUID.begin(), entry.partition.uniqueGUID.end());
    expected.insert(expected.end(), {0x02, 0x02});
    expected.insert(expected.end(), {0x04, 0x04, 22, 0});
    auto file = utf16("\\vmlinuz");
    expected.insert(expected.end(), file.begin(), file.end());
    expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
    auto arguments = utf16("console=ttyAMA0");
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(option, expected);
}

TEST(EFIBootEntry, WritingAgainRetiresTheEarlierEntryAndKeepsOtherVariables) {
    Folder folder;
    const fs::path store = folder.path / "variables.fd";
    // A flash file the firmware has not formatted yet: erased, larger than the store.
    std::ofstream(store, std::ios::binary) << std::string(4 * EFIVariableStoreLayout::volumeSize, '\xFF');
    virtualization::writeEFIBootEntry(store, entry);
    auto first = readAll(store);
    EXPECT_EQ(first.size(), 4 * EFIVariableStoreLayout::volumeSize) << "the flash keeps its size";
    auto found = variables(first);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, utf16("Boot0000"));
    EXPECT_EQ(found[0].data, virtualization::loadOption(entry));
    EXPECT_EQ(found[1].name, utf16("BootOrder"));
    EXPECT_EQ(found[1].data, (std::vector<uint8_t>{0, 0}));

    auto changed = entry;
    changed.arguments = "console=ttyAMA0 quiet";
    virtualization::writeEFIBootEntry(store, changed);
    found = variables(readAll(store));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].state, 0x3D) << "the first Boot0000 is deleted";
    EXPECT_EQ(found[1].state, 0x3D) << "and its BootOrder";
    EXPECT_EQ(found[2].state, 0x3F);
    EXPECT_EQ(found[2].data, virtualization::loadOption(changed));
    EXPECT_EQ(found[3].state, 0x3F);
}

TEST(EFIBootEntry, AFileThatHoldsNoStoreIsRefusedUntouched) {
    Folder folder;
    const fs::path store = folder.path / "variables.fd";
    std::ofstream(store, std::ios::binary) << std::string(EFIVariableStoreLayout::volumeSize, 'x');
    EXPECT_THROW(virtualization::writeEFIBootEntry(store, entry), std::exception);
    EXPECT_EQ(readAll(store), std::vector<uint8_t>(EFIVariableStoreLayout::volumeSize, 'x'));
}

TEST(EFIBootEntry, FindsTheEFISystemPartitionOfAGPTDisk) {
    if (std::system("command -v sfdisk > /dev/null 2>&1 || test -x /usr/sbin/sfdisk") != 0)
        GTEST_SKIP() << "sfdisk is not installed (scripts/setup installs it)";
    Folder folder;
    const fs::path disk = folder.path / "disk.raw";
    std::ofstream(disk, std::ios::binary).seekp((64 << 20) - 1) << '\0';
    const std::string command = "printf 'label: gpt\\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n"
                                "start=10240, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                                "uuid=76C4FD67-AD09-6E4C-A827-81A15C92138B\\n' | PATH=$PATH:/usr/sbin sfdisk -q " +
                                disk.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(disk, std::ios::binary);
    auto read = [&](uint64_t offset, void* into, size_t length) {
        in.clear();
        in.seekg(std::streamoff(offset));
        return bool(in.read(static_cast<char*>(into), std::streamsize(length)));
    };
    auto found = virtualization::findEFISystemPartition(read);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->number, 2u);
    EXPECT_EQ(found->firstLBA, 10240u);
    EXPECT_EQ(found->lastLBA, 10240u + 16384 - 1);
    EXPECT_EQ(found->uniqueGUID, entry.partition.uniqueGUID) << "stored mixed-endian, as the disk holds it";

    auto blank = [](uint64_t, void* into, size_t length) {
        std::memset(into, 0, length);
        return true;
    };
    EXPECT_FALSE(virtualization::findEFISystemPartition(blank)) << "no GPT header";
}

}  // namespace
