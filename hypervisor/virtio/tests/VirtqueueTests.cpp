#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using testing::FakeGuest;
using testing::ramBase;
using testing::VirtioDriver;

class TestDevice final : public VirtioPCIDevice {
public:
    explicit TestDevice(GuestMemory memory) : VirtioPCIDevice(1, 0x020000, 0, {16, 256}, memory) {}
};

TEST(VirtioChain, RejectsHostileTables) {
    const uint64_t a = ramBase + 0x100000;
    FakeGuest sizing;
    const uint64_t ramEnd = sizing.ramEnd();
    const struct { const char* name; std::vector<Descriptor> table; bool ok; } cases[] = {
        {"in, out", {{a, 8, DescriptorNext, 1}, {a + 64, 4, DescriptorWrite, 0}}, true},
        {"interleaved in, out, in, out", {{a, 8, DescriptorNext, 1}, {a + 64, 4, DescriptorWrite | DescriptorNext, 2},
                                          {a + 128, 1, DescriptorNext, 3}, {a + 192, 1, DescriptorWrite, 0}}, true},
        {"zero-length buffer", {{a, 0, DescriptorNext, 1}, {a + 64, 4, DescriptorWrite, 0}}, true},
        {"last byte of RAM", {{ramEnd - 1, 1, 0, 0}}, true},
        {"loop", {{a, 8, DescriptorNext, 1}, {a + 64, 8, DescriptorNext, 0}}, false},
        {"self loop", {{a, 8, DescriptorNext, 0}}, false},
        {"next out of table", {{a, 8, DescriptorNext, 999}}, false},
        {"next just past the table", {{a, 8, DescriptorNext, 16}}, false},
        {"past RAM", {{ramEnd - 4, 8, 0, 0}}, false},
        {"below RAM", {{ramBase - 8, 8, 0, 0}}, false},
        {"wrapping address", {{~uint64_t(0) - 3, 8, 0, 0}}, false},
        {"overlapping read and write", {{a, 64, DescriptorNext, 1}, {a + 32, 64, DescriptorWrite, 0}}, false},
        {"same buffer twice", {{a, 16, DescriptorNext, 1}, {a, 16, DescriptorNext, 2}, {a + 64, 1, DescriptorWrite, 0}}, false},
        {"indirect table", {{a, 48, DescriptorIndirect, 0}}, false},
        {"indirect table after a buffer", {{a, 8, DescriptorNext, 1}, {a + 64, 48, DescriptorIndirect, 0}}, false},
        {"two large buffers", {{ramBase, 0x200000, DescriptorNext, 1}, {ramBase + 0x200000, 0x200000, 0, 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuest guest;
        TestDevice device(guest.memory());
        Virtqueue queue = guest.makeQueue(16);
        for (size_t i = 0; i < c.table.size(); ++i) guest.setDescriptor(queue, uint16_t(i), c.table[i]);
        EXPECT_EQ(device.readChain(queue, 0).has_value(), c.ok);
    }
}

// No device offers indirect tables; a saved transport that claims the feature was negotiated
// doesn't make them walkable.
TEST(VirtioChain, IndirectTablesStayRefusedWhateverASaveSays) {
    FakeGuest guest;
    TestDevice device(guest.memory());
    auto state = device.transportState();
    state.driverFeatures |= uint64_t(1) << 28;
    device.restoreTransportState(state);
    Virtqueue queue = guest.makeQueue(16);
    const uint64_t table = ramBase + 0x100000;
    guest.setDescriptor(queue, 0, {table, 32, DescriptorIndirect, 0});
    EXPECT_FALSE(device.readChain(queue, 0));
}

TEST(VirtioChain, RefusesChainsOverTheByteCap) {
    // Guest RAM large enough to describe more than the cap without overlap.
    FakeGuest guest(size_t(VirtioPCIDevice::maximumChainBytes) + (2 << 20));
    TestDevice device(guest.memory());
    Virtqueue queue = guest.makeQueue(16);
    uint64_t half = VirtioPCIDevice::maximumChainBytes / 2;
    guest.setDescriptor(queue, 0, {ramBase + 0x100000, uint32_t(half), DescriptorNext, 1});
    guest.setDescriptor(queue, 1, {ramBase + 0x100000 + half, uint32_t(half), DescriptorNext, 2});
    guest.setDescriptor(queue, 2, {ramBase + 0x100000 + 2 * half, 1, 0, 0});
    EXPECT_FALSE(device.readChain(queue, 0));
    guest.setDescriptor(queue, 1, {ramBase + 0x100000 + half, uint32_t(half), 0, 0});
    EXPECT_TRUE(device.readChain(queue, 0));
}

TEST(VirtioChain, GatherAndScatterSplitValues) {
    FakeGuest guest;
    const uint64_t a = ramBase + 0x100000;
    // A value split over four 1-byte readable buffers with gaps, then writable 4 + 100.
    VirtioChain chain{0, {{a, 1}, {a + 16, 1}, {a + 32, 1}, {a + 48, 1}}, {{a + 100, 4}, {a + 200, 100}}};
    const uint8_t value[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    for (int i = 0; i < 4; ++i) guest.write(a + 16 * uint64_t(i), std::span(&value[i], 1));
    EXPECT_EQ(chain.gather(guest.memory()), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    std::vector<uint8_t> ten(10, 0x5A);
    EXPECT_EQ(chain.scatter(ten, guest.memory()), 10u);
    EXPECT_EQ(guest.read(a + 100, 4), std::vector<uint8_t>(4, 0x5A));
    EXPECT_EQ(guest.read(a + 200, 7), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0}));
    // A writable buffer outside RAM ends the copy.
    VirtioChain outside{0, {{guest.ramEnd(), 4}}, {{a, 2}, {guest.ramEnd() - 1, 8}, {a + 8, 8}}};
    EXPECT_EQ(outside.scatter(ten, guest.memory()), 2u);
    EXPECT_TRUE(outside.gather(guest.memory()).empty());
}

struct Queued {
    FakeGuest guest;
    TestDevice device{guest.memory()};
    VirtioDriver driver{device, guest};
    std::vector<Virtqueue> queues = driver.start(16);
    int raised = 0;
    Queued() {
        device.setInterrupt = [this](bool level) { raised += level; };
    }
    std::optional<VirtioChain> take(int q) {
        std::lock_guard guard(device.lock);
        return device.queue(q);
    }
};

TEST(Virtqueue, TakesEachOfferOnceAndWraps) {
    Queued t;
    const Virtqueue& q = t.queues[0];
    EXPECT_FALSE(t.take(0));
    t.guest.setDescriptor(q, 3, {ramBase + 0x100000, 4, 0, 0});
    // Start both indexes just before the 16-bit wrap, as after a long run.
    Virtqueue record = t.device.queueRecord(0);
    record.lastAvailable = 65534;
    auto state = t.device.transportState();
    state.queues[0] = record;
    t.device.restoreTransportState(state);
    t.guest.setAvailableIndex(q, 65534);
    t.guest.setUsedIndex(q, 65534);
    for (int i = 0; i < 4; ++i) {
        t.guest.offer(q, 3);
        auto chain = t.take(0);
        ASSERT_TRUE(chain) << i;
        EXPECT_EQ(chain->head, 3);
        EXPECT_FALSE(t.take(0));
        t.device.complete(0, chain->head, 4);
    }
    EXPECT_EQ(t.guest.usedIndex(q), 2);
    EXPECT_EQ(t.guest.used(q, 1).head, 3);
    EXPECT_EQ(t.raised, 4);
}

TEST(Virtqueue, RefusesRingsTheGuestBroke) {
    Queued t;
    const Virtqueue& q = t.queues[0];
    // A bad descriptor consumes its entry and is never returned.
    t.guest.setDescriptor(q, 0, {t.guest.ramEnd(), 4, 0, 0});
    t.guest.offer(q, 0);
    EXPECT_FALSE(t.take(0));
    EXPECT_EQ(t.device.queueRecord(0).lastAvailable, 1);
    EXPECT_EQ(t.guest.usedIndex(q), 0);
    // An available index more than a table ahead: nothing taken.
    t.guest.setAvailableIndex(q, 1 + 17);
    EXPECT_FALSE(t.take(0));
    EXPECT_EQ(t.device.queueRecord(0).lastAvailable, 1);
    // A head past the table.
    t.guest.setAvailableIndex(q, 1);
    t.guest.offer(q, 400);
    EXPECT_FALSE(t.take(0));
    // A disabled queue yields nothing and complete writes nothing.
    t.driver.write(0x16, 2, 0);
    t.driver.write(0x1C, 2, 0);
    t.guest.setDescriptor(q, 1, {ramBase + 0x100000, 4, 0, 0});
    t.guest.offer(q, 1);
    EXPECT_FALSE(t.take(0));
    t.device.complete(0, 1, 4);
    EXPECT_EQ(t.guest.usedIndex(q), 0);
    EXPECT_EQ(t.raised, 0);
    // Rings moved outside RAM.
    t.driver.write(0x28, 8, t.guest.ramEnd() - 2);
    t.driver.write(0x1C, 2, 1);
    EXPECT_FALSE(t.take(0));
}

TEST(Virtqueue, SignalsManyWithOneInterrupt) {
    Queued t;
    const Virtqueue& q = t.queues[1];
    UsedElement elements[3] = {{1, 10}, {2, 20}, {3, 30}};
    {
        std::lock_guard guard(t.device.lock);
        t.device.signalQueue(1, elements);
    }
    EXPECT_EQ(t.guest.usedIndex(q), 3);
    EXPECT_EQ(t.guest.used(q, 2).length, 30u);
    EXPECT_EQ(t.raised, 1);
    {
        std::lock_guard guard(t.device.lock);
        t.device.signalQueue(1, {});
    }
    EXPECT_EQ(t.guest.usedIndex(q), 3);
    EXPECT_EQ(t.raised, 2) << "an empty list still interrupts";
}

}  // namespace
}  // namespace korvane
