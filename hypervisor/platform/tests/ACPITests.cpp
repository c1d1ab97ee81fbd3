#include "hypervisor/platform/ACPI.h"

#include "hypervisor/platform/AML.h"
#include "TestFiles.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

using namespace korvane;
using Bytes = ACPI::Bytes;

namespace {

ACPI machineRecord(size_t cpus, bool everything) {
    ACPI acpi;
    for (size_t i = 0; i < cpus; ++i) acpi.cpuMPIDRs.push_back(((i >> 3) << 8) | (i & 7));
    acpi.gicDistributor = 0x8000000;
    acpi.gicRedistributors = 0x80A0000;
    acpi.gicRedistributorSize = cpus * 0x20000;
    acpi.gicMSIFrame = ACPI::MSIFrame{0x8020000, 80, 64};
    acpi.uart = 0x9000000;
    acpi.uartInterrupt = 33;
    acpi.devices.push_back({"FWCF", "QEMU0002", {{0x9020000, 0x18}}, {},
                            AML::cat({AML::name("_STA", AML::integer(0x0B)), AML::name("_CCA", AML::one)})});
    acpi.powerButtonInterrupt = 39;
    if (everything) {
        acpi.battery = ACPI::RegisterDevice{0x9040000, 40};
        acpi.location = ACPI::RegisterDevice{0x9050000, 41};
        acpi.tpm = 0x9030000 + 0x40;
        acpi.pcie = ACPI::PCIe{0x3F000000, 16, 0x10000000, 0x2EFF0000};
        acpi.pcieHigh = ACPI::Range{0x8000000000, 0x8000000000};
    }
    return acpi;
}

uint64_t little(const Bytes& bytes, size_t offset, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint64_t(bytes[offset + i]) << (8 * i);
    return value;
}

std::string text(const Bytes& bytes, size_t offset, size_t size) {
    std::string out(reinterpret_cast<const char*>(bytes.data() + offset), size);
    return out.substr(0, out.find('\0'));
}

// What the firmware does with the script: place each file, patch pointers, fill checksums.
struct LoadedTables {
    std::map<std::string, Bytes> files;
    std::map<std::string, uint64_t> addresses;
    int entries = 0;

    LoadedTables(const ACPI::Files& built) {
        files["etc/acpi/rsdp"] = built.rsdp;
        files["etc/acpi/tables"] = built.tables;
        uint64_t next = 0x50000000;
        for (size_t at = 0; at < built.loader.size(); at += 128, ++entries) {
            uint32_t command = uint32_t(little(built.loader, at, 4));
            std::string file = text(built.loader, at + 4, 56);
            EXPECT_TRUE(files.count(file)) << file;
            if (command == 1) {
                uint64_t alignment = little(built.loader, at + 60, 4);
                next = (next + alignment - 1) / alignment * alignment;
                addresses[file] = next;
                next += files[file].size();
            } else if (command == 2) {
                std::string source = text(built.loader, at + 60, 56);
                uint64_t offset = little(built.loader, at + 116, 4);
                int size = built.loader[at + 120];
                Bytes& destination = files[file];
                uint64_t value = little(destination, offset, size) + addresses.at(source);
                for (int i = 0; i < size; ++i) destination[offset + i] = uint8_t(value >> (8 * i));
            } else if (command == 3) {
                uint64_t offset = little(built.loader, at + 60, 4), start = little(built.loader, at + 64, 4),
                         length = little(built.loader, at + 68, 4);
                Bytes& bytes = files[file];
                EXPECT_EQ(bytes[offset], 0) << "checksum byte already set in " << file;
                uint8_t sum = 0;
                for (uint64_t i = start; i < start + length; ++i) sum = uint8_t(sum + bytes[i]);
                bytes[offset] = uint8_t(-sum);
            } else {
                ADD_FAILURE() << "unknown loader command " << command;
            }
        }
    }

    // The table at a guest address inside the tables file.
    Bytes table(uint64_t address) const {
        const Bytes& blob = files.at("etc/acpi/tables");
        uint64_t offset = address - addresses.at("etc/acpi/tables");
        uint64_t length = little(blob, offset + 4, 4);
        return Bytes(blob.begin() + offset, blob.begin() + offset + length);
    }
    std::vector<Bytes> xsdtTables() const {
        Bytes xsdt = table(little(files.at("etc/acpi/rsdp"), 24, 8));
        std::vector<Bytes> tables{xsdt};
        for (size_t at = 36; at < xsdt.size(); at += 8) tables.push_back(table(little(xsdt, at, 8)));
        return tables;
    }
};

uint8_t sum(const Bytes& bytes, size_t length) {
    uint8_t total = 0;
    for (size_t i = 0; i < length; ++i) total = uint8_t(total + bytes[i]);
    return total;
}

}  // namespace

TEST(ACPI, MADTAndPPTTFollowTheCPUs) {
    ACPI one = machineRecord(1, false);
    EXPECT_EQ(one.makeMADT().size(), 188u);
    EXPECT_EQ(one.makePPTT().size(), 76u);
    one.gicMSIFrame.reset();
    Bytes madt = one.makeMADT();
    EXPECT_EQ(madt.size(), 164u);
    EXPECT_EQ(madt[madt.size() - 16], 0x0E);  // ends with the redistributor

    ACPI nine = machineRecord(9, false);
    Bytes nineMADT = nine.makeMADT();
    size_t cpu8 = 44 + 8 * 80;
    EXPECT_EQ(nineMADT[cpu8], 0x0B);
    EXPECT_EQ(little(nineMADT, cpu8 + 8, 4), 8u);
    EXPECT_EQ(little(nineMADT, cpu8 + 68, 8), 0x100u);
    Bytes pptt = nine.makePPTT();
    EXPECT_EQ(little(pptt, 36 + 20 * 9 + 8, 4), 36u);  // last leaf's parent
    EXPECT_EQ(little(pptt, 36 + 20 * 9 + 12, 4), 8u);
}

TEST(ACPI, FileLayoutAndScript) {
    const struct { bool everything; size_t xsdtLength; size_t scriptEntries; } cases[] = {
        {false, 84, 20},
        {true, 100, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.everything);
        ACPI acpi = machineRecord(4, c.everything);
        auto built = acpi.build();
        EXPECT_EQ(built.loader.size(), c.scriptEntries * 128);
        EXPECT_EQ(built.rsdp.size(), 36u);
        EXPECT_EQ(built.rsdp[8], 0);
        EXPECT_EQ(built.rsdp[32], 0);
        uint64_t xsdt = little(built.rsdp, 24, 8);
        EXPECT_EQ(xsdt % 8, 0u);
        EXPECT_EQ(text(built.tables, xsdt, 4), "XSDT");
        EXPECT_EQ(little(built.tables, xsdt + 4, 4), c.xsdtLength);
        EXPECT_EQ(xsdt + c.xsdtLength, built.tables.size());  // nothing after the XSDT
        std::vector<std::string> order;
        for (size_t at = xsdt + 36; at < xsdt + c.xsdtLength; at += 8) {
            uint64_t offset = little(built.tables, at, 8);
            EXPECT_EQ(offset % 8, 0u);
            EXPECT_EQ(built.tables[offset + 9], 0);  // checksums are the loader's job
            order.push_back(text(built.tables, offset, 4));
        }
        std::vector<std::string> expected{"FACP", "APIC", "PPTT", "GTDT", "SPCR", "DBG2"};
        if (c.everything) expected.insert(expected.end(), {"MCFG", "TPM2"});
        EXPECT_EQ(order, expected);
        // The FADT's DSDT pointer is the DSDT's offset, 0, before loading.
        uint64_t fadt = little(built.tables, xsdt + 36, 8);
        EXPECT_EQ(little(built.tables, fadt + 140, 8), 0u);
        EXPECT_EQ(text(built.tables, 0, 4), "DSDT");
    }
}

TEST(ACPI, LoadedTablesHaveValidChecksumsAndPointers) {
    ACPI acpi = machineRecord(2, true);
    LoadedTables loaded(acpi.build());
    const Bytes& rsdp = loaded.files["etc/acpi/rsdp"];
    EXPECT_EQ(sum(rsdp, 20), 0);
    EXPECT_EQ(sum(rsdp, 36), 0);
    auto tables = loaded.xsdtTables();
    ASSERT_EQ(tables.size(), 9u);
    for (const auto& table : tables) EXPECT_EQ(sum(table, table.size()), 0) << text(table, 0, 4);
    Bytes dsdt = loaded.table(little(tables[1], 140, 8));
    EXPECT_EQ(text(dsdt, 0, 4), "DSDT");
    EXPECT_EQ(sum(dsdt, dsdt.size()), 0);
    Bytes mcfg = tables[7];
    EXPECT_EQ(mcfg[44 + 11], 15);  // end bus
}

TEST(ACPI, DSDTOptionalDevices) {
    auto contains = [](const Bytes& haystack, const std::string& text) {
        Bytes needle(text.begin(), text.end());
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
    };
    ACPI plain = machineRecord(16, false);
    plain.powerButtonInterrupt.reset();
    Bytes dsdt = plain.makeDSDT(false);
    EXPECT_TRUE(contains(dsdt, "C00F"));
    EXPECT_TRUE(contains(dsdt, std::string("C00A\x08_HID\x0D" "ACPI0007\0\x08_UID\x0A\x0A", 23)));
    EXPECT_FALSE(contains(dsdt, "GED0"));
    EXPECT_FALSE(contains(dsdt, "PCI0"));

    ACPI battery = machineRecord(1, false);
    battery.powerButtonInterrupt.reset();
    battery.battery = ACPI::RegisterDevice{0x9040000, 40};
    Bytes withBattery = battery.makeDSDT(false);
    EXPECT_TRUE(contains(withBattery, "GED0"));
    EXPECT_TRUE(contains(withBattery, std::string("\x89\x06\x00\x03\x01\x28\x00\x00\x00", 9)));
    EXPECT_FALSE(contains(withBattery, "PWRB"));
}

TEST(ACPI, PCIRoutingWithAndWithoutDirectGSI) {
    ACPI acpi = machineRecord(1, true);
    Bytes linked = acpi.pciRootDevices(false);
    Bytes direct = acpi.pciRootDevices(true);
    // Device 1, pin 3: (1 + 3) & 3 = 0.
    Bytes linkedEntry = AML::package({AML::integer(0x1FFFF), AML::integer(3), AML::namePath("GSI0"), AML::zero});
    Bytes directEntry = AML::package({AML::integer(0x1FFFF), AML::integer(3), AML::zero, AML::integer(35)});
    EXPECT_NE(std::search(linked.begin(), linked.end(), linkedEntry.begin(), linkedEntry.end()), linked.end());
    EXPECT_NE(std::search(direct.begin(), direct.end(), directEntry.begin(), directEntry.end()), direct.end());
    acpi.pcieHigh.reset();
    Bytes low = acpi.pciRootDevices(false);
    EXPECT_EQ(std::find(low.begin(), low.end(), 0x8A), low.end());  // no QWord descriptor
    // The configuration space is claimed by a motherboard device, so Linux finds it reserved.
    Bytes claim = AML::name("_CRS", AML::resourceTemplate(AML::memory32Fixed(acpi.pcie->ecam,
                                                                              uint64_t(acpi.pcie->busCount) << 20)));
    Bytes motherboard = AML::name("_HID", AML::eisaId("PNP0C02"));
    EXPECT_NE(std::search(low.begin(), low.end(), claim.begin(), claim.end()), low.end());
    EXPECT_NE(std::search(low.begin(), low.end(), motherboard.begin(), motherboard.end()), low.end());
}

TEST(ACPI, IndependentDisassemblerReadsEveryTable) {
    if (!testfiles::haveProgram("iasl")) GTEST_SKIP() << "iasl is not installed (scripts/setup installs it)";
    testfiles::TemporaryFolder folder;
    LoadedTables loaded(machineRecord(4, true).build());
    auto tables = loaded.xsdtTables();
    tables.push_back(loaded.table(little(tables[1], 140, 8)));  // the DSDT
    for (const auto& table : tables) {
        std::string signature = text(table, 0, 4);
        SCOPED_TRACE(signature);
        auto path = folder / (signature + ".dat");
        testfiles::writeFile(path, table);
        auto result = testfiles::run("cd " + folder.path().string() + " && iasl -d " + path.string());
        ASSERT_EQ(result.status, 0) << result.output;
        auto dsl = testfiles::readFile(folder / (signature + ".dsl"));
        std::string source(dsl.begin(), dsl.end());
        EXPECT_EQ(source.find("**** Unknown"), std::string::npos) << source;
        EXPECT_EQ(source.find("Invalid"), std::string::npos) << source;
    }
    auto compiled = testfiles::run("cd " + folder.path().string() + " && iasl -p recompiled DSDT.dsl");
    EXPECT_EQ(compiled.status, 0) << compiled.output;
    EXPECT_NE(compiled.output.find(" 0 Errors"), std::string::npos) << compiled.output;
}
