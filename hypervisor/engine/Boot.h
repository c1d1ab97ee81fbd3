#pragma once
// What the firmware finds before any vCPU runs: the device tree at the start of RAM and the
// firmware configuration files (RAM framebuffer, ACPI, SMBIOS, boot-menu wait).
#include "hypervisor/platform/ACPI.h"
#include "hypervisor/platform/DeviceTree.h"
#include "hypervisor/platform/HardwareIdentity.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace korvane {

class RamFramebuffer;

class FwCfg;

// The machine's fixed memory map.
namespace layout {
inline constexpr uint64_t firmware = 0x0, firmwareSize = 0x4000000;
inline constexpr uint64_t flash = 0x4000000, flashSize = 0x4000000;
inline constexpr uint64_t gicDistributor = 0x8000000, gicMSIFrame = 0x8020000, gicRedistributors = 0x80A0000;
inline constexpr uint64_t uart = 0x9000000, rtc = 0x9010000, fwCfg = 0x9020000, tpm = 0x9030000;
inline constexpr uint64_t battery = 0x9040000, location = 0x9050000;
inline constexpr uint64_t pciMMIO = 0x10000000, pciMMIOSize = 0x2EFF0000, pciIO = 0x3EFF0000, ecam = 0x3F000000;
inline constexpr uint64_t ram = 0x40000000;
inline constexpr uint32_t uartInterrupt = 33, powerButtonInterrupt = 39, batteryInterrupt = 40,
                          locationInterrupt = 41, msiFirstSPI = 80, msiCount = 64;
}  // namespace layout

// MPIDR affinity of CPU i: affinity 1 = i / 8, affinity 0 = i mod 8.
constexpr uint64_t cpuAffinity(uint64_t i) { return (i / 8) << 8 | (i % 8); }

struct BootConfiguration {
    uint64_t cpuCount = 1;
    uint64_t ramSize = 0;
    uint64_t distributorSize = 0x10000;    // as the hypervisor reports it
    uint64_t redistributorSize = 0x20000;  // one CPU's, as the hypervisor reports it
    std::optional<ACPI::Range> highMMIO;
    bool battery = false, location = false, tpm = false;
    std::optional<HardwareIdentity> identity;
};

DeviceTree machineDeviceTree(const BootConfiguration& configuration);
ACPI machineACPI(const BootConfiguration& configuration);
// Adds "etc/ramfb" (whose guest writes reach framebuffer), the ACPI files, the SMBIOS files and
// "etc/boot-menu-wait", in that order.
void addFirmwareFiles(FwCfg& fwCfg, const BootConfiguration& configuration, RamFramebuffer& framebuffer);

}  // namespace korvane
