#include "hypervisor/platform/FwCfg.h"

#include "hypervisor/device/GuestMemory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace korvane;

namespace {

constexpr uint64_t ramBase = 0x40000000;

struct Fixture {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x10000, 0xEE);
    GuestMemory memory{ramBase, ram.size(), ram.data()};
    FwCfg device{0x9020000};
    Fixture() { device.guestMemory = FwCfg::accessTo(memory); }

    void descriptor(uint64_t at, uint32_t control, uint32_t length, uint64_t address) {
        uint8_t* p = memory.pointer(at, 16);
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(control >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(length >> (24 - 8 * i));
        for (int i = 0; i < 8; ++i) p[8 + i] = uint8_t(address >> (56 - 8 * i));
    }
    uint32_t control(uint64_t at) {
        uint8_t* p = memory.pointer(at, 4);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    void dma(uint64_t at) { device.write(0x10, 8, __builtin_bswap64(at)); }
    void select(uint16_t selector) { device.write(0x08, 2, __builtin_bswap16(selector)); }
    std::vector<uint8_t> bytes(uint64_t at, size_t length) {
        uint8_t* p = memory.pointer(at, length);
        return {p, p + length};
    }
};

}  // namespace

TEST(FwCfg, SignatureRegistersAndFixedItems) {
    Fixture f;
    EXPECT_EQ(f.device.read(0x10, 8), 0x47464320554D4551ull);
    EXPECT_EQ(f.device.read(0x10, 4), 0x554D4551u);
    EXPECT_EQ(f.device.read(0x14, 4), 0x47464320u);
    EXPECT_EQ(f.device.read(0x08, 4), 0u);
    EXPECT_EQ(f.device.read(0x18, 4), 0u);
    f.select(0x0000);
    for (uint8_t expected : {0x51, 0x45, 0x4D, 0x55, 0x00}) EXPECT_EQ(f.device.read(0x00, 1), expected);
    f.select(0x0001);
    EXPECT_EQ(f.device.read(0x07, 4), 3u);  // every offset below 8 is the data register
    f.select(0x000E);
    EXPECT_EQ(f.device.read(0x00, 8), 1u);
    f.select(0x1234);  // no such item: reads as empty
    EXPECT_EQ(f.device.read(0x00, 8), 0u);
}

TEST(FwCfg, DirectoryListsFilesInOrder) {
    Fixture f;
    EXPECT_EQ(f.device.item(FwCfg::fileDirectory), (std::vector<uint8_t>{0, 0, 0, 0}));
    f.device.addFile("etc/ramfb", std::vector<uint8_t>(28));
    std::string longName(60, 'n');
    f.device.addFile(longName, {1, 2, 3});
    auto directory = *f.device.item(FwCfg::fileDirectory);
    ASSERT_EQ(directory.size(), 4u + 2 * 64);
    EXPECT_EQ(directory[3], 2);
    EXPECT_EQ(directory[7], 28);
    EXPECT_EQ(directory[8] << 8 | directory[9], 0x20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&directory[12])), "etc/ramfb");
    EXPECT_EQ(directory[64 + 7], 3);
    EXPECT_EQ(directory[64 + 8] << 8 | directory[64 + 9], 0x21);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&directory[64 + 12])), longName.substr(0, 55));
    EXPECT_EQ(directory[64 + 12 + 55], 0);
    // Equal names get their own selectors; lookups find the first.
    f.device.addFile("etc/ramfb", {9});
    EXPECT_EQ(f.device.fileData("etc/ramfb")->size(), 28u);
    EXPECT_FALSE(f.device.fileData("missing"));
}

TEST(FwCfg, DMAReadZeroFillsAndAdvancesByTheFullLength) {
    Fixture f;
    f.device.addFile("etc/x", {1, 2, 3, 4, 5});
    f.select(0x20);
    f.device.read(0, 1);  // position 1
    f.descriptor(ramBase, FwCfg::controlRead, 8, ramBase + 0x100);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 0u);
    EXPECT_EQ(f.bytes(ramBase + 0x100, 9), (std::vector<uint8_t>{2, 3, 4, 5, 0, 0, 0, 0, 0xEE}));
    f.select(0x20);  // position back to 0 ...
    f.descriptor(ramBase, FwCfg::controlSkip, 4, 0);
    f.dma(ramBase);
    EXPECT_EQ(f.device.read(0, 1), 5u);  // ... skipped 4
    EXPECT_EQ(f.device.read(0, 1), 0u);
}

TEST(FwCfg, DMAWriteRules) {
    Fixture f;
    std::vector<std::vector<uint8_t>> handled;
    f.device.addFile("etc/acpi/tables", {7, 7, 7});
    f.device.addFile("etc/ramfb", {0, 0, 0, 0}, [&](const auto& content) { handled.push_back(content); });
    uint64_t buffer = ramBase + 0x200;
    f.memory.pointer(buffer, 4)[0] = 0xA1;
    f.memory.pointer(buffer, 4)[1] = 0xA2;

    // Not writable: error, unchanged.
    f.descriptor(ramBase, FwCfg::controlSelect | 0x20u << 16 | FwCfg::controlWrite, 2, buffer);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 1u);
    EXPECT_EQ(f.device.fileData("etc/acpi/tables"), (std::vector<uint8_t>{7, 7, 7}));

    // Writable: copies min(remaining, length), never grows the item.
    f.select(0x21);
    f.device.read(0, 2);  // position 2
    f.descriptor(ramBase, FwCfg::controlWrite, 4, buffer);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 0u);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], (std::vector<uint8_t>{0, 0, 0xA1, 0xA2}));

    // Past the end: copies nothing, still tells the handler, status 0.
    f.descriptor(ramBase, FwCfg::controlWrite, 4, buffer);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 0u);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1], handled[0]);

    // A buffer outside RAM is refused: error bit, but the handler still hears the content.
    f.select(0x21);
    f.descriptor(ramBase, FwCfg::controlWrite, 4, 0x1000);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 1u);
    EXPECT_EQ(handled.size(), 3u);
}

TEST(FwCfg, SelectOnlyAndRefusedDescriptors) {
    Fixture f;
    f.device.addFile("etc/x", {9, 8});
    f.descriptor(ramBase, FwCfg::controlSelect | 0x20u << 16, 0, 0);
    f.dma(ramBase);
    EXPECT_EQ(f.control(ramBase), 0u);
    EXPECT_EQ(f.device.read(0, 1), 9u);

    // A descriptor below RAM: nothing happens and no status is written anywhere.
    auto before = f.ram;
    f.dma(0x1000);
    EXPECT_EQ(f.ram, before);
    EXPECT_EQ(f.device.read(0, 1), 8u);  // selection and position untouched

    // A descriptor straddling the end of RAM is refused as a whole.
    f.dma(ramBase + f.ram.size() - 8);
    EXPECT_EQ(f.ram, before);
}

TEST(FwCfg, SplitAddressRunsOneRequest) {
    Fixture f;
    f.device.addFile("etc/x", {0x5A});
    f.descriptor(ramBase + 0x40, FwCfg::controlSelect | 0x20u << 16 | FwCfg::controlRead, 1, ramBase + 0x300);
    f.device.write(0x10, 4, __builtin_bswap32(0));  // high half alone: nothing runs
    EXPECT_EQ(f.bytes(ramBase + 0x300, 1)[0], 0xEE);
    f.device.write(0x14, 4, __builtin_bswap32(uint32_t(ramBase + 0x40)));
    EXPECT_EQ(f.bytes(ramBase + 0x300, 1)[0], 0x5A);
    EXPECT_EQ(f.control(ramBase + 0x40), 0u);
}

TEST(FwCfg, GuestChosenLengthsNeverWrapThePosition) {
    Fixture f;
    f.device.addFile("etc/x", {1, 2, 3});
    f.select(0x20);
    // Positions advance by the requested length, far past the item, and only ever read zeros.
    for (int i = 0; i < 1000; ++i) {
        f.descriptor(ramBase, FwCfg::controlSkip, 0xFFFFFFFF, 0);  // the status write clears the control
        f.dma(ramBase);
    }
    EXPECT_EQ(f.device.position(), 1000 * 0xFFFFFFFFull);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.device.read(0, 8), 0u);
    EXPECT_EQ(f.control(ramBase), 0u);
    // A read of the whole RAM at a huge position: zeros only, no wrap back to the item's start.
    f.descriptor(ramBase, FwCfg::controlRead, 0x100, ramBase + 0x100);
    f.dma(ramBase);
    EXPECT_EQ(f.bytes(ramBase + 0x100, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(FwCfg, WithoutGuestMemoryEveryAccessIsRefused) {
    FwCfg device(0x9020000);
    device.write(0x10, 8, __builtin_bswap64(ramBase));  // nothing to read, nothing to crash on
    EXPECT_EQ(device.read(0x10, 4), 0x554D4551u);
}

TEST(FwCfg, ReplaysFuzzInputs) {
    const std::filesystem::path folder = "../fuzz/inputs/fwcfg";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzzFwCfgDMA(input);
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}
