#include <gtest/gtest.h>

#include <poll.h>

#include <mutex>
#include <set>
#include <tuple>
#include <filesystem>
#include <fstream>

#include "hypervisor/network/PortListener.h"
#include "hypervisor/network/SandboxNetwork.h"
#include "hypervisor/network/tests/LoopbackHTTPServer.h"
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
