#include "hypervisor/engine/Boot.h"

#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/platform/AML.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/platform/SMBIOS.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvane {

namespace {

uint64_t redistributorRegion(const BootConfiguration& c) {
    if (c.redistributorSize && c.cpuCount > uint64_t(std::numeric_limits<int64_t>::max()) / c.redistributorSize) {
        std::fprintf(stderr, "%llu CPUs do not fit the redistributor region\n", (unsigned long long)c.cpuCount);
        std::abort();
    }
    return c.cpuCount * c.redistributorSize;
}

uint64_t bigEndian(const std::vector<uint8_t>& bytes, size_t offset, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | (offset + i < bytes.size() ? bytes[offset + i] : 0);
    return value;
}

}  // namespace

DeviceTree machineDeviceTree(const BootConfiguration& c) {
    DeviceTree tree;
    auto& root = tree.root;
    root.addTexts("compatible", {"linux,dummy-virt"});
    root.addTexts("model", {"Brisel"});
    root.addCells("#address-cells", {2});
    root.addCells("#size-cells", {2});
    root.addCells("interrupt-parent", {1});

    root.addChild("chosen").addTexts("stdout-path", {"/pl011@9000000"});
    auto& memory = root.addChild("memory@40000000");
    memory.addTexts("device_type", {"memory"});
    memory.add64("reg", {layout::ram, c.ramSize});

    if (c.cpuCount > 0) {
        auto& cpus = root.addChild("cpus");
        cpus.addCells("#address-cells", {1});
        cpus.addCells("#size-cells", {0});
        for (uint64_t i = 0; i < c.cpuCount; ++i) {
            uint64_t r = cpuAffinity(i);
            char name[32];
            std::snprintf(name, sizeof name, "cpu@%llx", (unsigned long long)r);
            auto& cpu = cpus.addChild(name);
            cpu.addTexts("device_type", {"cpu"});
            cpu.addTexts("compatible", {"arm,arm-v8"});
            cpu.addCells("reg", {uint32_t(r)});
            cpu.addTexts("enable-method", {"psci"});
        }
    }

    auto& psci = root.addChild("psci");
    psci.addTexts("compatible", {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"});
    psci.addTexts("method", {"hvc"});
    psci.addCells("cpu_suspend", {0xC4000001});
    psci.addCells("cpu_off", {0x84000002});
    psci.addCells("cpu_on", {0xC4000003});
    psci.addCells("migrate", {0xC4000005});

    auto& gic = root.addChild("intc@8000000");
    gic.addTexts("compatible", {"arm,gic-v3"});
    gic.addCells("#interrupt-cells", {3});
    gic.addBytes("interrupt-controller");
    gic.addCells("#address-cells", {2});
    gic.addCells("#size-cells", {2});
    gic.addBytes("ranges");
    gic.addCells("#redistributor-regions", {1});
    gic.add64("reg", {layout::gicDistributor, c.distributorSize, layout::gicRedistributors, redistributorRegion(c)});
    gic.addCells("phandle", {1});

    auto& timer = root.addChild("timer");
    timer.addTexts("compatible", {"arm,armv8-timer", "arm,armv7-timer"});
    timer.addCells("interrupts", {1, 13, 4, 1, 14, 4, 1, 11, 4, 1, 10, 4});
    timer.addBytes("always-on");

    auto& clock = root.addChild("apb-pclk");
    clock.addTexts("compatible", {"fixed-clock"});
    clock.addCells("#clock-cells", {0});
    clock.addCells("clock-frequency", {24000000});
    clock.addTexts("clock-output-names", {"clk24mhz"});
    clock.addCells("phandle", {2});

    auto& uart = root.addChild("pl011@9000000");
    uart.addTexts("compatible", {"arm,pl011", "arm,primecell"});
    uart.add64("reg", {layout::uart, 0x1000});
    uart.addCells("interrupts", {0, 1, 4});
    uart.addCells("clocks", {2, 2});
    uart.addTexts("clock-names", {"uartclk", "apb_pclk"});

    auto& rtc = root.addChild("pl031@9010000");
    rtc.addTexts("compatible", {"arm,pl031", "arm,primecell"});
    rtc.add64("reg", {layout::rtc, 0x1000});
    rtc.addCells("interrupts", {0, 2, 4});
    rtc.addCells("clocks", {2});
    rtc.addTexts("clock-names", {"apb_pclk"});

    auto& fwCfg = root.addChild("fw-cfg@9020000");
    fwCfg.addTexts("compatible", {"qemu,fw-cfg-mmio"});
    fwCfg.add64("reg", {layout::fwCfg, 0x18});
    fwCfg.addBytes("dma-coherent");

    auto& pcie = root.addChild("pcie@10000000");
    pcie.addTexts("compatible", {"pci-host-ecam-generic"});
    pcie.addTexts("device_type", {"pci"});
    pcie.addCells("#address-cells", {3});
    pcie.addCells("#size-cells", {2});
    pcie.addCells("#interrupt-cells", {1});
    pcie.addCells("linux,pci-domain", {0});
    pcie.addCells("bus-range", {0, 15});
    pcie.addBytes("dma-coherent");
    pcie.add64("reg", {layout::ecam, 0x01000000});
    std::vector<uint32_t> ranges{0x01000000, 0, 0, 0, uint32_t(layout::pciIO), 0, 0x10000,
                                 0x02000000, 0, uint32_t(layout::pciMMIO), 0, uint32_t(layout::pciMMIO), 0,
                                 uint32_t(layout::pciMMIOSize)};
    if (c.highMMIO) {
        uint32_t hi = uint32_t(c.highMMIO->base >> 32), lo = uint32_t(c.highMMIO->base);
        ranges.insert(ranges.end(), {0x03000000, hi, lo, hi, lo, uint32_t(c.highMMIO->size >> 32),
                                     uint32_t(c.highMMIO->size)});
    }
    pcie.addCells("ranges", ranges);
    std::vector<uint32_t> map;
    for (uint32_t d = 0; d < 4; ++d)
        for (uint32_t p = 1; p <= 4; ++p) map.insert(map.end(), {d << 11, 0, 0, p, 1, 0, 0, 0, 3 + (d + p - 1) % 4, 4});
    pcie.addCells("interrupt-map", map);
    pcie.addCells("interrupt-map-mask", {0x1800, 0, 0, 7});

    auto& flash = root.addChild("flash@0");
    flash.addTexts("compatible", {"cfi-flash"});
    flash.add64("reg", {0, layout::flashSize, layout::flash, layout::flashSize});
    flash.addCells("bank-width", {4});
    return tree;
}

ACPI machineACPI(const BootConfiguration& c) {
    ACPI acpi;
    for (uint64_t i = 0; i < c.cpuCount; ++i) acpi.cpuMPIDRs.push_back(cpuAffinity(i));
    acpi.gicDistributor = layout::gicDistributor;
    acpi.gicRedistributors = layout::gicRedistributors;
    acpi.gicRedistributorSize = redistributorRegion(c);
    acpi.gicMSIFrame = ACPI::MSIFrame{layout::gicMSIFrame, layout::msiFirstSPI, layout::msiCount};
    acpi.uart = layout::uart;
    acpi.uartInterrupt = layout::uartInterrupt;
    acpi.devices.push_back({"FWCF", "QEMU0002", {{layout::fwCfg, 0x18}}, {},
                            AML::cat({AML::name("_STA", AML::integer(0x0B)), AML::name("_CCA", AML::one)})});
    acpi.powerButtonInterrupt = layout::powerButtonInterrupt;
    if (c.battery) acpi.battery = ACPI::RegisterDevice{layout::battery, layout::batteryInterrupt};
    if (c.location) acpi.location = ACPI::RegisterDevice{layout::location, layout::locationInterrupt};
    if (c.tpm) acpi.tpm = layout::tpm + 0x40;
    acpi.pcie = ACPI::PCIe{layout::ecam, 16, layout::pciMMIO, layout::pciMMIOSize};
    acpi.pcieHigh = c.highMMIO;
    return acpi;
}

void addFirmwareFiles(FwCfg& fwCfg, const BootConfiguration& c, RamFramebuffer& framebuffer) {
    fwCfg.addFile("etc/ramfb", std::vector<uint8_t>(RamFramebuffer::recordSize, 0), [&framebuffer](const std::vector<uint8_t>& content) {
        framebuffer.setFromRecord(content);
        RamFramebuffer::Geometry geometry = framebuffer.geometry();
        char line[96];
        std::snprintf(line, sizeof line, "ramfb: %lldx%lld at 0x%llx", (long long)geometry.width, (long long)geometry.height,
                      (unsigned long long)geometry.address);
        writeTrace("korvane", line);
    });
    auto acpi = machineACPI(c).build();
    fwCfg.addFile("etc/acpi/rsdp", std::move(acpi.rsdp));
    fwCfg.addFile("etc/acpi/tables", std::move(acpi.tables));
    fwCfg.addFile("etc/table-loader", std::move(acpi.loader));
    auto smbios = buildSMBIOS(c.identity, c.cpuCount);
    fwCfg.addFile("etc/smbios/smbios-anchor", std::move(smbios.anchor));
    fwCfg.addFile("etc/smbios/smbios-tables", std::move(smbios.tables));
    fwCfg.addFile("etc/boot-menu-wait", {0, 0});
}

}  // namespace korvane
