// The interrupt controller model on its own: priorities, masking, level and edge interrupts,
// routing, SGIs and the redistributor frames, as a guest's driver sees them.
#include "platform/hypervisor/GICModel.h"

#include "GuestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace hypervisor::test {
namespace {

constexpr uint16_t PMR = 0xC230, IAR1 = 0xC660, EOIR1 = 0xC661, IGRPEN1 = 0xC667, SGI1R = 0xC65D;

class GICModelTest : public ::testing::Test {
protected:
    GICModelTest() : gic(configuration(), [](uint32_t) {}) {
        gic.addCPU(0);
        gic.addCPU(1);
        gic.setAffinity(0, 0x80000000);
        gic.setAffinity(1, 0x80000001);
        gic.writeDistributor(0x0, 4, 2);  // group 1 on
        for (uint32_t cpu : {0u, 1u}) {
            gic.writeICC(cpu, PMR, 0xFF);
            gic.writeICC(cpu, IGRPEN1, 1);
        }
    }
    static GICConfiguration configuration() {
        GICConfiguration c;
        EXPECT_EQ(c.setDistributorBase(distributorBase), Status::success);
        EXPECT_EQ(c.setRedistributorBase(redistributorBase), Status::success);
        EXPECT_EQ(c.setMSIRegionBase(msiBase), Status::success);
        EXPECT_EQ(c.setMSIInterruptRange(80, 64), Status::success);
        return c;
    }
    // Group 1, enabled, priority, routed to a CPU's affinity.
    void configureSPI(uint32_t intid, uint8_t priority, uint64_t route = 0, bool edge = false) {
        const uint64_t bit = uint64_t(1) << (intid % 32), word = 4 * (intid / 32);
        gic.writeDistributor(0x080 + word, 4, gic.readDistributor(0x080 + word, 4) | bit);
        gic.writeDistributor(0x100 + word, 4, bit);
        gic.writeDistributor(0x400 + intid, 1, priority);
        gic.writeDistributor(0x6000 + 8 * intid, 8, route);
        if (edge) {
            uint64_t cfg = 0xC00 + 4 * (intid / 16);
            gic.writeDistributor(cfg, 4, gic.readDistributor(cfg, 4) | (uint64_t(2) << (2 * (intid % 16))));
        }
    }
    uint64_t acknowledge(uint32_t cpu) {
        uint64_t intid = 0;
        EXPECT_TRUE(gic.readICC(cpu, IAR1, intid));
        return intid;
    }
    GICModel gic;
};

TEST_F(GICModelTest, HigherPriorityFirstAndNoPreemptionByLowerPriority) {
    configureSPI(40, 0x80);
    configureSPI(41, 0x40);
    ASSERT_EQ(gic.setSPI(40, true), Status::success);
    ASSERT_EQ(gic.setSPI(41, true), Status::success);
    EXPECT_TRUE(gic.irqLine(0));
    EXPECT_EQ(acknowledge(0), 41u);
    EXPECT_FALSE(gic.irqLine(0)) << "40 has lower priority than the running 41";
    gic.writeICC(0, EOIR1, 41);
    ASSERT_EQ(gic.setSPI(41, false), Status::success);
    EXPECT_TRUE(gic.irqLine(0));
    EXPECT_EQ(acknowledge(0), 40u);
    EXPECT_EQ(acknowledge(0), GICModel::spurious) << "nothing else is pending";
}

TEST_F(GICModelTest, PriorityMaskMustBeStrictlyLower) {
    configureSPI(40, 0x40);
    ASSERT_EQ(gic.setSPI(40, true), Status::success);
    gic.writeICC(0, PMR, 0x40);
    EXPECT_FALSE(gic.irqLine(0));
    gic.writeICC(0, PMR, 0x48);
    EXPECT_TRUE(gic.irqLine(0));
}

TEST_F(GICModelTest, LevelInterruptStaysPendingUntilTheLineDrops) {
    configureSPI(40, 0x80);
    ASSERT_EQ(gic.setSPI(40, true), Status::success);
    EXPECT_EQ(acknowledge(0), 40u);
    gic.writeICC(0, EOIR1, 40);
    EXPECT_TRUE(gic.irqLine(0)) << "still asserted";
    ASSERT_EQ(gic.setSPI(40, false), Status::success);
    EXPECT_FALSE(gic.irqLine(0));
}

TEST_F(GICModelTest, MSIIsAnEdgeTakenOnce) {
    configureSPI(90, 0x80, 0, true);
    ASSERT_EQ(gic.sendMSI(msiBase + 0x40, 90), Status::success);
    EXPECT_EQ(acknowledge(0), 90u);
    gic.writeICC(0, EOIR1, 90);
    EXPECT_FALSE(gic.irqLine(0));
    EXPECT_EQ(acknowledge(0), GICModel::spurious);
}

TEST_F(GICModelTest, SPIsGoToTheCPUTheirRouteNames) {
    configureSPI(45, 0x80, 1);  // affinity 0.0.0.1
    ASSERT_EQ(gic.setSPI(45, true), Status::success);
    EXPECT_FALSE(gic.irqLine(0));
    EXPECT_TRUE(gic.irqLine(1));
    EXPECT_EQ(acknowledge(1), 45u);
}

TEST_F(GICModelTest, DisabledGroupSignalsNothing) {
    configureSPI(40, 0x80);
    ASSERT_EQ(gic.setSPI(40, true), Status::success);
    gic.writeDistributor(0x0, 4, 0);
    EXPECT_FALSE(gic.irqLine(0));
    gic.writeDistributor(0x0, 4, 2);
    gic.writeICC(0, IGRPEN1, 0);
    EXPECT_FALSE(gic.irqLine(0));
}

TEST_F(GICModelTest, SGIsReachTheirTargets) {
    for (uint32_t cpu : {0u, 1u}) {
        const uint64_t frame = GICModel::redistributorSize * cpu + 0x10000;
        gic.writeRedistributor(frame + 0x80, 4, 0xFFFF);   // SGIs in group 1
        gic.writeRedistributor(frame + 0x100, 4, 0xFFFF);  // enabled
    }
    const struct { const char* name; uint64_t value; bool cpu0, cpu1; } cases[] = {
        {"target list: CPU 1", (uint64_t(3) << 24) | 0b10, false, true},
        {"target list: both", (uint64_t(3) << 24) | 0b11, true, true},
        {"all but the sender", (uint64_t(3) << 24) | (uint64_t(1) << 40), false, true},
        {"affinity 1 matches nobody", (uint64_t(3) << 24) | (uint64_t(1) << 16) | 0b11, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gic.writeICC(0, SGI1R, c.value);
        EXPECT_EQ(gic.irqLine(0), c.cpu0);
        EXPECT_EQ(gic.irqLine(1), c.cpu1);
        for (uint32_t cpu : {0u, 1u}) {
            uint64_t intid = acknowledge(cpu);
            if (intid != GICModel::spurious) {
                EXPECT_EQ(intid, 3u);
                gic.writeICC(cpu, EOIR1, intid);
            }
        }
    }
}

TEST_F(GICModelTest, RedistributorsDescribeTheirCPUs) {
    uint64_t first = gic.readRedistributor(0x8, 8), second = gic.readRedistributor(GICModel::redistributorSize + 0x8, 8);
    EXPECT_EQ((first >> 8) & 0xFFFF, 0u);
    EXPECT_EQ((second >> 8) & 0xFFFF, 1u);
    EXPECT_EQ(first & 0x10, 0u) << "not the last frame";
    EXPECT_EQ(second & 0x10, 0x10u) << "Last";
    EXPECT_EQ(second >> 32, 1u) << "affinity";
    gic.writeRedistributor(0x14, 4, 0);
    EXPECT_EQ(gic.readRedistributor(0x14, 4), 0u) << "awake: ChildrenAsleep follows ProcessorSleep";
    EXPECT_EQ(gic.readDistributor(0xFFE8, 4) >> 4 & 0xF, 3u) << "GICv3";
}

TEST(GICModelFuzz, ReplaysFuzzInputs) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(HV_FUZZ_INPUTS) + "/gic")) {
        SCOPED_TRACE(entry.path().string());
        std::string bytes = readFile(entry.path().string());
        fuzzGICModel({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
}

}  // namespace
}  // namespace hypervisor::test
