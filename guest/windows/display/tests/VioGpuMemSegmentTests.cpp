// Memory segments: system memory by the page, a mapped frame-buffer BAR, and claims on them.
#include "guest/windows/display/VioGpuMemSegment.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

using windowsmodel::WindowsKernel;

namespace {

class MemSegment : public testing::Test {
protected:
    void SetUp() override { WindowsKernel::takeFaults(); }
    void TearDown() override {
        WindowsKernel::checkPoolEmpty();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
    }
};

TEST_F(MemSegment, SystemMemoryIsRoundedToPagesAndListedPageByPage) {
    VioGpuMemSegment segment;
    ASSERT_TRUE(segment.Init(5000, 0));
    EXPECT_TRUE(segment.IsSystemMemory());
    EXPECT_EQ(segment.Size(), 8192u);
    ASSERT_EQ(segment.Pages()->NumberOfElements, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        EXPECT_EQ(segment.Pages()->Elements[i].Length, 4096u);
        EXPECT_EQ(uint64_t(segment.Pages()->Elements[i].Address.QuadPart),
                  uint64_t(uintptr_t(segment.Address())) + 4096 * i);
    }
    EXPECT_EQ(static_cast<uint8_t*>(segment.Address())[8191], 0);  // zeroed, not the pool's pattern
    segment.Close();
    segment.Close();
    EXPECT_EQ(segment.Size(), 0u);
    EXPECT_EQ(WindowsKernel::poolBlocksInUse(), 0u);
}

TEST_F(MemSegment, AFrameBufferBarIsMappedAndListedByItsPhysicalPages) {
    WindowsKernel::addDeviceMemory(0x90000000, 0x1000000);
    {
        VioGpuMemSegment segment;
        ASSERT_TRUE(segment.Init(0x1000000, 0x90000000));
        EXPECT_TRUE(segment.IsMapped());
        EXPECT_FALSE(segment.IsSystemMemory());
        ASSERT_EQ(segment.Pages()->NumberOfElements, 4096u);
        EXPECT_EQ(uint64_t(segment.Pages()->Elements[1].Address.QuadPart), 0x90001000u);
    }  // the destructor unmaps it
    WindowsKernel::removeDeviceMemory(0x90000000);
}

TEST_F(MemSegment, AMappingThatFailsBothWaysLeavesNothingBehind) {
    WindowsKernel::addDeviceMemory(0x90000000, 0x10000);
    WindowsKernel::failNextMappings(2);
    VioGpuMemSegment segment;
    EXPECT_FALSE(segment.Init(0x10000, 0x90000000));
    EXPECT_EQ(segment.Address(), nullptr);
    // A write-combined mapping that fails falls back to an uncached one.
    WindowsKernel::failNextMappings(1);
    EXPECT_TRUE(segment.Init(0x10000, 0x90000000));
    segment.Close();
    WindowsKernel::removeDeviceMemory(0x90000000);
}

TEST_F(MemSegment, AClaimIsRoundedToPagesAndMustFitItsSegment) {
    VioGpuMemSegment segment;
    ASSERT_TRUE(segment.Init(4096, 0));
    VioGpuObj object;
    EXPECT_FALSE(object.Init(4097, &segment));
    EXPECT_TRUE(object.Init(4096, &segment));
    EXPECT_EQ(object.Size(), 4096u);
    EXPECT_EQ(object.Segment(), &segment);
    segment.Close();
    ASSERT_TRUE(segment.Init(8192, 0));
    EXPECT_TRUE(object.Init(4097, &segment));
    EXPECT_EQ(object.Size(), 8192u);
}

}  // namespace
