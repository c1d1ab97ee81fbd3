#include "hypervisor/platform/SMBIOS.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace {

const HardwareIdentity identity{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                 0xEE, 0xFF}};

struct Structure {
    uint8_t type;
    std::vector<uint8_t> formatted;
    std::vector<std::string> strings;
};

// Splits a structure table the way a reader would, checking every string set's double zero.
std::vector<Structure> parse(const std::vector<uint8_t>& table) {
    std::vector<Structure> out;
    size_t at = 0;
    while (at < table.size()) {
        Structure s{table[at], {table.begin() + at, table.begin() + at + table[at + 1]}, {}};
        at += table[at + 1];
        if (table[at] == 0) {
            EXPECT_EQ(table[at + 1], 0);
            at += 2;
        } else {
            while (table[at] != 0) {
                std::string text(reinterpret_cast<const char*>(&table[at]));
                s.strings.push_back(text);
                at += text.size() + 1;
            }
            at += 1;
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

TEST(SMBIOS, IdentityStrings) {
    EXPECT_EQ(identity.systemSerial(), "Brisel-001122334455");
    EXPECT_EQ(identity.baseboardSerial(), "Brisel-66778899AABB");
    EXPECT_EQ(identity.hex(15, 16), "FF");
    EXPECT_EQ(identity.hex(4, 4), "");
    auto uuid = identity.smbiosUUID();
    EXPECT_EQ(std::vector<uint8_t>(uuid.begin(), uuid.end()),
              (std::vector<uint8_t>{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                    0xEE, 0xFF}));
}

TEST(SMBIOS, StructuresWithAndWithoutIdentity) {
    auto without = buildSMBIOS(std::nullopt, 1);
    auto plain = parse(without.tables);
    ASSERT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain[0].type, 0);
    EXPECT_EQ(plain[4].type, 4);
    EXPECT_EQ(plain[5].type, 127);
    EXPECT_EQ(without.anchor[12] | without.anchor[13] << 8, int(without.tables.size()));
    EXPECT_EQ(std::vector<uint8_t>(without.tables.end() - 6, without.tables.end()),
              (std::vector<uint8_t>{0x7F, 0x04, 0x00, 0x7F, 0x00, 0x00}));
    // The machine's own defaults name it, with no serial and a UUID that says "not set".
    ASSERT_EQ(plain[1].type, 1);
    EXPECT_EQ(plain[1].strings,
              (std::vector<std::string>{"Brisel", "Brisel Virtual Machine", "1.0", "Brisel", "Virtual Machine"}));
    EXPECT_EQ(plain[1].formatted[0x07], 0) << "no serial string";
    EXPECT_EQ(plain[1].formatted[0x19], 4) << "SKU";
    EXPECT_EQ(plain[1].formatted[0x1A], 5) << "family";
    EXPECT_EQ(std::vector<uint8_t>(plain[1].formatted.begin() + 0x08, plain[1].formatted.begin() + 0x18),
              std::vector<uint8_t>(16, 0));
    ASSERT_EQ(plain[2].type, 2);
    EXPECT_EQ(plain[2].strings, (std::vector<std::string>{"Brisel", "Brisel Virtual Machine", "1.0"}));
    EXPECT_EQ(plain[2].formatted[0x07], 0);
    ASSERT_EQ(plain[3].type, 3);
    EXPECT_EQ(plain[3].strings, (std::vector<std::string>{"Brisel", "1.0"}));
    EXPECT_EQ(plain[3].formatted[0x07], 0);

    auto with = buildSMBIOS(identity, 1);
    auto full = parse(with.tables);
    ASSERT_EQ(full.size(), 6u);
    EXPECT_EQ(full[1].type, 1);
    EXPECT_EQ(full[1].strings[3], "Brisel-001122334455");
    EXPECT_EQ(full[1].formatted[0x08], 0x33);
    EXPECT_EQ(full[2].strings[3], "Brisel-66778899AABB");
    EXPECT_EQ(full[3].strings[2], "Brisel-001122334455");
    EXPECT_EQ(full[0].strings, (std::vector<std::string>{"Brisel", "1.0", "10/09/2026"}));
}

TEST(SMBIOS, ProcessorCounts) {
    const struct { uint64_t cpus; uint8_t count8; uint16_t count16; uint16_t characteristics; } cases[] = {
        {0, 1, 1, 0x24}, {1, 1, 1, 0x24}, {8, 8, 8, 0x2C}, {300, 255, 300, 0x2C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        auto structures = parse(buildSMBIOS(std::nullopt, c.cpus).tables);
        const auto& p = structures[4].formatted;
        EXPECT_EQ(p[0x23], c.count8);
        EXPECT_EQ(p[0x25], c.count8);
        EXPECT_EQ(p[0x26] | p[0x27] << 8, c.characteristics);
        EXPECT_EQ(p[0x2A] | p[0x2B] << 8, c.count16);
        EXPECT_EQ(p[0x2E] | p[0x2F] << 8, c.count16);
    }
}

TEST(SMBIOS, AnchorChecksum) {
    auto built = buildSMBIOS(identity, 4);
    ASSERT_EQ(built.anchor.size(), 24u);
    EXPECT_EQ(std::string(built.anchor.begin(), built.anchor.begin() + 5), "_SM3_");
    uint8_t total = 0;
    for (uint8_t byte : built.anchor) total = uint8_t(total + byte);
    EXPECT_EQ(total, 0);
}

TEST(SMBIOS, DmidecodeReadsTheTables) {
    if (!testfiles::haveProgram("dmidecode")) GTEST_SKIP() << "dmidecode is not installed (scripts/setup installs it)";
    const struct {
        const char* name;
        std::optional<HardwareIdentity> identity;
        std::vector<const char*> expected;
    } cases[] = {
        {"with an identity", identity,
         {"SMBIOS 3.0", "Product Name: Brisel Virtual Machine", "Serial Number: Brisel-001122334455",
          "Serial Number: Brisel-66778899AABB", "UUID: 00112233-4455-6677-8899-aabbccddeeff", "Version: Apple Silicon",
          "Core Count: 4"}},
        {"with the machine's defaults", std::nullopt,
         {"System Information\n\tManufacturer: Brisel\n\tProduct Name: Brisel Virtual Machine",
          "Base Board Information\n\tManufacturer: Brisel", "Chassis Information\n\tManufacturer: Brisel",
          "Core Count: 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = buildSMBIOS(c.identity, 4);
        // A dump file: the entry point at 0 pointing at the table placed at offset 32, as the
        // firmware would have placed it in memory.
        std::vector<uint8_t> dump = built.anchor;
        dump[16] = 32;
        dump[5] = 0;
        uint8_t total = 0;
        for (uint8_t byte : dump) total = uint8_t(total + byte);
        dump[5] = uint8_t(-total);
        dump.resize(32, 0);
        dump.insert(dump.end(), built.tables.begin(), built.tables.end());
        testfiles::TemporaryFolder folder;
        testfiles::writeFile(folder / "smbios.bin", dump);
        auto result = testfiles::run("dmidecode --from-dump " + (folder / "smbios.bin").string());
        ASSERT_EQ(result.status, 0) << result.output;
        for (const char* expected : c.expected)
            EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n" << result.output;
        EXPECT_EQ(result.output.find("Invalid"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Bad"), std::string::npos) << result.output;
    }
}
