#include "hypervisor/engine/DeviceBus.h"

#include "DecoderCases.h"
#include "FakeCPU.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/platform/PL011.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace korvane;

namespace {

struct Access {
    uint64_t offset;
    int width;
    uint64_t value;
    bool read;
    bool operator==(const Access&) const = default;
};

class Recorder final : public MMIODevice {
public:
    Recorder(uint64_t base, uint64_t readValue) : m_base(base), m_readValue(readValue) {}
    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 0x1000; }
    uint64_t read(uint64_t offset, int width) override {
        log.push_back({offset, width, 0, true});
        return m_readValue + (offset & 0xF0);
    }
    void write(uint64_t offset, int width, uint64_t value) override { log.push_back({offset, width, value, false}); }
    std::vector<Access> log;

private:
    uint64_t m_base, m_readValue;
};

constexpr uint64_t deviceBase = 0x9000000;

uint64_t syndrome(unsigned sas, bool sse, unsigned srt, bool sf, bool write) {
    return uint64_t(0x24) << 26 | 1u << 24 | sas << 22 | unsigned(sse) << 21 | srt << 16 | unsigned(sf) << 15 |
           unsigned(write) << 6;
}

DeviceBus::InstructionFetch fetching(uint32_t word) {
    return [word](uint64_t) { return std::optional<uint32_t>(word); };
}

}  // namespace

TEST(DeviceBus, SyndromeLoadsExtendAsTheRegisterSays) {
    const struct { const char* name; unsigned sas; bool sse; bool sf; uint64_t device; uint64_t reg; } cases[] = {
        {"ldr w (32-bit, zero-extended)", 2, false, false, 0xFFFFFFFF80000000, 0x80000000},
        {"ldrsh x", 1, true, true, 0x8000, 0xFFFFFFFFFFFF8000},
        {"ldrsh w", 1, true, false, 0x8000, 0x00000000FFFF8000},
        {"ldr x", 3, true, true, 0x8000000000000001, 0x8000000000000001},
        {"ldrh (whole register given unmasked)", 1, false, true, 0x12345678, 0x12345678},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder device(deviceBase, c.device);
        DeviceBus bus;
        bus.devices = {&device};
        FakeCPU cpu;
        bus.handleDataAbort(syndrome(c.sas, c.sse, 4, c.sf, false), deviceBase + 8, cpu, {});
        EXPECT_EQ(cpu.regs[4], c.reg);
        EXPECT_EQ(device.log, (std::vector<Access>{{8, 1 << c.sas, 0, true}}));
    }
}

TEST(DeviceBus, SyndromeStoresMaskToTheWidth) {
    Recorder device(deviceBase, 0);
    DeviceBus bus;
    bus.devices = {&device};
    FakeCPU cpu;
    cpu.regs[2] = 0x1122334455667788;
    bus.handleDataAbort(syndrome(3, false, 2, true, true), deviceBase, cpu, {});
    bus.handleDataAbort(syndrome(1, false, 2, true, true), deviceBase + 2, cpu, {});
    bus.handleDataAbort(syndrome(2, false, 31, false, true), deviceBase + 4, cpu, {});  // XZR
    bus.handleDataAbort(syndrome(2, false, 31, false, false), deviceBase + 4, cpu, {});  // read into XZR
    EXPECT_EQ(device.log, (std::vector<Access>{{0, 8, 0x1122334455667788, false},
                                                {2, 2, 0x7788, false},
                                                {4, 4, 0, false},
                                                {4, 4, 0, true}}));
}

TEST(DeviceBus, FirstWindowWinsAndBARsComeFirst) {
    Recorder first(deviceBase, 1), second(deviceBase, 2);
    DeviceBus bus;
    bus.devices = {&first, &second};
    FakeCPU cpu;
    EXPECT_EQ(bus.accessDevice(deviceBase + 4, 4, 0, true, cpu), 1u);
    EXPECT_TRUE(second.log.empty());
    bus.pciBARs = [](uint64_t address, int, uint64_t& value, bool isRead) {
        if (address != deviceBase + 4) return false;
        if (isRead) value = 0xBA5;
        return true;
    };
    EXPECT_EQ(bus.accessDevice(deviceBase + 4, 4, 0, true, cpu), 0xBA5u);
    EXPECT_EQ(bus.accessDevice(deviceBase + 8, 4, 0, true, cpu), 1u);
    EXPECT_EQ(first.log.size(), 2u);
}

TEST(DeviceBus, UnassignedAddressesReadZeroAndDropWrites) {
    Recorder device(deviceBase, 7);
    DeviceBus bus;
    bus.devices = {&device};
    FakeCPU cpu;
    cpu.regs[1] = 99;
    testing::internal::CaptureStderr();
    bus.handleDataAbort(syndrome(2, false, 1, false, false), 0x9F00000, cpu, {});
    bus.handleDataAbort(syndrome(2, false, 1, false, true), 0x9F00000, cpu, {});
    std::string traced = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.regs[1], 0u);
    EXPECT_TRUE(device.log.empty());
    EXPECT_NE(traced.find("[korvane] unassigned read 0x9f00000 (PC 0x40001000)"), std::string::npos) << traced;
    EXPECT_NE(traced.find("[korvane] unassigned write 0x9f00000 (PC 0x40001000)"), std::string::npos) << traced;
}

TEST(DeviceBus, SyndromeLessPairsAndWriteBack) {
    auto words = assembledCases();
    Recorder device(deviceBase, 0x100);
    DeviceBus bus;
    bus.devices = {&device};
    FakeCPU cpu;
    cpu.regs[3] = 0x1000;
    bus.handleMMIO(deviceBase + 0x10, cpu, fetching(words[ldpX1X2PreIndex16]));
    EXPECT_EQ(device.log, (std::vector<Access>{{0x10, 8, 0, true}, {0x18, 8, 0, true}}));
    EXPECT_EQ(cpu.regs[1], 0x110u);
    EXPECT_EQ(cpu.regs[2], 0x110u);
    EXPECT_EQ(cpu.regs[3], 0x1010u);

    // ldpsw sign-extends each word into 64 bits.
    Recorder negative(deviceBase, 0x80000000);
    bus.devices = {&negative};
    bus.handleMMIO(deviceBase, cpu, fetching(words[ldpswX6X7]));
    EXPECT_EQ(cpu.regs[6], 0xFFFFFFFF80000000u);
    EXPECT_EQ(negative.log, (std::vector<Access>{{0, 4, 0, true}, {4, 4, 0, true}}));
}

TEST(DeviceBus, SyndromeLessStackPointerWriteBackFollowsTheMode) {
    auto words = assembledCases();
    const struct { uint64_t mode; uint64_t sp0, sp1; } cases[] = {
        {0b0101, 0x1000, 0x2000 - 8},  // EL1h: SP_EL1
        {0b0100, 0x1000 - 8, 0x2000},  // EL1t: SP_EL0
        {0b0000, 0x1000 - 8, 0x2000},  // EL0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Recorder device(deviceBase, 0);
        DeviceBus bus;
        bus.devices = {&device};
        FakeCPU cpu;
        cpu.mode = c.mode;
        cpu.regs[4] = 0xAAAAAAAA00000004;
        cpu.regs[5] = 5;
        bus.handleMMIO(deviceBase, cpu, fetching(words[stpW4W5SPPost]));
        EXPECT_EQ(device.log, (std::vector<Access>{{0, 4, 4, false}, {4, 4, 5, false}}));
        EXPECT_EQ(cpu.sp0, c.sp0);
        EXPECT_EQ(cpu.sp1, c.sp1);
    }
}

TEST(DeviceBus, SyndromeLessSIMDIsSplitIntoEightBytePieces) {
    auto words = assembledCases();
    Recorder device(deviceBase, 0x0102030405060700);
    DeviceBus bus;
    bus.devices = {&device};
    FakeCPU cpu;
    for (int i = 0; i < 16; ++i) cpu.simd[2][i] = uint8_t(i + 1);
    bus.handleMMIO(deviceBase + 0x20, cpu, fetching(words[strQ2]));
    EXPECT_EQ(device.log, (std::vector<Access>{{0x20, 8, 0x0807060504030201, false},
                                                {0x28, 8, 0x100F0E0D0C0B0A09, false}}));
    device.log.clear();
    cpu.simd[3].fill(0xEE);
    bus.handleMMIO(deviceBase, cpu, fetching(words[ldrS3]));
    EXPECT_EQ(device.log, (std::vector<Access>{{0, 4, 0, true}}));
    std::array<uint8_t, 16> expected{0x00, 0x07, 0x06, 0x05};  // the low 4 bytes; the rest zero
    EXPECT_EQ(cpu.simd[3], expected);
}

TEST(DeviceBus, SyndromeLessFailuresAndIgnoredMaintenance) {
    auto words = assembledCases();
    Recorder device(deviceBase, 0);
    DeviceBus bus;
    bus.devices = {&device};
    FakeCPU cpu;
    EXPECT_NO_THROW(bus.handleMMIO(deviceBase, cpu, fetching(words[dcCvac])));
    for (DecoderCase unknown : {dcZva, ldxr, ldar, ld1, ldadd}) {
        try {
            bus.handleMMIO(deviceBase, cpu, fetching(words[unknown]));
            ADD_FAILURE() << "decoded case " << unknown;
        } catch (const EngineError& error) {
            char expected[128];
            std::snprintf(expected, sizeof expected,
                          "device access without syndrome at 0x9000000 (PC 0x40001000, instruction 0x%08x)",
                          words[unknown]);
            EXPECT_STREQ(error.what(), expected);
        }
    }
    try {
        bus.handleMMIO(deviceBase, cpu, [](uint64_t) { return std::optional<uint32_t>(); });
        ADD_FAILURE() << "no instruction, no access";
    } catch (const EngineError& error) {
        EXPECT_STREQ(error.what(), "device access without syndrome at 0x9000000, from unmapped PC 0x40001000");
    }
    EXPECT_TRUE(device.log.empty());
}

TEST(DeviceBus, DrivesARealUART) {
    PL011 uart(deviceBase);
    std::string printed;
    uart.onOutput = [&](uint8_t byte) { printed.push_back(char(byte)); };
    DeviceBus bus;
    bus.devices = {&uart};
    FakeCPU cpu;
    for (char c : std::string("hi")) {
        cpu.regs[0] = uint64_t(uint8_t(c)) | 0xFF00;
        bus.handleDataAbort(syndrome(0, false, 0, false, true), deviceBase, cpu, {});
    }
    bus.handleDataAbort(syndrome(2, false, 1, false, false), deviceBase + 0x18, cpu, {});
    EXPECT_EQ(printed, "hi");
    EXPECT_EQ(cpu.regs[1], 0x90u);
}

TEST(DeviceBus, ReplaysFuzzInputs) {
    const std::filesystem::path folder = "../fuzz/inputs/decoder";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzzExitDecoder(input);
    }
}
