#pragma once
// The saved-machine record of "machine.plist": sizes, the guest counter, every vCPU's registers,
// the interrupt controller's opaque state, each device's own state record, and the RAM
// framebuffer's configuration. Written as a binary property list; reading checks every field's
// type and range, so that a damaged file fails the restore with a sentence instead of putting
// wrong values into the machine.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

struct CPUState {
    static constexpr size_t registerCount = 35;  // X0..X30, PC, FPCR, FPSR, CPSR
    static constexpr size_t simdCount = 32;
    std::vector<uint64_t> registers;                  // at most registerCount, in that order
    std::vector<std::vector<uint8_t>> simd;           // Q0.., each at most 16 bytes
    std::map<uint16_t, uint64_t> system;              // system-register encoding -> value
    std::map<uint16_t, uint64_t> interface;           // ICC register encoding -> value
    std::map<uint32_t, uint64_t> trapped;             // emulated trapped registers
    bool vtimerMasked = false;
    uint64_t mpidr = 0;
    bool operator==(const CPUState&) const = default;
};

struct MachineSnapshot {
    int64_t version = 1;
    uint64_t ramSize = 0;
    int64_t cpuCount = 0;
    uint64_t counter = 0;
    std::vector<std::optional<CPUState>> cpus;  // absent: the CPU was off
    std::vector<uint8_t> gic;
    std::map<std::string, std::vector<uint8_t>> devices;
    std::optional<std::vector<uint8_t>> framebuffer;  // "etc/ramfb", at least 28 bytes
    bool operator==(const MachineSnapshot&) const = default;

    static constexpr int64_t maximumCPUs = 4096;

    std::vector<uint8_t> encode() const;
    // Throws SnapshotError (incompatible) naming what is wrong, or the property-list reader's error.
    static MachineSnapshot decode(std::span<const uint8_t> bytes);
    // Atomically (temporary file, rename), mode 0600.
    // The largest "machine.plist" a restore reads.
    static constexpr size_t largestFile = size_t(256) << 20;
    // Refuses (EngineError guest, nothing written) a record larger than `limit`: it could never be
    // read back.
    void write(const std::filesystem::path& path, size_t limit = largestFile) const;
    static MachineSnapshot read(const std::filesystem::path& path);
};

// Decodes hostile bytes; whatever decodes must encode and decode to the same record.
void fuzzMachineSnapshot(std::span<const uint8_t> input);

}  // namespace korvane
