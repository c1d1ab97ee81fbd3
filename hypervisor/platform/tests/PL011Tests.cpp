#include "hypervisor/platform/PL011.h"
#include "hypervisor/platform/PL031.h"

#include "hypervisor/device/EngineError.h"

#include <gtest/gtest.h>
#include <vector>

using namespace korvane;

namespace {
struct Uart {
    PL011 device{0x9000000};
    std::vector<bool> levels;
    std::vector<uint8_t> output;
    Uart() {
        device.onInterrupt = [this](bool level) { levels.push_back(level); };
        device.onOutput = [this](uint8_t byte) { output.push_back(byte); };
    }
};
}  // namespace

TEST(PL011, FreshRegisters) {
    Uart uart;
    EXPECT_EQ(uart.device.read(0x18, 4), 0x90u);
    EXPECT_EQ(uart.device.read(0x30, 4), 0x300u);
    EXPECT_EQ(uart.device.read(0x3C, 4), 0u) << "nothing raised before the first byte";
    EXPECT_EQ(uart.device.read(0x40, 4), 0u);
    const uint8_t ids[] = {0x11, 0x10, 0x14, 0x00, 0x0D, 0xF0, 0x05, 0xB1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(uart.device.read(0xFE0 + 4 * i, 4), ids[i]);
    EXPECT_EQ(uart.device.read(0xFE1, 1), 0x11u);  // inside the first register
    EXPECT_EQ(uart.device.read(0x800, 4), 0u);
}

TEST(PL011, ReceiveRaisesAndReadsDropTheLine) {
    Uart uart;
    uart.device.write(0x38, 4, 0x10);
    const uint8_t bytes[] = {0x61, 0x62};
    uart.device.receive(bytes);
    ASSERT_FALSE(uart.levels.empty());
    EXPECT_TRUE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x18, 4), 0x80u);
    EXPECT_EQ(uart.device.read(0x00, 4), 0x61u);
    EXPECT_TRUE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x00, 4), 0x62u);
    EXPECT_FALSE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x18, 4), 0x90u);
    size_t before = uart.levels.size();
    EXPECT_EQ(uart.device.read(0x00, 4), 0u);  // empty: 0, and the low level is reported again
    EXPECT_EQ(uart.levels.size(), before + 1);
    EXPECT_FALSE(uart.levels.back());
}

TEST(PL011, ClearingTheReceiveBitWhileInputRemainsKeepsItSet) {
    Uart uart;
    uart.device.write(0x38, 4, 0x10);
    const uint8_t bytes[] = {0x41};
    uart.device.receive(bytes);
    uart.device.write(0x44, 4, 0x10);
    EXPECT_EQ(uart.device.read(0x3C, 4) & 0x10, 0x10u);
    EXPECT_TRUE(uart.levels.back());
}

// The masked status is what drives the line: the transmit interrupt latches with each byte
// written and holds the line, while enabled, until the guest clears it.
TEST(PL011, TransmitLatchesUntilClearedAndDrivesTheLine) {
    Uart uart;
    uart.device.write(0x38, 4, 0xFFFF);
    EXPECT_EQ(uart.device.read(0x38, 4), 0x7FFu) << "the mask is eleven bits";
    EXPECT_FALSE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x40, 4), 0u);
    uart.device.write(0x00, 1, 0x1234);
    EXPECT_EQ(uart.output, std::vector<uint8_t>{0x34});
    EXPECT_TRUE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x3C, 4), 0x20u);
    EXPECT_EQ(uart.device.read(0x40, 4), 0x20u);
    uart.device.write(0x38, 4, 0x10);  // transmit masked: still raised, off the line
    EXPECT_FALSE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x3C, 4), 0x20u);
    EXPECT_EQ(uart.device.read(0x40, 4), 0u);
    uart.device.write(0x38, 4, 0x30);
    EXPECT_TRUE(uart.levels.back());
    uart.device.write(0x44, 4, 0x20);
    EXPECT_FALSE(uart.levels.back());
    EXPECT_EQ(uart.device.read(0x3C, 4), 0u);
    EXPECT_EQ(uart.device.read(0x40, 4), 0u);
}

TEST(PL011, StateSurvivesSaveAndRestore) {
    Uart uart;
    uart.device.write(0x24, 4, 13);
    uart.device.write(0x28, 4, 1);
    uart.device.write(0x2C, 4, 0x70);
    uart.device.write(0x38, 4, 0x10);
    const uint8_t bytes[] = {1, 2, 3};
    uart.device.receive(bytes);
    auto saved = uart.device.saveState();

    Uart other;
    other.device.restoreState(saved);
    EXPECT_TRUE(other.levels.empty());  // restoring calls nothing
    EXPECT_EQ(other.device.read(0x24, 4), 13u);
    EXPECT_EQ(other.device.read(0x28, 4), 1u);
    EXPECT_EQ(other.device.read(0x2C, 4), 0x70u);
    EXPECT_EQ(other.device.read(0x40, 4), 0x10u);
    for (uint8_t expected : bytes) EXPECT_EQ(other.device.read(0, 1), expected);
}

TEST(PL011, RestoreRejectsBrokenRecords) {
    PL011 device(0x9000000);
    const uint8_t garbage[] = {1, 2, 3, 4};
    EXPECT_THROW(device.restoreState(garbage), EngineError);
    PL031 clock(0x9010000);
    auto wrongKind = clock.saveState();  // a record without the UART's keys
    EXPECT_THROW(device.restoreState(wrongKind), EngineError);
}

TEST(PL031, LoadRegisterSetsAnOffsetThatFollowsHostTime) {
    int64_t host = 1'800'000'000;
    PL031 clock(0x9010000, [&] { return host; });
    EXPECT_EQ(clock.read(0x00, 4), uint64_t(host));
    EXPECT_EQ(clock.read(0x0C, 4), 1u);
    EXPECT_EQ(clock.read(0x04, 4), 0u);
    EXPECT_EQ(clock.read(0xFE0, 4), 0x31u);
    clock.write(0x08, 4, uint64_t(host + 3600));
    host += 10;
    EXPECT_EQ(clock.read(0x00, 4), uint64_t(host + 3600));

    auto saved = clock.saveState();
    int64_t later = host + 86400;
    PL031 restored(0x9010000, [&] { return later; });
    restored.restoreState(saved);
    EXPECT_EQ(restored.read(0x00, 4), uint64_t(later + 3600));
    restored.write(0x00, 4, 5);  // the data register is read-only
    EXPECT_EQ(restored.read(0x00, 4), uint64_t(later + 3600));
}

TEST(PL031, HugeLoadValuesStayInTheThirtyTwoBitRegister) {
    int64_t host = 1'800'000'000;
    PL031 clock(0x9010000, [&] { return host; });
    clock.write(0x08, 8, ~uint64_t(0));
    EXPECT_EQ(clock.read(0x00, 4), 0xFFFFFFFFu);
}
