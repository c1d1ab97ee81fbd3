#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/vmnet/Vmnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Started {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    uint32_t status = 0;
    std::optional<vmnet::Answer> answer;

    auto completion() {
        return [this](uint32_t s, std::optional<vmnet::Answer> a) {
            std::lock_guard guard(lock);
            answered = true;
            status = s;
            answer = a;
            done.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, limit, [this] { return answered; });
    }
};

// A broadcast DHCPDISCOVER from 52:54:00:aa:bb:cc (UDP checksum 0: none).
Bytes discover() {
    Bytes f(14 + 20 + 8 + 240, 0);
    for (int i = 0; i < 6; ++i) f[i] = 0xff;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    std::copy(mac, mac + 6, f.begin() + 6);
    f[12] = 0x08;
    Bytes options = {53, 1, 1, 255};
    f.insert(f.end(), options.begin(), options.end());
    size_t ipLength = f.size() - 14;
    f[14] = 0x45;
    f[16] = uint8_t(ipLength >> 8);
    f[17] = uint8_t(ipLength);
    f[22] = 64;
    f[23] = 17;
    for (int i = 30; i < 34; ++i) f[i] = 0xff;
    uint32_t sum = 0;
    for (int i = 14; i < 34; i += 2) sum += uint32_t(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    f[24] = uint8_t(~sum >> 8);
    f[25] = uint8_t(~sum);
    f[35] = 68;
    f[37] = 67;
    size_t udpLength = ipLength - 20;
    f[38] = uint8_t(udpLength >> 8);
    f[39] = uint8_t(udpLength);
    f[42] = 1;
    f[43] = 1;
    f[44] = 6;
    f[46] = 0x12;
    f[52] = 0x80;  // broadcast flag
    std::copy(mac, mac + 6, f.begin() + 70);
    f[278] = 0x63;
    f[279] = 0x82;
    f[280] = 0x53;
    f[281] = 0x63;
    return f;
}

TEST(Vmnet, BehavioursOfAStart) {
    struct Case {
        const char* name;
        vmnet::Behaviour behaviour;
        bool handle;
        bool answers;
        uint32_t status;
    } cases[] = {
        {"fails", vmnet::Behaviour::failStatus, true, true, vmnet::failure},
        {"never answers", vmnet::Behaviour::neverAnswer, true, false, 0},
        {"refuses the call", vmnet::Behaviour::nullHandle, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vmnet::setBehaviour(c.behaviour);
        Started started;
        auto interface = vmnet::startInterface({}, started.completion());
        EXPECT_EQ(bool(interface), c.handle);
        EXPECT_EQ(started.wait(std::chrono::milliseconds(c.answers ? 3000 : 100)), c.answers);
        if (c.answers) {
            EXPECT_EQ(started.status, c.status);
        }
    }
    vmnet::setBehaviour(vmnet::Behaviour::hangCall);
    int before = vmnet::startCalls();
    auto hung = std::async(std::launch::async, [] { return vmnet::startInterface({}, [](uint32_t, auto) {}); });
    EXPECT_EQ(hung.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(vmnet::startCalls(), before + 1);
    vmnet::setBehaviour(vmnet::Behaviour::neverAnswer);
    vmnet::releaseHungCalls();
    EXPECT_TRUE(hung.get());
    vmnet::setBehaviour(vmnet::Behaviour::answer);
}

TEST(Vmnet, SharedInterfaceHandsOutAddresses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TAP devices";
    if (std::system("command -v dnsmasq >/dev/null && command -v nft >/dev/null") != 0)
        GTEST_SKIP() << "needs dnsmasq and nftables (scripts/setup installs them)";
    vmnet::setBehaviour(vmnet::Behaviour::answer);
    Started started;
    vmnet::Description description;
    description.mode = vmnet::OperationMode::shared;
    description.mtu = 1500;
    auto interface = vmnet::startInterface(description, started.completion());
    ASSERT_TRUE(started.wait(std::chrono::seconds(20)));
    ASSERT_EQ(started.status, vmnet::success);
    ASSERT_TRUE(started.answer);
    EXPECT_EQ(started.answer->maximumPacketSize, 1514u);
    EXPECT_EQ(started.answer->startAddress, "192.168.64.1");
    EXPECT_EQ(started.answer->subnetMask, "255.255.255.0");

    std::mutex lock;
    std::condition_variable available;
    int announcements = 0;
    vmnet::setPacketsAvailableCallback(interface, [&] {
        std::lock_guard guard(lock);
        ++announcements;
        available.notify_all();
    });
    Bytes frame = discover();
    vmnet::Packet out{frame.data(), frame.size()};
    int count = 1;
    EXPECT_EQ(vmnet::write(interface, &out, count), vmnet::success);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(vmnet::writtenPackets(interface), 1u);
    // Read until the offer comes (the kernel may send other frames first).
    bool offered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!offered && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock guard(lock);
            available.wait_for(guard, std::chrono::milliseconds(200), [&] { return announcements > 0; });
            announcements = 0;
        }
        std::vector<Bytes> buffers(32, Bytes(1514));
        std::vector<vmnet::Packet> packets;
        for (auto& b : buffers) packets.push_back({b.data(), b.size()});
        int n = 32;
        ASSERT_EQ(vmnet::read(interface, packets.data(), n), vmnet::success);
        for (int i = 0; i < n; ++i) {
            const uint8_t* p = packets[i].bytes;
            if (packets[i].size > 300 && p[23] == 17 && p[37] == 68 && p[42] == 2) {
                offered = true;
                uint32_t yiaddr = uint32_t(p[58]) << 24 | uint32_t(p[59]) << 16 | uint32_t(p[60]) << 8 | p[61];
                EXPECT_EQ(yiaddr >> 8, 0xC0A840u);  // 192.168.64.x
            }
        }
    }
    EXPECT_TRUE(offered);

    std::string space = vmnet::namespaceName(interface);
    std::promise<uint32_t> stopped;
    vmnet::stopInterface(interface, [&](uint32_t status) { stopped.set_value(status); });
    EXPECT_EQ(stopped.get_future().get(), vmnet::success);
    EXPECT_NE(std::system(("ip netns list | grep -q '^" + space + "'").c_str()), 0) << "namespace left behind";
}

}  // namespace
