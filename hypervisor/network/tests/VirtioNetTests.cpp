#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "hypervisor/network/NetworkBackend.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/network/tests/TestFrames.h"
#include "hypervisor/virtio/tests/FakeGuest.h"
#include "hypervisor/virtio/tests/VirtioDriver.h"

namespace korvane {
namespace {

using namespace korvane::testing;
using test::Bytes;

// A backend that keeps what the card gives it and lets the test call the card's closures.
class RecordingBackend final : public NetworkBackend {
public:
    void setDeliver(std::function<void(NetworkFrame)> f) override { deliver = std::move(f); }
    void setFlush(std::function<void()> f) override { flush = std::move(f); }
    void setHasRoom(std::function<bool()> f) override { hasRoom = std::move(f); }
    void setIsDrained(std::function<bool()> f) override { isDrained = std::move(f); }
    void send(std::vector<uint8_t> buffer, size_t offset, bool segmentation) override {
        sent.push_back({std::move(buffer), offset, segmentation});
        events.push_back("send");
    }
    void reset() override { events.push_back("reset"); }
    void roomAvailable() override { events.push_back("roomAvailable"); }
    void acceptForwarded(int, uint16_t) override {}
    void stop() override { events.push_back("stop"); }

    struct Sent {
        std::vector<uint8_t> buffer;
        size_t offset;
        bool segmentation;
    };
    std::function<void(NetworkFrame)> deliver;
    std::function<void()> flush;
    std::function<bool()> hasRoom;
    std::function<bool()> isDrained;
    std::vector<Sent> sent;
    std::vector<std::string> events;
};

class Card : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<RecordingBackend>();
        card = std::make_unique<VirtioNet>(VirtioNet::macAddress("abc"), true, backend, guest.memory());
        card->setInterrupt = [this](bool on) { interrupts += on; };
    }
    // Starts the driver with the given features (default: all offered).
    void start(std::optional<uint64_t> features = std::nullopt) {
        VirtioDriver driver(*card, guest);
        driver.write(0x14, 1, 0);
        driver.write(0x14, 1, 1 | 2);
        driver.acceptFeatures(features.value_or(driver.offeredFeatures()));
        driver.write(0x14, 1, 1 | 2 | 8);
        for (uint16_t i = 0; i < 3; ++i) queues.push_back(driver.setUpQueue(i, 64));
        driver.write(0x14, 1, 1 | 2 | 4 | 8);
    }
    // Posts a transmit chain of the given bytes (one buffer per part).
    void transmit(const std::vector<Bytes>& parts) {
        uint64_t at = ramBase + 0x100000 + 0x10000 * nextBuffer++;
        for (size_t i = 0; i < parts.size(); ++i) {
            guest.write(at, parts[i]);
            bool more = i + 1 < parts.size();
            guest.setDescriptor(queues[1], uint16_t(i), {at, uint32_t(parts[i].size()), uint16_t(more ? DescriptorNext : 0),
                                                         uint16_t(i + 1)});
            at += parts[i].size() + 64;  // gaps between buffers
        }
        guest.offer(queues[1], 0);
        card->handleQueue(1);
    }
    // Posts receive buffers of the given size (descriptors from `first`).
    void postReceive(uint16_t count, uint32_t size, uint16_t first = 0) {
        for (uint16_t i = 0; i < count; ++i) {
            uint16_t d = uint16_t(first + i);
            guest.setDescriptor(queues[0], d, {receiveArea + 0x4000 * uint64_t(d), size, DescriptorWrite, 0});
            guest.offer(queues[0], d);
        }
        card->handleQueue(0);
    }
    Bytes received(uint16_t descriptor, size_t length) { return guest.read(receiveArea + 0x4000 * uint64_t(descriptor), length); }
    void deliver(Bytes bytes, bool isIPv4) {
        backend->deliver({std::move(bytes), isIPv4});
        backend->flush();
    }

    const uint64_t receiveArea = ramBase + 0x800000;
    FakeGuest guest{16 << 20};
    std::shared_ptr<RecordingBackend> backend;
    std::unique_ptr<VirtioNet> card;
    std::vector<Virtqueue> queues;
    int interrupts = 0;
    int nextBuffer = 0;
};

TEST(VirtioNetIdentity, MACAddressesFromIdentities) {
    EXPECT_EQ(VirtioNet::macAddress("abc"), (VirtioNet::MAC{0x52, 0x54, 0x00, 0x41, 0x57, 0x4b}));
    EXPECT_EQ(VirtioNet::macAddress("abc/local"), (VirtioNet::MAC{0x52, 0x54, 0x00, 0x13, 0xf7, 0x37}));
}

TEST_F(Card, ConfigurationSpace) {
    EXPECT_EQ(card->readDeviceConfig(0, 4), 0x41005452u);
    EXPECT_EQ(card->readDeviceConfig(4, 2), 0x4b57u);
    EXPECT_EQ(card->readDeviceConfig(6, 2), 1u);
    EXPECT_EQ(card->readDeviceConfig(8, 2), 1u);
    EXPECT_EQ(card->readDeviceConfig(10, 2), 0u);
    card->setConnected(false, false);
    EXPECT_EQ(card->readDeviceConfig(6, 2), 0u);
    VirtioDriver driver(*card, guest);
    uint64_t offered = driver.offeredFeatures();
    const struct { const char* name; uint64_t bit; bool isOffered; } bits[] = {
        {"VERSION_1", VirtioPCIDevice::featureVersion1, true},
        {"CSUM", VirtioNet::featureChecksum, true},
        {"GUEST_CSUM", VirtioNet::featureGuestChecksum, true},
        {"MAC", VirtioNet::featureMAC, true},
        {"HOST_TSO4", VirtioNet::featureHostTSO4, true},
        {"STATUS", VirtioNet::featureStatus, true},
        {"CTRL_VQ", VirtioNet::featureControlQueue, true},
        {"MRG_RXBUF (merged receive buffers)", uint64_t(1) << 15, false},
        {"GUEST_TSO4", uint64_t(1) << 7, false},
        {"indirect descriptors", uint64_t(1) << 28, false},
    };
    uint64_t named = 0;
    for (const auto& b : bits) {
        EXPECT_EQ((offered & b.bit) != 0, b.isOffered) << b.name;
        named |= b.bit;
    }
    EXPECT_EQ(offered & ~named, 0u) << "every offered bit is named";
}

// A guest can describe a chain of up to 256 MiB; the card reads no more than a header and a
// 64 KiB frame (with Ethernet and VLAN headers) and drops, and counts, anything larger.
TEST_F(Card, DropsAndCountsFramesOverTheBound) {
    start();
    const uint64_t largest = VirtioNet::largestTransmitChain;
    EXPECT_EQ(largest, 12u + 18u + 65535u);
    const struct { const char* name; uint64_t chain; bool sent; uint64_t dropped; } cases[] = {
        {"the largest frame", largest, true, 0},
        {"one byte more", largest + 1, false, 1},
        {"a megabyte", 1 << 20, false, 2},
        {"an ordinary frame after them", 12 + 1514, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->sent.clear();
        uint16_t usedBefore = guest.usedIndex(queues[1]);
        transmit({Bytes(12, 0), Bytes(c.chain - 12, 0xAB)});
        EXPECT_EQ(guest.usedIndex(queues[1]), uint16_t(usedBefore + 1)) << "the chain is returned either way";
        EXPECT_EQ(backend->sent.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(card->droppedOversizedFrames(), c.dropped);
    }
}

TEST_F(Card, TransmitsFramesAndLearnsTheSender) {
    start();
    Bytes arp = test::arpRequest(test::guestMAC, test::ip(10, 0, 2, 15), test::ip(10, 0, 2, 2));
    Bytes discover = test::udpFrame(0, 0xFFFFFFFF, 68, 67, Bytes(240, 0));
    struct Case {
        const char* name;
        uint8_t gsoType;
        Bytes frame;
        bool sent;
        bool segmentation;
        std::optional<uint32_t> sender;
    } cases[] = {
        {"header only", 0, {}, false, false, std::nullopt},
        {"eight bytes of frame", 0, Bytes(8, 1), true, false, std::nullopt},
        {"ARP from 10.0.2.15", 0, arp, true, false, test::ip(10, 0, 2, 15)},
        {"DHCP discover from 0.0.0.0", 0, discover, true, false, test::ip(10, 0, 2, 15)},
        {"TCPv4 segmentation", 1, Bytes(60, 0), true, true, test::ip(10, 0, 2, 15)},
        {"TCPv4 with ECN", 0x81, Bytes(60, 0), true, true, test::ip(10, 0, 2, 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->sent.clear();
        Bytes header(12, 0);
        header[1] = c.gsoType;
        uint16_t usedBefore = guest.usedIndex(queues[1]);
        // The header split over 1-byte buffers, the frame in one.
        std::vector<Bytes> parts;
        for (uint8_t b : header) parts.push_back({b});
        if (!c.frame.empty()) parts.push_back(c.frame);
        transmit(parts);
        EXPECT_EQ(guest.usedIndex(queues[1]), uint16_t(usedBefore + 1));
        EXPECT_EQ(guest.used(queues[1], usedBefore).length, 0u);
        ASSERT_EQ(backend->sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(backend->sent[0].offset, 12u);
            EXPECT_EQ(backend->sent[0].segmentation, c.segmentation);
            EXPECT_EQ(Bytes(backend->sent[0].buffer.begin() + 12, backend->sent[0].buffer.end()), c.frame);
        }
        EXPECT_EQ(card->sender(), c.sender);
    }
}

TEST_F(Card, ReceivesFramesWithChecksumFlags) {
    for (bool guestChecksum : {true, false}) {
        SCOPED_TRACE(guestChecksum);
        SetUp();
        queues.clear();
        guest.write(ramBase, Bytes(0x40000, 0));  // fresh rings
        start(guestChecksum ? std::nullopt : std::optional<uint64_t>(0x30821 | VirtioPCIDevice::featureVersion1));
        Bytes ipFrame = test::udpFrame(test::ip(10, 0, 2, 2), test::ip(10, 0, 2, 15), 53, 5000, {1, 2, 3});
        Bytes arpFrame = test::arpRequest(test::peerMAC, test::ip(10, 0, 2, 2), test::ip(10, 0, 2, 15), 2);
        backend->deliver({ipFrame, true});
        backend->deliver({arpFrame, false});
        EXPECT_FALSE(backend->isDrained());
        postReceive(2, 2048);
        EXPECT_TRUE(backend->isDrained());
        EXPECT_EQ(guest.usedIndex(queues[0]), 2);
        EXPECT_EQ(guest.used(queues[0], 0).length, 12 + ipFrame.size());
        Bytes first = received(0, 12 + ipFrame.size());
        EXPECT_EQ(first[0], guestChecksum ? 2 : 0);
        EXPECT_EQ(first[10], 1);
        EXPECT_EQ(Bytes(first.begin() + 12, first.end()), ipFrame);
        EXPECT_EQ(received(1, 1)[0], 0);
        EXPECT_EQ(card->received(), ipFrame.size() + arpFrame.size());
    }
}

TEST_F(Card, FlowControlHasHysteresisAndAHardLimit) {
    start();
    Bytes frame(65536, 0x33);
    for (int i = 0; i < 64; ++i) deliver(frame, false);  // 4 MiB queued, no buffers posted
    EXPECT_FALSE(backend->hasRoom());
    // The guest takes frames until 2 MiB remain: one roomAvailable.
    backend->events.clear();
    postReceive(31, 1024);
    EXPECT_TRUE(backend->events.empty());
    postReceive(1, 1024, 31);
    EXPECT_EQ(backend->events, std::vector<std::string>{"roomAvailable"});
    EXPECT_TRUE(backend->hasRoom());
    // Beyond 16 MiB a frame is dropped while a smaller one that fits is kept.
    for (int i = 0; i < 223; ++i) backend->deliver({frame, false});
    backend->deliver({Bytes(65536 - 50, 2), false});  // 50 bytes short of 16 MiB queued
    backend->deliver({Bytes(100, 3), false});         // dropped
    backend->deliver({Bytes(50, 4), false});          // kept
    uint64_t before = card->received();
    for (int round = 0; round < 6 && !backend->isDrained(); ++round) postReceive(64, 1024);
    EXPECT_TRUE(backend->isDrained());
    EXPECT_EQ(card->received() - before, uint64_t(VirtioNet::hardLimit));
    // Discarding what is queued while full lets the backend go on.
    for (int i = 0; i < 64; ++i) backend->deliver({frame, false});
    EXPECT_FALSE(backend->hasRoom());
    backend->events.clear();
    card->setConnected(false, false);
    EXPECT_EQ(backend->events, (std::vector<std::string>{"roomAvailable", "reset"}));
}

TEST_F(Card, LinkChangesAndBackendExchange) {
    start();
    EXPECT_FALSE(card->setConnected(true, true));
    EXPECT_EQ(interrupts, 0);
    backend->deliver({Bytes(100, 1), false});
    EXPECT_TRUE(card->setConnected(false, true));
    EXPECT_EQ(backend->events, std::vector<std::string>{"reset"});
    EXPECT_TRUE(backend->isDrained());
    EXPECT_EQ(card->isr() & 2, 2);
    // While down, frames go nowhere in either direction.
    backend->deliver({Bytes(100, 1), false});
    EXPECT_TRUE(backend->isDrained());
    transmit({Bytes(12, 0), Bytes(60, 0)});
    EXPECT_TRUE(backend->sent.empty());
    EXPECT_TRUE(card->setConnected(true, false));

    transmit({Bytes(12, 0), test::arpRequest(test::guestMAC, test::ip(10, 0, 2, 15), test::ip(10, 0, 2, 2))});
    ASSERT_TRUE(card->sender());
    auto next = std::make_shared<RecordingBackend>();
    card->setNetwork(next);
    EXPECT_EQ(backend->events.back(), "stop");
    EXPECT_TRUE(next->deliver);  // attached before the old one stopped
    EXPECT_FALSE(card->sender());
    EXPECT_EQ(card->network(), next);
    // The old backend's closures no longer reach the card... once the card is gone, none do.
    card.reset();
    next->deliver({Bytes(10, 0), false});
    next->flush();
    EXPECT_TRUE(next->hasRoom());
    EXPECT_TRUE(next->isDrained());
}

TEST_F(Card, AcknowledgesEveryControlCommand) {
    start();
    uint64_t command = ramBase + 0x200000, status = ramBase + 0x200100;
    guest.write(command, Bytes{0x7f, 0x42, 9, 9});
    guest.write(status, Bytes{0xEE});
    guest.setDescriptor(queues[2], 0, {command, 4, DescriptorNext, 1});
    guest.setDescriptor(queues[2], 1, {status, 1, DescriptorWrite, 0});
    guest.offer(queues[2], 0);
    card->handleQueue(2);
    EXPECT_EQ(guest.used(queues[2], 0).length, 1u);
    EXPECT_EQ(guest.read(status, 1)[0], 0);
}

TEST_F(Card, HoldsHostInputWhileSaved) {
    start();
    {
        std::lock_guard guard(card->lock);
        card->isHoldingHostInput = true;
    }
    deliver(Bytes(100, 7), false);
    postReceive(1, 2048);
    EXPECT_EQ(guest.usedIndex(queues[0]), 0);
    {
        std::lock_guard guard(card->lock);
        card->isHoldingHostInput = false;
    }
    card->deviceReady();
    EXPECT_EQ(guest.usedIndex(queues[0]), 1);
}

TEST_F(Card, SavesAndRestoresItsState) {
    start();
    card->setConnected(false, false);
    auto saved = card->saveState();
    auto other = std::make_unique<VirtioNet>(VirtioNet::macAddress("abc"), true, std::make_shared<RecordingBackend>(),
                                             guest.memory());
    other->restoreState(saved);
    EXPECT_FALSE(other->isConnected());
    EXPECT_FALSE(other->wasOnVmnet());
    EXPECT_EQ(other->queueRecord(0), card->queueRecord(0));
    EXPECT_EQ(other->status(), card->status());
    EXPECT_ANY_THROW(other->restoreState(Bytes{1, 2, 3}));
}

TEST(VirtioNetWithUserNetwork, AGuestGetsItsLeaseThroughTheCard) {
    FakeGuest guest(16 << 20);
    auto network = UserNetwork::create(VirtioNet::macAddress("lease"));
    VirtioNet card(VirtioNet::macAddress("lease"), true, network, guest.memory());
    std::atomic<int> interrupts{0};
    card.setInterrupt = [&](bool on) { interrupts += on; };
    VirtioDriver driver(card, guest);
    auto queues = driver.start(64);
    // Receive buffers first, as a driver posts them.
    const uint64_t receive = ramBase + 0x800000;
    for (uint16_t d = 0; d < 8; ++d) {
        guest.setDescriptor(queues[0], d, {receive + 0x1000 * uint64_t(d), 2048, DescriptorWrite, 0});
        guest.offer(queues[0], d);
    }
    driver.notify(0);
    // A DHCP discover on the transmit queue.
    Bytes frame(12, 0);
    Bytes discover = test::ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, test::guestMAC, 0x0800,
                                    test::ipv4(0, 0xFFFFFFFF, 17,
                                               test::udp(0, 0xFFFFFFFF, 68, 67, test::dhcpMessage(1, {53, 1, 1}))));
    frame.insert(frame.end(), discover.begin(), discover.end());
    const uint64_t transmit = ramBase + 0x400000;
    guest.write(transmit, frame);
    guest.setDescriptor(queues[1], 0, {transmit, uint32_t(frame.size()), 0, 0});
    guest.offer(queues[1], 0);
    driver.notify(1);
    EXPECT_EQ(guest.usedIndex(queues[1]), 1);
    // The card writes guest RAM on the network's thread under its lock; read it under the lock too.
    auto usedReceives = [&] {
        std::lock_guard guard(card.lock);
        return guest.usedIndex(queues[0]);
    };
    for (int i = 0; i < 300 && usedReceives() == 0; ++i) usleep(10000);
    std::lock_guard guard(card.lock);
    ASSERT_EQ(guest.usedIndex(queues[0]), 1);
    UsedElement used = guest.used(queues[0], 0);
    Bytes offer = guest.read(receive + 0x1000 * uint64_t(used.head), used.length);
    ASSERT_GT(offer.size(), 12u + 42 + 240);
    EXPECT_EQ(offer[0], 2);  // checksums valid: an IPv4 frame and GUEST_CSUM accepted
    EXPECT_EQ(readUInt32BE(offer, 12 + 42 + 16), test::ip(10, 0, 2, 15));
    EXPECT_EQ(card.received(), used.length - 12);
    EXPECT_GT(interrupts.load(), 0);
    network->stop();
}

}  // namespace
}  // namespace korvane
