#include "hypervisor/engine/GuestVirtualMemory.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace {

constexpr uint64_t ramBase = 0x40000000;

// Guest RAM with page tables written the way a guest kernel writes them.
struct TableBuilder {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x400000);
    GuestMemory memory{ramBase, ram.size(), ram.data()};
    uint64_t nextTable = ramBase + 0x100000;

    uint64_t newTable() {
        uint64_t table = nextTable;
        nextTable += 0x1000;
        return table;
    }
    void set(uint64_t table, unsigned index, uint64_t descriptor) {
        ASSERT_TRUE(memory.store(table + 8 * index, descriptor));
    }
    static unsigned index(uint64_t va, int level) { return unsigned(va >> (39 - 9 * level) & 0x1FF); }
    // Maps the 4 KiB page of va to physical, starting at level `start`.
    void mapPage(uint64_t root, int start, uint64_t va, uint64_t physical) {
        uint64_t table = root;
        for (int level = start; level < 3; ++level) {
            uint64_t at = table + 8 * index(va, level);
            uint64_t descriptor = *memory.load<uint64_t>(at);
            if (!(descriptor & 1)) {
                descriptor = newTable() | 3;
                set(table, index(va, level), descriptor);
            }
            table = descriptor & 0x0000FFFFFFFFF000ull;
        }
        set(table, index(va, 3), physical | 3);
    }
};

}  // namespace

TEST(GuestVirtualMemory, WalksFromTheStartLevelTheSizeSays) {
    const struct { unsigned txsz; int start; } cases[] = {{16, 0}, {24, 0}, {25, 1}, {33, 1}, {34, 2}, {39, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.txsz);
        TableBuilder t;
        uint64_t root = t.newTable();
        uint64_t va = 0x1234000 + 0x56;
        t.mapPage(root, c.start, va, ramBase + 0x3000);
        GuestVirtualMemory memory(t.memory, {c.txsz, root, 0});
        EXPECT_EQ(memory.translate(va), ramBase + 0x3056);
        EXPECT_FALSE(memory.translate(va + 0x1000));
    }
}

TEST(GuestVirtualMemory, UpperAddressesUseTheSecondTable) {
    TableBuilder t;
    uint64_t low = t.newTable(), high = t.newTable();
    uint64_t kernel = 0xFFFF800000001000;
    t.mapPage(high, 0, kernel, ramBase + 0x5000);
    t.mapPage(low, 1, 0x1000, ramBase + 0x6000);
    GuestVirtualMemory memory(t.memory, {uint64_t(16) << 16 | 25, low, high});
    EXPECT_EQ(memory.translate(kernel + 8), ramBase + 0x5008);
    EXPECT_EQ(memory.translate(0x1008), ramBase + 0x6008);
}

TEST(GuestVirtualMemory, Blocks) {
    TableBuilder t;
    uint64_t root = t.newTable();
    // Level 1 block: 1 GiB at physical 0x40000000 for va 0x80000000.
    t.set(root, TableBuilder::index(0x80000000, 1), ramBase | 1);
    GuestVirtualMemory oneGiB(t.memory, {25, root, 0});
    EXPECT_EQ(oneGiB.translate(0x80000000 + 0x123456), ramBase + 0x123456);
    // Level 2 block: 2 MiB.
    uint64_t level2 = t.newTable();
    t.set(level2, TableBuilder::index(0x600000, 2), (ramBase + 0x200000) | 1);
    GuestVirtualMemory twoMiB(t.memory, {34, level2, 0});
    EXPECT_EQ(twoMiB.translate(0x600000 + 0x1ABCD), ramBase + 0x21ABCD);
}

TEST(GuestVirtualMemory, TablesOutsideRAMAreAbsent) {
    TableBuilder t;
    uint64_t root = t.newTable();
    GuestVirtualMemory belowRAM(t.memory, {25, 0x3FFFF000, 0});
    EXPECT_FALSE(belowRAM.translate(0x1000));
    t.set(root, 0, 0x20000000 | 3);  // next table below RAM
    GuestVirtualMemory badNext(t.memory, {25, root, 0});
    EXPECT_FALSE(badNext.translate(0x1000));
    // A table whose descriptor would run past the end of RAM.
    uint64_t lastPage = ramBase + t.ram.size() - 0x1000;
    GuestVirtualMemory pastEnd(t.memory, {25, lastPage + 0x1000, 0});
    EXPECT_FALSE(pastEnd.translate(0x1000));
}

TEST(GuestVirtualMemory, ReadsAcrossPagesAndUserWords) {
    TableBuilder t;
    uint64_t root = t.newTable();
    t.mapPage(root, 1, 0x10000, ramBase + 0x8000);
    for (int i = 0; i < 16; ++i) t.ram[0x8FF8 + i] = uint8_t(0xA0 + i);  // the last bytes of the page, and past it
    GuestVirtualMemory memory(t.memory, {25, root, 0});
    auto bytes = memory.readBytes(0x10FFC, 8);  // the next virtual page is unmapped
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xA4, 0xA5, 0xA6, 0xA7, 0, 0, 0, 0}));
    EXPECT_TRUE(memory.readBytes(0x10000, 0).empty());
    EXPECT_EQ(memory.readWord(0x10FF8), 0xA7A6A5A4A3A2A1A0ull);
    EXPECT_EQ(memory.readWord(0x20000), 0u);
    EXPECT_EQ(memory.readUserWord(0x10FF8), 0xA7A6A5A4A3A2A1A0ull);
    for (uint64_t bad : {uint64_t(0), uint64_t(0x10FF9), uint64_t(0x800000000000), uint64_t(0x20000)})
        EXPECT_FALSE(memory.readUserWord(bad)) << std::hex << bad;
}
