// The split ring against a device played by the test: chains, the free list, index wrap-around,
// interrupt suppression, and used entries the device gets wrong.
#include "guest/windows/display/DisplayFuzzing.h"
#include "guest/windows/display/Virtqueue.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

using windowsmodel::WindowsKernel;

namespace {

int g_notifications = 0;
void countNotify(Virtqueue*) { ++g_notifications; }

class SplitRing : public testing::Test {
protected:
    static constexpr ULONG kSize = 4;

    void SetUp() override {
        WindowsKernel::takeFaults();
        g_notifications = 0;
        q = vq_create_split(0, kSize, 64, nullptr, ring.data(), &countNotify, control.data(), false);
        ASSERT_NE(q, nullptr);
    }
    void TearDown() override { EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{}); }

    // The device's view.
    uint16_t availIndex() const { return load16(q->avail + 2); }
    uint16_t availEntry(uint16_t i) const { return load16(q->avail + 4 + 2 * (i % kSize)); }
    void complete(uint32_t id, uint32_t length) {
        uint16_t index = load16(q->used + 2);
        VringUsedElem element{id, length};
        std::memcpy(q->used + 4 + 8 * (index % kSize), &element, sizeof element);
        index = uint16_t(index + 1);
        std::memcpy(q->used + 2, &index, 2);
    }
    static uint16_t load16(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(size_t(vring_split_size(kSize, 64)), 0);
    std::vector<uint8_t> control = std::vector<uint8_t>(vring_split_control_size(kSize), 0);
    Virtqueue* q = nullptr;
    VirtioSgElement request[2] = {{0x10000, 24}, {0x20000, 24}};
    int tokens[8] = {};
};

TEST_F(SplitRing, AReadableAndAWritableElementTakeTwoChainedDescriptors) {
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    EXPECT_EQ(availIndex(), 1);
    uint16_t head = availEntry(0);
    EXPECT_EQ(q->desc[head].addr, 0x10000u);
    EXPECT_EQ(q->desc[head].flags, VRING_DESC_F_NEXT);
    const VringDesc& second = q->desc[q->desc[head].next];
    EXPECT_EQ(second.addr, 0x20000u);
    EXPECT_EQ(second.flags, VRING_DESC_F_WRITE);
    EXPECT_EQ(q->num_free, kSize - 2);
    q->ops.kick(q);
    EXPECT_EQ(g_notifications, 1);
}

TEST_F(SplitRing, AChainLongerThanTheFreeDescriptorsIsRefusedWithoutChange) {
    VirtioSgElement five[5] = {};
    EXPECT_EQ(q->ops.add(q, five, 4, 1, &tokens[0], nullptr, 0), VQ_ENOSPC);
    EXPECT_EQ(q->num_free, kSize);
    EXPECT_EQ(availIndex(), 0);
    EXPECT_EQ(q->ops.get_used(q, nullptr), nullptr);
}

TEST_F(SplitRing, IndicesWrapPast65535AndEveryChainReturnsToTheFreeList) {
    for (int round = 0; round < 70000; ++round) {
        ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[round % 2], nullptr, 0), 0);
        complete(availEntry(uint16_t(availIndex() - 1)), 24);
        ULONG length = 0;
        ASSERT_EQ(q->ops.get_used(q, &length), &tokens[round % 2]) << round;
        ASSERT_EQ(length, 24u);
    }
    EXPECT_EQ(availIndex(), uint16_t(70000));
    EXPECT_EQ(q->num_free, kSize);
}

TEST_F(SplitRing, UsedEntriesNamingNoChainAreRefusedAndSkipped) {
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    uint16_t head = availEntry(0);
    uint16_t notHead = q->desc[head].next;  // the chain's second descriptor
    complete(kSize, 8);                      // outside the ring
    complete(0xFFFFFFFF, 8);
    complete(notHead, 8);                    // inside, but no chain starts there
    EXPECT_EQ(q->ops.get_used(q, nullptr), nullptr);
    EXPECT_EQ(q->num_free, kSize - 2);
    // The real completion still arrives, once.
    complete(head, 24);
    EXPECT_EQ(q->ops.get_used(q, nullptr), &tokens[0]);
    complete(head, 24);  // a second completion of the same chain
    EXPECT_EQ(q->ops.get_used(q, nullptr), nullptr);
    EXPECT_EQ(q->num_free, kSize);
}

TEST_F(SplitRing, InterruptSuppressionIsWrittenToTheAvailableFlags) {
    EXPECT_TRUE(q->ops.interrupts_enabled(q));
    q->ops.disable_interrupts(q);
    EXPECT_FALSE(q->ops.interrupts_enabled(q));
    EXPECT_EQ(load16(q->avail), VRING_AVAIL_F_NO_INTERRUPT);
    EXPECT_TRUE(q->ops.enable_interrupts(q));  // nothing pending
    EXPECT_EQ(load16(q->avail), 0);
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    complete(availEntry(0), 24);
    EXPECT_TRUE(q->ops.has_used(q));
    EXPECT_FALSE(q->ops.enable_interrupts(q));  // a used buffer waits
    EXPECT_EQ(q->ops.get_used(q, nullptr), &tokens[0]);
}

TEST_F(SplitRing, TheDeviceCanAskForNoNotifications) {
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    EXPECT_TRUE(q->ops.kick_needed(q));
    q->used[0] = VRING_USED_F_NO_NOTIFY;
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[1], nullptr, 0), 0);
    EXPECT_FALSE(q->ops.kick_needed(q));
}

TEST_F(SplitRing, UnusedChainsDetachAndAResetRingStartsOver) {
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    ASSERT_EQ(q->ops.add(q, request, 1, 0, &tokens[1], nullptr, 0), 0);
    EXPECT_NE(q->ops.detach_unused(q), nullptr);
    EXPECT_NE(q->ops.detach_unused(q), nullptr);
    EXPECT_EQ(q->ops.detach_unused(q), nullptr);
    EXPECT_EQ(q->num_free, kSize);
    q->ops.reset_ring(q);
    EXPECT_EQ(availIndex(), 0);
    EXPECT_EQ(q->num_free, kSize);
    EXPECT_EQ(q->size, kSize);
}

TEST_F(SplitRing, SizesThatAreNoPowerOfTwoAreRefused) {
    std::vector<uint8_t> block(vring_split_control_size(96));
    EXPECT_EQ(vq_create_split(0, 96, 64, nullptr, ring.data(), &countNotify, block.data(), false), nullptr);
    EXPECT_EQ(vq_create_split(0, 0, 64, nullptr, ring.data(), &countNotify, block.data(), false), nullptr);
    // Sizes of the split ring: descriptor table and available ring, the used ring on a 64-byte line.
    EXPECT_EQ(vring_split_size(256, 64), ((18u * 256 + 6 + 63) & ~63u) + 8 * 256 + 6);
}

TEST(ResponseFuzzing, SavedInputsReplay) {
    WindowsKernel::takeFaults();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DISPLAY_FUZZ_INPUTS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        display::fuzzResponses(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    display::fuzzResponses(nullptr, 0);
    EXPECT_GT(replayed, 0);
    WindowsKernel::checkPoolEmpty();
    EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
}

TEST(UsedRingFuzzing, SavedInputsReplay) {
    WindowsKernel::takeFaults();
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DISPLAY_FUZZ_INPUTS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        display::fuzzUsedRing(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
    EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
}

}  // namespace

namespace {

// The packed ring against a device played by the test, which keeps its own index and wrap counter.
class PackedRing : public testing::Test {
protected:
    static constexpr ULONG kSize = 4;
    void SetUp() override {
        WindowsKernel::takeFaults();
        q = vq_create_packed(0, kSize, nullptr, ring.data(), &countNotify, control.data(), false);
    }
    void TearDown() override { EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{}); }
    VringDesc* descriptors() { return reinterpret_cast<VringDesc*>(ring.data()); }
    // The device takes the chain at its index and returns it as used.
    bool deviceCompletes(ULONG length) {
        VringDesc& head = descriptors()[deviceIndex];
        bool avail = head.flags & VRING_PACKED_DESC_F_AVAIL, used = head.flags & VRING_PACKED_DESC_F_USED;
        if (avail == used || avail != deviceWrap) return false;  // nothing available for this wrap
        USHORT count = 1;
        while (descriptors()[(deviceIndex + count - 1) % kSize].flags & VRING_DESC_F_NEXT) ++count;
        head.len = length;
        head.flags = deviceWrap ? USHORT(VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED) : 0;
        deviceIndex += count;
        if (deviceIndex >= kSize) {
            deviceIndex -= kSize;
            deviceWrap = !deviceWrap;
        }
        return true;
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(size_t(vring_packed_size(kSize)), 0);
    std::vector<uint8_t> control = std::vector<uint8_t>(vring_packed_control_size(kSize), 0);
    Virtqueue* q = nullptr;
    USHORT deviceIndex = 0;
    bool deviceWrap = true;
    VirtioSgElement request[2] = {{0x10000, 24}, {0x20000, 24}};
    int tokens[2] = {};
};

TEST_F(PackedRing, WrapCountersToggleEveryRingAndOnlyTheCurrentWrapCountsAsUsed) {
    auto* packed = reinterpret_cast<VirtqueuePacked*>(q);
    for (int round = 0; round < 10; ++round) {
        ULONG elements = 1 + round % 2;  // chains of one and two descriptors
        ASSERT_EQ(q->ops.add(q, request, elements - 1, 1, &tokens[round % 2], nullptr, 0), 0) << round;
        EXPECT_FALSE(q->ops.has_used(q));
        ASSERT_TRUE(deviceCompletes(24)) << round;
        ULONG length = 0;
        ASSERT_EQ(q->ops.get_used(q, &length), &tokens[round % 2]) << round;
        EXPECT_EQ(length, 24u);
        EXPECT_EQ(packed->num_free, kSize);
        EXPECT_EQ(q->ops.get_used(q, nullptr), nullptr);
    }
    // 15 descriptors went round a ring of 4: three wraps on both sides.
    EXPECT_EQ(packed->next_avail, 15 % kSize);
    EXPECT_EQ(packed->avail_wrap, 0);
    EXPECT_EQ(packed->used_wrap, 0);
}

TEST_F(PackedRing, AChainLongerThanTheFreeIdsIsRefused) {
    VirtioSgElement five[5] = {};
    EXPECT_EQ(q->ops.add(q, five, 4, 1, &tokens[0], nullptr, 0), VQ_ENOSPC);
    ASSERT_EQ(q->ops.add(q, request, 1, 1, &tokens[0], nullptr, 0), 0);
    EXPECT_EQ(q->ops.detach_unused(q), &tokens[0]);
    EXPECT_EQ(q->ops.detach_unused(q), nullptr);
    q->ops.disable_interrupts(q);
    EXPECT_FALSE(q->ops.interrupts_enabled(q));
    EXPECT_TRUE(q->ops.enable_interrupts(q));
}

}  // namespace
