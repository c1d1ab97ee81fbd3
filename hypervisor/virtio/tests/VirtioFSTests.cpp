#include "hypervisor/virtio/FUSEServer.h"
#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"
#include "hypervisor/virtio/VirtioFS.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace korvane {
namespace {

using brisel::PropertyList;

using testing::FakeGuest;
using testing::ramBase;
using testing::VirtioDriver;

struct Device {
    FakeGuest guest;
    std::unique_ptr<VirtioFS> fs;
    std::vector<Virtqueue> queues;
    explicit Device(const std::string& tag = "Brisel") {
        fs = std::make_unique<VirtioFS>(guest.memory(), tag, std::vector<FolderShare>{});
        VirtioDriver driver(*fs, guest);
        queues = driver.start(16);
    }
    // One request chain on queue 1; waits for the used element and returns its length.
    uint32_t roundTrip(std::vector<uint8_t> request, uint16_t head = 0) {
        const Virtqueue& q = queues[1];
        uint64_t in = ramBase + 0x200000, out = ramBase + 0x300000;
        guest.write(in, request);
        guest.setDescriptor(q, head, {in, uint32_t(request.size()), DescriptorNext, uint16_t(head + 1)});
        guest.setDescriptor(q, uint16_t(head + 1), {out, 4096, DescriptorWrite, 0});
        uint16_t expected = uint16_t(guest.usedIndex(q) + 1);
        guest.offer(q, head);
        fs->writeBAR(4, 0x3000 + 4, 2, 1);
        fs->onWork([](FUSEServer&) {});
        EXPECT_EQ(guest.usedIndex(q), expected);
        return guest.used(q, uint16_t(expected - 1)).length;
    }
};

std::vector<uint8_t> getattrRoot() {
    std::vector<uint8_t> r(40, 0);
    r[0] = 40;
    r[4] = 3;   // GETATTR
    r[16] = 1;  // node 1
    return r;
}

TEST(VirtioFS, ConfigurationHoldsTheTag) {
    Device d;
    EXPECT_EQ(d.fs->configuration().read(0, 4), 0x105A1AF4u);
    EXPECT_EQ(d.fs->queueCount(), 2u);
    EXPECT_EQ(d.fs->queueRecord(1).maximumSize, 1024);
    EXPECT_EQ(d.fs->readBAR(4, 0x2000, 8), 0x00006C6573697242ull) << "Brisel";
    EXPECT_EQ(d.fs->readBAR(4, 0x2000 + 6, 8), 0u);
    EXPECT_EQ(d.fs->readBAR(4, 0x2000 + 36, 4), 1u);
    EXPECT_EQ(d.fs->readBAR(4, 0x2000 + 40, 4), 0u);
    EXPECT_EQ(d.fs->readBAR(4, 0x2000 + 34, 4), 0x00010000u);

    Device longTag(std::string(40, 't') + "é");
    EXPECT_EQ(longTag.fs->tag().size(), 36u);
    EXPECT_EQ(longTag.fs->readBAR(4, 0x2000 + 32, 4), 0x74747474u);
}

TEST(VirtioFS, ServesChainsAndCompletesShortOnes) {
    Device d;
    EXPECT_EQ(d.roundTrip(getattrRoot()), 16u + 104u);
    EXPECT_EQ(d.roundTrip(std::vector<uint8_t>(39, 0), 2), 0u) << "too short for a header: completed empty";
    std::vector<uint8_t> forget = getattrRoot();
    forget[4] = 2;
    EXPECT_EQ(d.roundTrip(forget, 4), 0u) << "no reply, still completed";
}

TEST(VirtioFS, QuiesceStopsTakingChains) {
    Device d;
    d.fs->quiesce(dispatch::now() + std::chrono::seconds(5), nullptr);
    const Virtqueue& q = d.queues[1];
    auto request = getattrRoot();
    d.guest.write(ramBase + 0x200000, request);
    d.guest.setDescriptor(q, 0, {ramBase + 0x200000, 40, 0, 0});
    d.guest.offer(q, 0);
    d.fs->writeBAR(4, 0x3004, 2, 1);
    d.fs->onWork([](FUSEServer&) {});
    EXPECT_EQ(d.guest.usedIndex(q), 0);
    EXPECT_EQ(d.fs->queueRecord(1).lastAvailable, 0);
}

TEST(VirtioFS, QuiesceGivesUpAtTheDeadlineAndKeepsRAMAlive) {
    Device d;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    d.fs->setShares({});  // queued like every request
    std::thread blocker([&] {
        d.fs->onWork([&](FUSEServer&) {
            started = true;
            released.wait();
        });
    });
    while (!started) std::this_thread::yield();
    auto ram = std::make_shared<int>(42);
    std::weak_ptr<int> watch = ram;
    ::testing::internal::CaptureStderr();
    d.fs->quiesce(dispatch::now() + std::chrono::milliseconds(50), ram);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[virtio-fs] a shared folder didn't answer; the VM stops without it"), std::string::npos);
    ram.reset();
    EXPECT_FALSE(watch.expired()) << "guest RAM stays until the stuck request ends";
    release.set_value();
    blocker.join();
    d.fs->onWork([](FUSEServer&) {});
    EXPECT_TRUE(watch.expired());
}

TEST(VirtioFS, SavedCountersContinueAfterRestore) {
    Device d;
    d.roundTrip(getattrRoot());
    d.fs->onWork([](FUSEServer& server) {
        server.setNextNode(40);
        server.setNextHandle(9);
    });
    auto saved = d.fs->saveState();
    const struct { const char* name; std::optional<int64_t> node, handle; uint64_t expectNode, expectHandle; } cases[] = {
        {"as saved", 40, 9, 40, 9},
        {"zeros", 0, 0, 2, 1},
        {"without counters", std::nullopt, std::nullopt, 2, 1},
        {"only one counter", 50, std::nullopt, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyList state = PropertyList::decode(saved);
        state.dictionary().erase("nextNode");
        state.dictionary().erase("nextHandle");
        if (c.node) state["nextNode"] = PropertyList(*c.node);
        if (c.handle) state["nextHandle"] = PropertyList(*c.handle);
        Device e;
        e.fs->restoreState(state.encode());
        e.fs->onWork([&](FUSEServer& server) {
            EXPECT_EQ(server.nextNode(), c.expectNode);
            EXPECT_EQ(server.nextHandle(), c.expectHandle);
        });
        EXPECT_EQ(e.fs->queueRecord(1).lastAvailable, 1);
    }
    Device f;
    PropertyList broken = PropertyList::decode(saved);
    broken.dictionary().erase("transport");
    EXPECT_THROW(f.fs->restoreState(broken.encode()), EngineError);
    EXPECT_EQ(f.fs->queueRecord(1).lastAvailable, 0);
}

}  // namespace
}  // namespace korvane
