#include "hypervisor/engine/DeviceBus.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/InstructionDecoder.h"
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/engine/VCPURegisters.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace korvane {

VCPURegisters::~VCPURegisters() = default;

namespace {

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

uint64_t signExtendFrom(uint64_t value, unsigned bits) {
    if (bits >= 64) return value;
    uint64_t sign = uint64_t(1) << (bits - 1);
    value &= (sign << 1) - 1;
    return (value ^ sign) - sign;
}

uint64_t mask(uint64_t value, unsigned bytes) { return bytes >= 8 ? value : value & ((uint64_t(1) << (8 * bytes)) - 1); }

}  // namespace

uint64_t DeviceBus::accessDevice(uint64_t address, int width, uint64_t value, bool isRead, VCPURegisters& cpu) {
    if (pciBARs) {
        uint64_t result = value;
        if (pciBARs(address, width, result, isRead)) return isRead ? result : 0;
    }
    for (MMIODevice* device : devices) {
        if (!device->contains(address)) continue;
        if (trace)
            writeTrace("korvane", format("mmio %s 0x%llx w%d", isRead ? "read" : "write", (unsigned long long)address, width));
        uint64_t offset = address - device->base();
        if (isRead) return device->read(offset, width);
        device->write(offset, width, value);
        return 0;
    }
    uint64_t pc = 0;
    try {
        pc = cpu.pc();
    } catch (const EngineError&) {
        pc = 0;  // the trace line shows 0 when the PC can't be read
    }
    writeTrace("korvane", format("unassigned %s 0x%llx (PC 0x%llx)", isRead ? "read" : "write",
                                 (unsigned long long)address, (unsigned long long)pc));
    return 0;
}

void DeviceBus::handleDataAbort(uint64_t syndrome, uint64_t address, VCPURegisters& cpu, const InstructionFetch& fetch) {
    SyndromeAccess access = SyndromeAccess::decode(syndrome);
    if (!access.valid) return handleMMIO(address, cpu, fetch);
    unsigned width = 1u << access.sizeLog2;
    if (access.write) {
        uint64_t value = access.reg == 31 ? 0 : cpu.x(access.reg);
        accessDevice(address, int(width), mask(value, width), false, cpu);
        return;
    }
    uint64_t value = accessDevice(address, int(width), 0, true, cpu);
    if (access.reg == 31) return;
    if (access.signExtend && access.sizeLog2 != 3) value = signExtendFrom(value, 8 * width);
    if (!access.sixtyFourBit) value = uint32_t(value);
    cpu.setX(access.reg, value);
}

void DeviceBus::handleMMIO(uint64_t address, VCPURegisters& cpu, const InstructionFetch& fetch) {
    uint64_t pc = cpu.pc();
    std::optional<uint32_t> word = fetch ? fetch(pc) : std::nullopt;
    if (!word)
        throw EngineError::guest(format("device access without syndrome at 0x%llx, from unmapped PC 0x%llx",
                                        (unsigned long long)address, (unsigned long long)pc));
    DecodedAccess access = decodeDeviceInstruction(*word);
    if (access.outcome == DecodedAccess::Outcome::ignore) return;
    if (access.outcome == DecodedAccess::Outcome::unknown)
        throw EngineError::guest(format("device access without syndrome at 0x%llx (PC 0x%llx, instruction 0x%08x)",
                                        (unsigned long long)address, (unsigned long long)pc, *word));

    for (unsigned t = 0; t < access.count; ++t) {
        unsigned reg = access.rt[t];
        uint64_t at = address + t * uint64_t(access.elementSize);
        if (!access.simd) {
            if (access.load) {
                uint64_t value = accessDevice(at, int(access.elementSize), 0, true, cpu);
                if (reg == 31) continue;
                if (access.signExtend && access.elementSize < 8) {
                    value = signExtendFrom(value, 8 * access.elementSize);
                    if (access.destination32) value = uint32_t(value);
                }
                cpu.setX(reg, value);
            } else {
                uint64_t value = reg == 31 ? 0 : cpu.x(reg);
                accessDevice(at, int(access.elementSize), mask(value, access.elementSize), false, cpu);
            }
            continue;
        }
        unsigned piece = access.elementSize < 8 ? access.elementSize : 8;
        if (access.load) {
            std::array<uint8_t, 16> buffer{};
            for (unsigned offset = 0; offset < access.elementSize && offset + piece <= 16; offset += piece) {
                uint64_t value = accessDevice(at + offset, int(piece), 0, true, cpu);
                for (unsigned b = 0; b < piece; ++b) buffer[offset + b] = uint8_t(value >> (8 * b));
            }
            cpu.setQ(reg, buffer);
        } else {
            std::array<uint8_t, 16> buffer = cpu.q(reg);
            for (unsigned offset = 0; offset < access.elementSize && offset + piece <= 16; offset += piece) {
                uint64_t value = 0;
                for (unsigned b = 0; b < piece; ++b) value |= uint64_t(buffer[offset + b]) << (8 * b);
                accessDevice(at + offset, int(piece), value, false, cpu);
            }
        }
    }

    if (access.writeBack) {
        if (access.rn == 31) {
            bool el1 = (cpu.cpsr() & 0xF) == 0b0101;
            cpu.setSP(el1, cpu.sp(el1) + uint64_t(access.immediate));
        } else {
            cpu.setX(access.rn, cpu.x(access.rn) + uint64_t(access.immediate));
        }
    }
}

namespace {

class RecordingDevice final : public MMIODevice {
public:
    RecordingDevice(uint64_t base, uint64_t size) : m_base(base), m_size(size) {}
    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return m_size; }
    uint64_t read(uint64_t offset, int width) override { return offset * 0x0101010101010101ull + uint64_t(width); }
    void write(uint64_t offset, int, uint64_t value) override { m_last = offset ^ value; }

private:
    uint64_t m_base, m_size, m_last = 0;
};

class PlainRegisters final : public VCPURegisters {
public:
    uint64_t x(unsigned n) override { return n < 31 ? regs[n] : 0; }
    void setX(unsigned n, uint64_t value) override {
        if (n < 31) regs[n] = value;
    }
    std::array<uint8_t, 16> q(unsigned n) override { return simd[n & 31]; }
    void setQ(unsigned n, const std::array<uint8_t, 16>& value) override { simd[n & 31] = value; }
    uint64_t pc() override { return 0x40001000; }
    uint64_t cpsr() override { return mode; }
    uint64_t sp(bool el1) override { return el1 ? sp1 : sp0; }
    void setSP(bool el1, uint64_t value) override { (el1 ? sp1 : sp0) = value; }

    uint64_t regs[31] = {};
    std::array<uint8_t, 16> simd[32] = {};
    uint64_t mode = 0b0101, sp0 = 0, sp1 = 0;
};

}  // namespace

void fuzzExitDecoder(std::span<const uint8_t> input) {
    if (input.size() < 13) return;
    uint32_t word;
    uint64_t address;
    std::memcpy(&word, input.data(), 4);
    std::memcpy(&address, input.data() + 4, 8);
    PlainRegisters cpu;
    cpu.mode = input[12];
    for (size_t i = 13; i + 8 <= input.size() && (i - 13) / 8 < 31; i += 8) std::memcpy(&cpu.regs[(i - 13) / 8], &input[i], 8);
    RecordingDevice low(0x9000000, 0x1000), everywhere(0, ~uint64_t(0));
    DeviceBus bus;
    bus.devices = {&low, &everywhere};
    try {
        bus.handleMMIO(address, cpu, [word](uint64_t) { return std::optional<uint32_t>(word); });
        // The same word as a data abort with a syndrome built from the input.
        uint64_t syndrome = uint64_t(0x24) << 26 | (uint64_t(input[12]) << 15 & 0x1FF8040) | 1u << 24;
        bus.handleDataAbort(syndrome, address, cpu, {});
    } catch (const EngineError&) {
        // Unknown instructions are reported to the caller, which stops the machine.
    }
}

}  // namespace korvane
