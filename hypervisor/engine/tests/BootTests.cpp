#include "hypervisor/engine/Boot.h"

#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/platform/FwCfg.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace korvane;

namespace {

const DeviceTree::Node* child(const DeviceTree::Node& node, const std::string& name) {
    for (const auto& c : node.children)
        if (c->name == name) return c.get();
    return nullptr;
}

const std::vector<uint8_t>* property(const DeviceTree::Node& node, const std::string& name) {
    for (const auto& p : node.properties)
        if (p.name == name) return &p.value;
    return nullptr;
}

uint32_t cell(const std::vector<uint8_t>& value, size_t index) {
    return uint32_t(value[4 * index]) << 24 | uint32_t(value[4 * index + 1]) << 16 | uint32_t(value[4 * index + 2]) << 8 |
           value[4 * index + 3];
}

std::string runCommand(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char chunk[4096];
    size_t got;
    while (pipe && (got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    status = pipe ? pclose(pipe) : -1;
    return output;
}

}  // namespace

TEST(Boot, CPUNodesAndAffinities) {
    BootConfiguration configuration;
    configuration.cpuCount = 10;
    configuration.ramSize = 0x20000000;
    DeviceTree tree = machineDeviceTree(configuration);
    const auto* cpus = child(tree.root, "cpus");
    ASSERT_TRUE(cpus);
    std::vector<std::string> names;
    for (const auto& cpu : cpus->children) names.push_back(cpu->name);
    EXPECT_EQ(names, (std::vector<std::string>{"cpu@0", "cpu@1", "cpu@2", "cpu@3", "cpu@4", "cpu@5", "cpu@6", "cpu@7",
                                               "cpu@100", "cpu@101"}));
    EXPECT_EQ(cell(*property(*cpus->children[9], "reg"), 0), 0x101u);
    ACPI acpi = machineACPI(configuration);
    EXPECT_EQ(acpi.cpuMPIDRs.back(), 0x101u);
    EXPECT_EQ(acpi.gicRedistributorSize, 10u * 0x20000);

    configuration.cpuCount = 0;
    EXPECT_FALSE(child(machineDeviceTree(configuration).root, "cpus"));
}

TEST(Boot, PCIRangesAndInterruptMap) {
    BootConfiguration configuration;
    configuration.ramSize = 0x10000000;
    const DeviceTree tree = machineDeviceTree(configuration);
    const auto* pcie = child(tree.root, "pcie@10000000");
    ASSERT_TRUE(pcie);
    EXPECT_EQ(property(*pcie, "ranges")->size(), 14u * 4);
    const auto& map = *property(*pcie, "interrupt-map");
    ASSERT_EQ(map.size(), 16u * 10 * 4);
    // Device 1, pin 1 (entry 4) names SPI 4; device 3, pin 4 (entry 15) names SPI 5.
    EXPECT_EQ(cell(map, 4 * 10 + 0), 1u << 11);
    EXPECT_EQ(cell(map, 4 * 10 + 8), 4u);
    EXPECT_EQ(cell(map, 15 * 10 + 8), 5u);
    configuration.highMMIO = ACPI::Range{0x8000000000, 0x4000000000};
    const DeviceTree highTree = machineDeviceTree(configuration);
    const auto* high = child(highTree.root, "pcie@10000000");
    ASSERT_TRUE(high);
    const auto& ranges = *property(*high, "ranges");
    ASSERT_EQ(ranges.size(), 21u * 4);
    EXPECT_EQ(cell(ranges, 14), 0x03000000u);
    EXPECT_EQ(cell(ranges, 15), 0x80u);
    EXPECT_EQ(cell(ranges, 19), 0x40u);
}

TEST(Boot, DtcReadsTheMachineTree) {
    if (std::system("command -v dtc >/dev/null") != 0) GTEST_SKIP() << "dtc is not installed (scripts/setup installs it)";
    BootConfiguration configuration;
    configuration.cpuCount = 4;
    configuration.ramSize = 0x40000000;
    configuration.highMMIO = ACPI::Range{0x8000000000, 0x8000000000};
    auto blob = machineDeviceTree(configuration).blob();
    std::string path = (std::filesystem::temp_directory_path() / ("korvane-boot-" + std::to_string(getpid()) + ".dtb")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    int status = 0;
    std::string dts = runCommand("dtc -I dtb -O dts " + path, status);
    std::filesystem::remove(path);
    ASSERT_EQ(status, 0) << dts;
    for (const char* expected : {"stdout-path = \"/pl011@9000000\";", "reg = <0x00 0x40000000 0x00 0x40000000>;",
                                 "cpu@3 {", "method = \"hvc\";", "compatible = \"arm,gic-v3\";",
                                 "compatible = \"qemu,fw-cfg-mmio\";", "bank-width = <0x04>;",
                                 "interrupt-map-mask = <0x1800 0x00 0x00 0x07>;"})
        EXPECT_NE(dts.find(expected), std::string::npos) << expected << "\n" << dts;
}

TEST(Boot, FirmwareFilesAndTheFramebufferHandler) {
    BootConfiguration configuration;
    configuration.cpuCount = 2;
    configuration.ramSize = 0x10000;
    configuration.tpm = true;
    FwCfg fwCfg(layout::fwCfg);
    RamFramebuffer framebuffer(GuestMemory{}, nullptr);
    addFirmwareFiles(fwCfg, configuration, framebuffer);
    auto directory = *fwCfg.item(FwCfg::fileDirectory);
    std::vector<std::string> names;
    for (size_t at = 4; at < directory.size(); at += 64) names.push_back(reinterpret_cast<const char*>(&directory[at + 8]));
    EXPECT_EQ(names, (std::vector<std::string>{"etc/ramfb", "etc/acpi/rsdp", "etc/acpi/tables", "etc/table-loader",
                                               "etc/smbios/smbios-anchor", "etc/smbios/smbios-tables",
                                               "etc/boot-menu-wait"}));
    EXPECT_EQ(*fwCfg.fileData("etc/boot-menu-wait"), (std::vector<uint8_t>{0, 0}));

    // The guest writes the framebuffer configuration by DMA, as the firmware does.
    std::vector<uint8_t> ram(0x1000);
    GuestMemory memory{layout::ram, ram.size(), ram.data()};
    fwCfg.guestMemory = FwCfg::accessTo(memory);
    const std::array<uint8_t, 28> config{0, 0, 0, 1, 0x23, 0x45, 0x60, 0x00, 'X', 'R', '2', '4', 0, 0, 0, 0,
                                         0, 0, 0x04, 0x00, 0, 0, 0x03, 0x00, 0, 0, 0x10, 0x00};
    std::copy(config.begin(), config.end(), ram.begin() + 0x100);
    const uint8_t descriptor[16] = {0x00, 0x20, 0x00, 0x18, 0, 0, 0, 28, 0, 0, 0, 0, 0x40, 0, 0x01, 0x00};
    std::copy(std::begin(descriptor), std::end(descriptor), ram.begin());
    testing::internal::CaptureStderr();
    fwCfg.write(0x10, 8, __builtin_bswap64(layout::ram));
    std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ram[3], 0);  // status: no error
    EXPECT_EQ(framebuffer.geometry(), (RamFramebuffer::Geometry{0x123456000, 1024, 768, 4096}));
    EXPECT_NE(traced.find("[korvane] ramfb: 1024x768 at 0x123456000"), std::string::npos) << traced;
}
