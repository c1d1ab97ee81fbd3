#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/virtio/PCIHost.h"
#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvane {
namespace {

using brisel::PropertyList;

constexpr uint64_t ecamBase = 0x3F000000;

class TestFunction final : public PCIFunction {
public:
    TestFunction(uint16_t device = 0x0010, uint8_t pin = 1)
        : m_configuration(0x1B36, device, 0x010802, 2,
                          {{0, {0x8000, true, false}}, {2, {0x1000, false, true}}}, pin) {
        m_configuration.addMSICapability(0x40);
    }
    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int bar, uint64_t offset, int width) override {
        reads.push_back({bar, offset, width});
        return 0xAB;
    }
    void writeBAR(int, uint64_t, int, uint64_t) override {}
    struct Access {
        int bar;
        uint64_t offset;
        int width;
    };
    std::vector<Access> reads;

private:
    PCIConfiguration m_configuration;
};

// ECAM offset of a register of device d, function 0, bus 0.
uint64_t ecam(uint32_t device, uint32_t reg, uint32_t bus = 0) { return (uint64_t(bus) << 20) | (device << 15) | reg; }

struct Fixture {
    PCIHost host{ecamBase, 16};
    std::shared_ptr<TestFunction> nvme = std::make_shared<TestFunction>();
    std::vector<std::pair<uint32_t, bool>> spis;
    Fixture() {
        host.registerFunction(8, nvme);
        host.setSPI = [this](uint32_t spi, bool level) { spis.push_back({spi, level}); };
    }
};

TEST(PCIHost, AbsentFunctionsAndBusesReadAllOnes) {
    Fixture f;
    EXPECT_EQ(f.host.size(), 16u << 20);
    const struct { const char* name; uint64_t offset; int width; uint64_t expected; } cases[] = {
        {"device 0x1F, 4 bytes", ecam(0x1F, 0), 4, 0xFFFFFFFF},
        {"device 0x1F, 1 byte", ecam(0x1F, 0), 1, 0xFF},
        {"device 0x1F, 2 bytes", ecam(0x1F, 0), 2, 0xFFFF},
        {"device 0x1F, 8 bytes", ecam(0x1F, 0), 8, 0xFFFFFFFF},
        {"bus 1, device 1", ecam(1, 0, 1), 4, 0xFFFFFFFF},
        {"host bridge ids", ecam(0, 0), 4, 0x00081B36},
        {"host bridge class", ecam(0, 8), 4, 0x06000000},
        {"nvme ids", ecam(1, 0), 4, 0x00101B36},
        {"nvme class and revision", ecam(1, 8), 4, 0x01080202},
        {"nvme subsystem", ecam(1, 0x2C), 4, 0x00101B36},
        {"nvme pin", ecam(1, 0x3D), 1, 1},
        {"past the space end", ecam(1, 0xFFE), 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.host.read(c.offset, c.width), c.expected);
    }
    f.host.write(ecam(0x1F, 4), 2, 0xFFFF);  // nobody there: ignored, no crash
    f.host.write(ecam(1, 4, 1), 2, 0xFFFF);
    EXPECT_EQ(f.host.read(ecam(1, 4), 2), 0u);
}

TEST(PCIHost, WritesChangeOnlyMaskedBits) {
    Fixture f;
    const struct { const char* name; uint32_t reg; int width; uint64_t write; uint64_t expected; } cases[] = {
        {"command keeps io, memory, master, intx disable", 0x04, 2, 0xFFFF, 0x0407},
        {"status is read-only", 0x06, 2, 0xFFFF, 0x0010},
        {"vendor is read-only", 0x00, 2, 0x1234, 0x1B36},
        {"interrupt line", 0x3C, 1, 0x5A, 0x5A},
        {"interrupt pin is read-only", 0x3D, 1, 3, 1},
        {"capability id and next are read-only", 0x40, 2, 0xFFFF, 0x0005},
        {"msi control: only enable", 0x42, 2, 0xFFFF, 0x0081},
        {"msi address low: dword aligned", 0x44, 4, 0xFFFFFFFF, 0xFFFFFFFC},
        {"msi padding", 0x4E, 2, 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.host.write(ecam(1, c.reg), c.width, c.write);
        EXPECT_EQ(f.host.read(ecam(1, c.reg), c.width), c.expected);
    }
    EXPECT_EQ(f.host.read(ecam(1, 0x34), 1), 0x40u);  // capability chain: one entry, then 0
    EXPECT_EQ(f.host.read(ecam(1, 0x41), 1), 0u);
}

TEST(PCIHost, CapabilityChainKeepsOrder) {
    PCIConfiguration c(0x1AF4, 0x1041, 0x020000, 1, {}, 1);
    const uint8_t body[4] = {1, 2, 3, 4};
    c.addCapability(0x09, 0x50, body, {});
    c.addCapability(0x11, 0x60, body, {});
    c.addMSICapability(0x70);
    std::vector<uint8_t> ids;
    for (uint8_t at = uint8_t(c.read(0x34, 1)); at; at = uint8_t(c.read(at + 1, 1))) ids.push_back(uint8_t(c.read(at, 1)));
    EXPECT_EQ(ids, (std::vector<uint8_t>{0x09, 0x11, 0x05}));
    EXPECT_EQ(c.read(0x06, 2), 0x10u);
}

TEST(PCIHost, BARSizingAndProgramming) {
    Fixture f;
    // 64-bit 32 KiB BAR 0 (registers 0x10 and 0x14) and 32-bit prefetchable 4 KiB BAR 2.
    f.host.write(ecam(1, 0x10), 4, 0xFFFFFFFF);
    f.host.write(ecam(1, 0x14), 4, 0xFFFFFFFF);
    EXPECT_EQ(f.host.read(ecam(1, 0x10), 4), 0xFFFF8004u);
    EXPECT_EQ(f.host.read(ecam(1, 0x14), 4), 0xFFFFFFFFu);
    f.host.write(ecam(1, 0x18), 4, 0xFFFFFFFF);
    EXPECT_EQ(f.host.read(ecam(1, 0x18), 4), 0xFFFFF008u);
    EXPECT_EQ(f.host.read(ecam(1, 0x1C), 4), 0u);  // no BAR 3: not writable

    f.host.write(ecam(1, 0x10), 4, 0x10008000);
    f.host.write(ecam(1, 0x14), 4, 0x1);
    f.host.write(ecam(1, 0x18), 4, 0x10020000);
    EXPECT_EQ(f.nvme->configuration().barAddress(0), 0x110008000u);
    EXPECT_EQ(f.nvme->configuration().barAddress(2), 0x10020000u);

    EXPECT_FALSE(f.host.findBAR(0x110008010)) << "memory space is off";
    f.host.write(ecam(1, 4), 2, 0x0002);
    const struct { uint64_t address; bool found; int bar; uint64_t offset; } cases[] = {
        {0x110008000, true, 0, 0},       {0x110008000 + 0x7FFF, true, 0, 0x7FFF}, {0x110010000, false, 0, 0},
        {0x110007FFF, false, 0, 0},      {0x10020010, true, 2, 0x10},             {0x10021000, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto match = f.host.findBAR(c.address);
        ASSERT_EQ(match.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(match->function, f.nvme.get());
        EXPECT_EQ(match->bar, c.bar);
        EXPECT_EQ(match->offset, c.offset);
        EXPECT_EQ(match->function->readBAR(match->bar, match->offset, 4), 0xABu);
    }
    f.host.write(ecam(1, 0x18), 4, 0);  // an address of 0 claims nothing
    EXPECT_FALSE(f.host.findBAR(0x0));
    EXPECT_FALSE(f.host.findBAR(0x10));
}

TEST(PCIHost, LegacyInterruptLevelsShareLines) {
    Fixture f;
    auto console = std::make_shared<TestFunction>(0x1043);
    auto gpu = std::make_shared<TestFunction>(0x1050);
    f.host.registerFunction(40, console);  // device 5: INTA → SPI 4, as NVMe (device 1)
    f.host.registerFunction(24, gpu);      // device 3 → SPI 6
    f.host.setInterruptLevel(1, true);
    f.host.setInterruptLevel(5, true);
    f.host.setInterruptLevel(1, false);
    f.host.setInterruptLevel(5, false);
    f.host.setInterruptLevel(3, true);
    f.host.setInterruptLevel(9, true);  // no function: nothing
    f.host.setInterruptLevel(0, true);  // host bridge has no pin: nothing
    using P = std::pair<uint32_t, bool>;
    EXPECT_EQ(f.spis, (std::vector<P>{{4, true}, {4, true}, {4, true}, {4, false}, {6, true}}));

    // Interrupt disable: the device is not counted.
    f.spis.clear();
    f.host.write(ecam(5, 4), 2, 0x0400);
    f.host.setInterruptLevel(5, true);
    EXPECT_EQ(f.spis, (std::vector<P>{{4, false}}));
    EXPECT_EQ(f.host.interruptLevels()[6], (std::set<uint32_t>{3}));
}

TEST(PCIHost, MSITargetFollowsEnable) {
    Fixture f;
    PCIConfiguration& c = f.nvme->configuration();
    f.host.write(ecam(1, 0x44), 4, 0x08020040);
    f.host.write(ecam(1, 0x48), 4, 0x0);
    f.host.write(ecam(1, 0x4C), 2, 0x0050);
    EXPECT_FALSE(c.msiTarget()) << "not enabled yet";
    f.host.write(ecam(1, 0x42), 2, 0x0001);
    auto target = c.msiTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->address, 0x08020040u);
    EXPECT_EQ(target->data, 0x50u);
    PCIConfiguration none(1, 2, 3, 0, {}, 0);
    EXPECT_FALSE(none.msiTarget());
}

TEST(PCIHost, RestoreTakesOnlyWritableBits) {
    Fixture f;
    f.host.write(ecam(1, 0x10), 4, 0x20000000);
    f.host.write(ecam(1, 0x04), 2, 0x0006);
    f.host.write(ecam(1, 0x3C), 1, 0x21);
    f.host.setInterruptLevel(1, true);
    auto saved = f.host.saveState();

    Fixture g;
    // A different identity in the new build stays; only guest-writable bits return.
    auto other = std::make_shared<TestFunction>(0x0077);
    g.host.registerFunction(8, other);
    g.host.restoreState(saved);
    EXPECT_EQ(g.host.read(ecam(1, 0x10), 4), 0x20000004u);
    EXPECT_EQ(g.host.read(ecam(1, 0x04), 2), 0x0006u);
    EXPECT_EQ(g.host.read(ecam(1, 0x3C), 1), 0x21u);
    EXPECT_EQ(g.host.read(ecam(1, 0x00), 4), 0x00771B36u);
    EXPECT_EQ(g.host.read(ecam(1, 0x40), 1), 0x05u);
    EXPECT_EQ(g.host.interruptLevels()[4], (std::set<uint32_t>{1}));
    EXPECT_TRUE(g.spis.empty()) << "restore never drives the interrupt controller";

    const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_THROW(g.host.restoreState(garbage), EngineError);
    PropertyList::Dictionary wrong;
    wrong["configurations"] = PropertyList(5);
    wrong["interruptLevels"] = PropertyList(PropertyList::Dictionary{});
    EXPECT_THROW(g.host.restoreState(PropertyList(wrong).encode()), EngineError);
    EXPECT_EQ(g.host.read(ecam(1, 0x10), 4), 0x20000004u);
}

}  // namespace
}  // namespace korvane
