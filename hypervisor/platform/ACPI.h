#pragma once
// The ACPI tables of a hardware-reduced Arm64 machine, built as the three files the firmware
// loads through the firmware configuration device: the RSDP, every other table back to back, and
// the table-loader script that links and checksums them in guest memory.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct ACPI {
    using Bytes = std::vector<uint8_t>;

    struct Range {
        uint64_t base = 0;
        uint64_t size = 0;
    };
    // A device of the DSDT that the machine supplies.
    struct Device {
        std::string name;  // at most 4 bytes
        std::string hid;
        std::vector<Range> memory;  // each below 2^32
        std::vector<uint32_t> interrupts;
        Bytes extra;  // AML terms placed at the end of the device
    };
    struct MSIFrame {
        uint64_t base = 0;
        uint32_t firstSPI = 0;
        uint32_t count = 0;
    };
    struct RegisterDevice {
        uint64_t registers = 0;
        uint32_t interrupt = 0;
    };
    struct PCIe {
        uint64_t ecam = 0;
        int64_t busCount = 0;
        uint64_t mmio = 0;
        uint64_t mmioSize = 0;
    };

    std::vector<uint64_t> cpuMPIDRs;
    uint64_t gicDistributor = 0;
    uint64_t gicRedistributors = 0;
    uint64_t gicRedistributorSize = 0;
    std::optional<MSIFrame> gicMSIFrame;
    uint64_t uart = 0;
    uint32_t uartInterrupt = 0;
    std::vector<Device> devices;
    std::optional<uint32_t> powerButtonInterrupt;
    std::optional<RegisterDevice> battery;
    std::optional<RegisterDevice> location;
    std::optional<uint64_t> tpm;  // the TPM's CRB control area
    std::optional<PCIe> pcie;
    std::optional<Range> pcieHigh;

    struct Files {
        Bytes rsdp, tables, loader;
    };
    Files build() const;

    // The pieces, exposed for the boot step and for tests.
    static Bytes tableHeader(const char* signature, uint8_t revision, uint64_t length);
    static Bytes genericAddress(uint64_t address);
    Bytes makeFADT() const;
    Bytes makeMADT() const;
    Bytes makePPTT() const;
    Bytes makeGTDT() const;
    Bytes makeSPCR() const;
    Bytes makeDBG2() const;
    Bytes makeMCFG() const;  // empty without pcie
    Bytes makeTPM2() const;
    Bytes makeDSDT() const;  // with the process's --direct-gsi choice
    Bytes makeDSDT(bool directGSI) const;

    // Builders of DSDT devices.
    static Bytes genericDevice(const Device& device);
    static Bytes tpmDSM();
    static Bytes batteryDevices(uint64_t registers);
    static Bytes locationDevice(uint64_t registers);
    Bytes pciRootDevices(bool directGSI) const;

    static uint32_t readUInt32(const Bytes& bytes, size_t offset);
};

// Whether the process was started with the argument "--direct-gsi".
bool processHasDirectGSI();

}  // namespace korvane
