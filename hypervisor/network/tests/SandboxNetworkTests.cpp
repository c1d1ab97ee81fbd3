#include <gtest/gtest.h>

#include <poll.h>

#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <tuple>
#include <filesystem>
#include <fstream>

#include "hypervisor/network/PortListener.h"
#include "hypervisor/network/SandboxNetwork.h"
#include "hypervisor/network/tests/LoopbackHTTPServer.h"
#include "hypervisor/network/tests/NetworkHarness.h"
#include "hypervisor/network/tests/TapGuest.h"

namespace korvane {
namespace {

using namespace test;

struct RefusedLog {
    std::mutex lock;
    std::set<std::tuple<std::string, uint16_t, std::string>> entries;
    SandboxNetwork::Refused closure() {
        return [this](const std::string& address, uint16_t port, const std::string& protocol) {
            std::lock_guard guard(lock);
            entries.emplace(address, port, protocol);
        };
    }
    bool has(const std::string& address, uint16_t port, const std::string& protocol) {
        std::lock_guard guard(lock);
        return entries.count({address, port, protocol}) > 0;
    }
};

TEST(SandboxNetwork, KnowsTheSpecialPurposeRanges) {
    struct Case {
        uint32_t address;
        bool special;
    } cases[] = {
        {ip(1, 2, 3, 4), false},       {ip(192, 168, 1, 1), true},   {ip(10, 0, 0, 1), true},
        {ip(127, 0, 0, 1), true},      {ip(224, 0, 0, 251), true},   {ip(100, 64, 0, 1), true},
        {ip(100, 128, 0, 1), false},   {ip(172, 31, 255, 255), true}, {ip(172, 32, 0, 0), false},
        {ip(255, 255, 255, 255), true}, {ip(8, 8, 8, 8), false},
    };
    for (const auto& c : cases) EXPECT_EQ(SandboxNetwork::isSpecialPurpose(c.address), c.special) << ipv4String(c.address);
}

// Sends one frame as the machine and waits until the refusal is reported.
bool refusedAfter(int guest, const Bytes& frame, RefusedLog& log, const std::string& address, uint16_t port,
                  const std::string& protocol) {
    ::send(guest, frame.data(), frame.size(), 0);
    for (int i = 0; i < 300 && !log.has(address, port, protocol); ++i) usleep(10000);
    return log.has(address, port, protocol);
}

TEST(SandboxNetwork, InternetOnlyRefusesSpecialAddresses) {
    RefusedLog log;
    auto sandbox = SandboxNetwork::create({0x52, 0x54, 0, 1, 2, 3}, true, log.closure());
    int guest = sandbox->guestDescriptor();
    const uint32_t me = ip(10, 0, 2, 15);
    EXPECT_TRUE(refusedAfter(guest, udpFrame(me, ip(192, 168, 1, 1), 5000, 53, {1}), log, "192.168.1.1", 53, "udp"));
    EXPECT_TRUE(refusedAfter(guest, tcpFrame(me, ip(10, 0, 0, 1), 5001, 443, 1, 0, 0x02, 65535), log, "10.0.0.1", 443, "tcp"));
    EXPECT_TRUE(refusedAfter(guest, tcpFrame(me, ip(10, 0, 2, 2), 5002, 22, 1, 0, 0x02, 65535), log, "127.0.0.1", 22, "tcp"));
    // Multicast is dropped before the policy is asked (frames are handled in order).
    Bytes multicast = udpFrame(me, ip(224, 0, 0, 251), 5353, 5353, {1});
    ::send(guest, multicast.data(), multicast.size(), 0);
    EXPECT_TRUE(refusedAfter(guest, udpFrame(me, ip(172, 16, 0, 1), 5003, 80, {1}), log, "172.16.0.1", 80, "udp"));
    EXPECT_FALSE(log.has("224.0.0.251", 5353, "udp"));
    sandbox->stop();
    ::close(guest);
}

TEST(SandboxNetwork, ManagesForwardsAndStops) {
    auto sandbox = SandboxNetwork::create({0x52, 0x54, 0, 1, 2, 3}, false, nullptr);
    uint16_t a = 0, b = 0, c = 0;
    for (uint16_t* port : {&a, &b, &c}) ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), *port));
    LoopbackHTTPServer busy;
    EXPECT_TRUE(sandbox->setForwards({{a, 8000}, {b, 90}}).empty());
    EXPECT_TRUE(PortListener::isPortTaken(b));
    auto failed = sandbox->setForwards({{a, 80}, {c, 22}, {busy.port, 1}});
    EXPECT_EQ(failed, (std::vector<PortForward>{{busy.port, 1}}));
    EXPECT_FALSE(PortListener::isPortTaken(b));  // closed: no longer wanted
    EXPECT_TRUE(PortListener::isPortTaken(a));
    EXPECT_TRUE(PortListener::isPortTaken(c));
    sandbox->stop();
    sandbox->stop();
    EXPECT_FALSE(PortListener::isPortTaken(a));
    std::vector<PortForward> all = {{a, 80}};
    EXPECT_EQ(sandbox->setForwards(all), all);
    ::close(sandbox->guestDescriptor());
}

TEST(SandboxNetwork, AFullSocketHoldsTheNetworkBackUntilTheMachineReads) {
    auto sandbox = SandboxNetwork::create({0x52, 0x54, 0, 1, 2, 3}, false, nullptr);
    int guest = sandbox->guestDescriptor();
    uint16_t free = 0;
    ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), free));
    ASSERT_TRUE(sandbox->setForwards({{free, 80}}).empty());
    std::vector<uint8_t> buffer(65536);
    auto receive = [&](int milliseconds) -> std::optional<Bytes> {
        pollfd p{guest, POLLIN, 0};
        if (poll(&p, 1, milliseconds) != 1) return std::nullopt;
        ssize_t n = ::recv(guest, buffer.data(), buffer.size(), 0);
        return Bytes(buffer.begin(), buffer.begin() + n);
    };
    const uint32_t me = ip(10, 0, 2, 15), gateway = ip(10, 0, 2, 2);
    // Three forwarded connections hold more in flight than the socket pair can buffer.
    const int connections = 3;
    const size_t size = 6 << 20;
    std::map<uint16_t, uint32_t> next;  // source port -> next sequence expected
    std::map<uint16_t, size_t> received;
    auto reply = [&](uint16_t port, uint8_t flags, uint32_t sequence, const Bytes& options) {
        Bytes frame = tcpFrame(me, gateway, 80, port, sequence, next[port], flags, 65535, options);
        ::send(guest, frame.data(), frame.size(), 0);
    };
    std::vector<int> clients;
    for (int i = 0; i < connections; ++i) {
        int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(free);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        clients.push_back(client);
        auto syn = receive(3000);
        while (syn && !(syn->size() >= 54 && (*syn)[47] == 0x02)) syn = receive(3000);  // skip earlier ACKs
        ASSERT_TRUE(syn);
        uint16_t port = readUInt16BE(*syn, 34);
        next[port] = readUInt32BE(*syn, 38) + 1;
        reply(port, 0x12, 500, {2, 4, 5, 0xB4, 1, 3, 3, 7});
        reply(port, 0x10, 501, {});  // opens the scaled window: 8 MiB
    }
    std::vector<std::thread> senders;
    for (int client : clients) {
        senders.emplace_back([client, size] {
            Bytes data(size, 0x5a);
            size_t sent = 0;
            while (sent < size) {
                ssize_t n = ::send(client, data.data() + sent, size - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
        });
    }
    usleep(500000);  // the machine reads nothing for a while
    size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (total < connections * size && std::chrono::steady_clock::now() < deadline) {
        auto frame = receive(50);
        if (!frame) {
            for (auto& [port, sequence] : next) reply(port, 0x10, 501, {});
            continue;
        }
        if (frame->size() < 54 || (*frame)[23] != 6) continue;
        uint16_t port = readUInt16BE(*frame, 34);
        Bytes payload = tcpPayloadOf(*frame);
        if (next.count(port) && readUInt32BE(*frame, 38) == next[port] && !payload.empty()) {
            next[port] += uint32_t(payload.size());
            received[port] += payload.size();
            total += payload.size();
            if ((received[port] / 1460) % 16 == 0) reply(port, 0x10, 501, {});
        }
    }
    for (auto& [port, count] : received) EXPECT_EQ(count, size) << "connection from port " << port;
    EXPECT_EQ(total, connections * size);
    for (auto& [port, sequence] : next) reply(port, 0x10, 501, {});
    for (auto& t : senders) t.join();
    for (int client : clients) ::close(client);
    sandbox->stop();
    ::close(guest);
}

TEST(SandboxNetwork, WithoutInternetAGuestStackReachesNothingButForwardsWork) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TAP devices";
    if (shell("command -v busybox >/dev/null && command -v curl >/dev/null") != 0) GTEST_SKIP() << "needs busybox and curl";
    NetworkNamespace space;
    ASSERT_TRUE(space.ok);
    RefusedLog log;
    auto sandbox = SandboxNetwork::create({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, false, log.closure());
    TapGuest guest(space, sandbox->guestDescriptor());
    ASSERT_TRUE(guest.ok);
    ASSERT_EQ(space.run("ip addr add 10.0.2.15/24 dev " + guest.device + " && ip route add default via 10.0.2.2"), 0);

    LoopbackHTTPServer server;
    std::string output;
    EXPECT_EQ(space.run("curl -sS --max-time 5 http://10.0.2.2:" + std::to_string(server.port) + "/bytes/10", &output), 7)
        << output;
    EXPECT_TRUE(log.has("127.0.0.1", server.port, "tcp"));
    space.run("bash -c \"echo x > /dev/udp/192.0.2.1/9\"");
    for (int i = 0; i < 300 && !log.has("192.0.2.1", 9, "udp"); ++i) usleep(10000);
    EXPECT_TRUE(log.has("192.0.2.1", 9, "udp"));
    space.run("busybox ping -c 1 -W 1 192.0.2.1", &output);
    EXPECT_TRUE(log.has("192.0.2.1", 0, "icmp")) << output;

    // A forward from the host's loopback into the machine still works.
    char folder[] = "/tmp/brisel-sandbox-XXXXXX";
    std::string path = mkdtemp(folder);
    std::ofstream(path + "/index.html") << "inside the sandbox\n";
    ASSERT_EQ(space.run("busybox httpd -p 8080 -h " + path), 0);
    uint16_t free = 0;
    ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), free));
    EXPECT_TRUE(sandbox->setForwards({{free, 8080}}).empty());
    EXPECT_EQ(shell("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(free) + "/index.html", &output), 0);
    EXPECT_EQ(output, "inside the sandbox\n");
    sandbox->stop();
    std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace korvane
