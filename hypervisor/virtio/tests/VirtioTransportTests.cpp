#include "hypervisor/virtio/PCIHost.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "foundation/PropertyList.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

#include <gtest/gtest.h>

#include <memory>

namespace korvane {
namespace {

using brisel::PropertyList;

using testing::FakeGuest;
using testing::ramBase;
using testing::VirtioDriver;

// A device that echoes every readable byte back into the chain's writable buffers.
class EchoDevice final : public VirtioPCIDevice {
public:
    explicit EchoDevice(GuestMemory memory)
        : VirtioPCIDevice(26, 0x018000, 0x5, {128, 1024}, memory) {}
    void handleQueue(int index) override {
        for (;;) {
            std::optional<VirtioChain> chain;
            {
                std::lock_guard guard(lock);
                chain = queue(index);
            }
            if (!chain) return;
            auto bytes = chain->gather(memory);
            complete(index, chain->head, chain->scatter(bytes, memory));
        }
    }
    void resetDevice() override { ++resets; }
    uint64_t readDeviceConfig(uint64_t offset, int) override { return 0xC0DE0000 + offset; }
    int resets = 0;
};

struct Transport {
    FakeGuest guest;
    std::shared_ptr<EchoDevice> device = std::make_shared<EchoDevice>(guest.memory());
    VirtioDriver driver{*device, guest};
    std::vector<bool> levels;
    std::vector<std::pair<uint64_t, uint32_t>> messages;
    Transport() {
        device->setInterrupt = [this](bool level) { levels.push_back(level); };
        device->sendMSI = [this](uint64_t a, uint32_t d) { messages.push_back({a, d}); };
    }
    // Offers one chain of an 8-byte request and a 16-byte answer buffer on queue q.
    void offerEcho(const Virtqueue& q, uint16_t head, uint64_t data) {
        uint64_t in = ramBase + 0x200000 + 0x100 * head, out = in + 0x80;
        guest.write(in, std::span(reinterpret_cast<const uint8_t*>(&data), 8));
        guest.setDescriptor(q, head, {in, 8, DescriptorNext, uint16_t(head + 1)});
        guest.setDescriptor(q, uint16_t(head + 1), {out, 16, DescriptorWrite, 0});
        guest.offer(q, head);
    }
};

TEST(VirtioTransport, IdentityAndCapabilitiesThroughECAM) {
    Transport t;
    PCIHost host(0x3F000000, 16);
    host.registerFunction(48, t.device);
    auto cfg = [&](uint32_t reg, int width) { return host.read((6u << 15) | reg, width); };
    EXPECT_EQ(cfg(0, 4), 0x105A1AF4u);
    EXPECT_EQ(cfg(0x08, 4), 0x01800001u);
    EXPECT_EQ(cfg(0x2C, 4), 0x001A1AF4u);
    EXPECT_EQ(cfg(0x3D, 1), 1u);
    // Capability chain: common, notify, isr, device, MSI-X, PCI Express.
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    for (uint32_t at = uint32_t(cfg(0x34, 1)); at; at = uint32_t(cfg(at + 1, 1))) chain.push_back({at, uint32_t(cfg(at, 1))});
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(chain, (std::vector<P>{{0x40, 9}, {0x54, 9}, {0x6C, 9}, {0x80, 9}, {0x94, 0x11}, {0xA0, 0x10}}));
    EXPECT_EQ(cfg(0x54 + 3, 1), 2u);           // notification cfg_type
    EXPECT_EQ(cfg(0x54 + 12, 4), 8u);          // 4 × 2 queues
    EXPECT_EQ(cfg(0x54 + 16, 4), 4u);          // notify_off_multiplier
    EXPECT_EQ(cfg(0x94 + 2, 2), 2u);           // MSI-X table size − 1
    EXPECT_EQ(cfg(0x94 + 4, 4), 0x00004004u);  // table at 0x4000 of BAR 4
    // BAR 4 sizing and programming, then an access through findBAR.
    host.write((6u << 15) | 0x20, 4, 0xFFFFFFFF);
    host.write((6u << 15) | 0x24, 4, 0xFFFFFFFF);
    EXPECT_EQ(cfg(0x20, 4), 0xFFFF8004u);
    host.write((6u << 15) | 0x20, 4, 0x10000000);
    host.write((6u << 15) | 0x24, 4, 0);
    host.write((6u << 15) | 0x04, 2, 0x6);
    host.write((6u << 15) | (0x94 + 2), 2, 0xFFFF);
    EXPECT_EQ(cfg(0x94 + 2, 2), 0xC002u) << "only enable and function mask are writable";
    auto match = host.findBAR(0x10000000 + 0x12);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bar, 4);
    EXPECT_EQ(match->function->readBAR(match->bar, match->offset, 2), 2u) << "num_queues";
}

TEST(VirtioTransport, FeatureNegotiation) {
    Transport t;
    auto& d = t.driver;
    d.write(0x00, 4, 1);
    EXPECT_EQ(d.read(0x04, 4), 1u) << "VERSION_1 is bit 32";
    d.write(0x00, 4, 2);
    EXPECT_EQ(d.read(0x04, 4), 0u);
    EXPECT_EQ(d.offeredFeatures(), 0x100000005u);
    d.write(0x08, 4, 0);
    d.write(0x0C, 4, 0xFFFFFFFF);
    EXPECT_EQ(t.device->driverFeatures(), 0x5u) << "only offered bits";
    d.write(0x08, 4, 1);
    d.write(0x0C, 4, 0xFFFFFFFF);
    EXPECT_EQ(t.device->driverFeatures(), 0x100000005u);
    EXPECT_EQ(d.read(0x0C, 4), 1u);
    d.write(0x08, 4, 7);
    d.write(0x0C, 4, 0);
    EXPECT_EQ(t.device->driverFeatures(), 0x100000005u) << "select past 1 ignored";
    EXPECT_EQ(d.read(0x2000 + 8, 4), 0xC0DE0008u) << "device configuration goes to the hook";
}

TEST(VirtioTransport, QueueRegistersAndReset) {
    Transport t;
    auto& d = t.driver;
    d.write(0x16, 2, 1);
    const struct { uint64_t write; uint64_t size; } sizes[] = {{0, 1}, {1, 1}, {5000, 1024}, {100, 100}};
    for (const auto& c : sizes) {
        d.write(0x18, 2, c.write);
        EXPECT_EQ(d.read(0x18, 2), c.size) << c.write;
    }
    d.write(0x1A, 2, 1);
    d.write(0x20, 4, 0x1000);
    d.write(0x24, 4, 0x2);
    EXPECT_EQ(d.read(0x20, 8), 0x200001000u);
    EXPECT_EQ(d.read(0x20, 4), 0x1000u);
    EXPECT_EQ(d.read(0x24, 4), 0x2u);
    d.write(0x24, 8, 0x300004000);
    EXPECT_EQ(d.read(0x20, 8), 0x300004000u) << "8-byte write at the high half stores all";
    d.write(0x1C, 2, 1);
    EXPECT_EQ(d.read(0x1E, 2), 1u) << "notify offset is the queue index";
    d.write(0x16, 2, 9);  // past the last queue: absent
    EXPECT_EQ(d.read(0x18, 2), 0u);
    EXPECT_EQ(d.read(0x1A, 2), 0xFFFFu);
    EXPECT_EQ(d.read(0x16, 2), 9u);
    d.write(0x18, 2, 4);  // ignored
    d.write(0x16, 2, 1);
    d.write(0x14, 1, 0xF);
    d.write(0x14, 1, 0);
    EXPECT_EQ(t.device->resets, 1);
    Virtqueue q = t.device->queueRecord(1);
    EXPECT_EQ(q, Virtqueue::fresh(1024));
    EXPECT_EQ(d.read(0x16, 2), 1u) << "reset keeps queue_select";
    EXPECT_EQ(d.read(0x10, 2), 0xFFFFu);
    EXPECT_EQ(d.read(0x37, 1), 0u);
    d.write(0x13, 1, 0xFF);  // odd offset: ignored
}

TEST(VirtioTransport, ExchangesChainsWithINTx) {
    Transport t;
    auto queues = t.driver.start();
    t.offerEcho(queues[1], 0, 0x1122334455667788);
    t.offerEcho(queues[1], 2, 0x0102030405060708);
    t.driver.notify(1);
    ASSERT_EQ(t.guest.usedIndex(queues[1]), 2);
    EXPECT_EQ(t.guest.used(queues[1], 0).head, 0);
    EXPECT_EQ(t.guest.used(queues[1], 0).length, 8u);
    EXPECT_EQ(t.guest.used(queues[1], 1).head, 2);
    auto echoed = t.guest.read(ramBase + 0x200000 + 0x200 + 0x80, 8);
    EXPECT_EQ(echoed, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(t.levels, (std::vector<bool>{false, true, true}));  // reset, then one per chain
    EXPECT_EQ(t.driver.read(0x1000, 1), 1u);
    EXPECT_EQ(t.levels.back(), false) << "reading the ISR lowers the line";
    EXPECT_EQ(t.driver.read(0x1000, 1), 0u);

    // NO_INTERRUPT: used ring advances, nothing raised, isr unchanged.
    t.levels.clear();
    t.guest.setNoInterrupt(queues[1], true);
    t.offerEcho(queues[1], 4, 1);
    t.driver.notify(1);
    EXPECT_EQ(t.guest.usedIndex(queues[1]), 3);
    EXPECT_TRUE(t.levels.empty());
    EXPECT_EQ(t.device->isr(), 0);
    // Traced notifications name the queue; one past the last queue is ignored without a line.
    t.device->trace = true;
    ::testing::internal::CaptureStderr();
    t.driver.notify(1);
    t.driver.notify(2);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[virtio] notify queue 1\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("notify queue 2"), std::string::npos) << trace;
}

TEST(VirtioTransport, MSIXDeliveryAndMasking) {
    Transport t;
    auto queues = t.driver.start();
    auto& d = t.driver;
    d.write(0x16, 2, 1);
    d.write(0x1A, 2, 2);  // queue 1 → vector 2
    d.write(0x4000 + 32, 4, 0x08020040);
    d.write(0x4000 + 36, 4, 0x1);
    d.write(0x4000 + 40, 4, 0x51);
    d.write(0x4000 + 44, 4, 0);  // unmask
    EXPECT_EQ(d.read(0x4000 + 32, 8), 0x108020040u);
    EXPECT_EQ(d.read(0x4000 + 48, 4), 0u) << "past the table";
    EXPECT_EQ(d.read(0x5000, 8), 0u) << "pending bits always read 0";
    t.device->configuration().write(0x94 + 2, 2, 0x8000);  // enable MSI-X

    t.offerEcho(queues[1], 0, 7);
    t.driver.notify(1);
    using M = std::pair<uint64_t, uint32_t>;
    EXPECT_EQ(t.messages, (std::vector<M>{{0x108020040, 0x51}}));

    t.device->configuration().write(0x94 + 2, 2, 0xC000);  // function mask
    t.offerEcho(queues[1], 2, 7);
    t.driver.notify(1);
    t.device->configuration().write(0x94 + 2, 2, 0x8000);
    EXPECT_EQ(t.messages.size(), 1u) << "masked: dropped, nothing remembered";
    d.write(0x4000 + 44, 4, 1);  // vector mask
    t.offerEcho(queues[1], 4, 7);
    t.driver.notify(1);
    EXPECT_EQ(t.messages.size(), 1u);
    EXPECT_EQ(std::count(t.levels.begin(), t.levels.end(), true), 0) << "MSI-X on: INTx never rises";
}

TEST(VirtioTransport, TransportStateRoundTrips) {
    Transport t;
    auto queues = t.driver.start();
    t.offerEcho(queues[1], 0, 7);
    t.driver.notify(1);
    auto saved = t.device->transportState();
    auto bytes = saveRecord(saved);
    auto decoded = restoreRecord<VirtioPCIDevice::TransportState>(bytes, "transport");

    Transport u;
    u.device->restoreTransportState(decoded);
    auto restored = u.device->transportState();
    EXPECT_EQ(restored.driverFeatures, saved.driverFeatures);
    EXPECT_EQ(restored.status, 0xF);
    EXPECT_EQ(restored.queues, saved.queues);
    EXPECT_EQ(restored.queues[1].lastAvailable, 1);
    EXPECT_EQ(restored.table, saved.table);
    EXPECT_TRUE(u.levels.empty()) << "restore raises nothing";

    PropertyList broken = PropertyList::decode(std::span<const uint8_t>(bytes));
    broken.dictionary().erase("table");
    EXPECT_THROW(restoreRecord<VirtioPCIDevice::TransportState>(broken.encode(), "transport"), EngineError);
    PropertyList wide = PropertyList::decode(std::span<const uint8_t>(bytes));
    wide.dictionary()["queueSelect"] = int64_t(0x10000);
    EXPECT_THROW(restoreRecord<VirtioPCIDevice::TransportState>(wide.encode(), "transport"), EngineError)
        << "the queue selector holds 16 bits";
}

}  // namespace
}  // namespace korvane
