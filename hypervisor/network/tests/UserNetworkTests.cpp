#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <fstream>

#include "hypervisor/network/NetworkTrace.h"
#include "hypervisor/network/tests/NetworkHarness.h"

namespace korvane {
namespace {

using namespace test;
using namespace std::chrono_literals;

const uint32_t guest = ip(10, 0, 2, 15);
const uint32_t gateway = ip(10, 0, 2, 2);
const uint32_t dns = ip(10, 0, 2, 3);

TEST(UserNetwork, AnswersARPForTheSubnetOnly) {
    NetworkHarness h;
    struct Case {
        const char* name;
        uint32_t target;
        uint16_t operation;
        bool answered;
    } cases[] = {
        {"gateway", gateway, 1, true},      {"DNS relay", dns, 1, true},
        {"unused address", ip(10, 0, 2, 77), 1, true}, {"the guest itself", guest, 1, false},
        {"outside", ip(192, 168, 1, 1), 1, false},     {"an ARP reply", gateway, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.send(arpRequest(guestMAC, guest, c.target, c.operation));
        auto frames = h.take();
        ASSERT_EQ(frames.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        const Bytes& r = frames[0].bytes;
        EXPECT_FALSE(frames[0].isIPv4);
        ASSERT_EQ(r.size(), 42u);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(guestMAC.begin(), guestMAC.end()));
        EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 28), Bytes(peerMAC.begin(), peerMAC.end()));
        EXPECT_EQ(readUInt16BE(r, 20), 2);
        EXPECT_EQ(readUInt32BE(r, 28), c.target);
        EXPECT_EQ(readUInt32BE(r, 38), guest);
    }
}

Bytes echoRequest(uint16_t identifier, uint16_t sequence, const Bytes& data) {
    Bytes m = {8, 0, 0, 0, uint8_t(identifier >> 8), uint8_t(identifier), uint8_t(sequence >> 8), uint8_t(sequence)};
    m.insert(m.end(), data.begin(), data.end());
    writeUInt16BE(&m[2], uint16_t(~internetChecksum(m)));
    return m;
}

TEST(UserNetwork, AnswersPingsOfItsOwnAddresses) {
    NetworkHarness h;
    Bytes data = {1, 2, 3, 4, 5};
    h.send(ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, gateway, 1, echoRequest(0x1234, 7, data))));
    auto frames = h.take();
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& r = frames[0].bytes;
    EXPECT_TRUE(frames[0].isIPv4);
    EXPECT_EQ(readUInt16BE(r, 18), 1);  // the first packet the network sends
    EXPECT_EQ(readUInt32BE(r, 26), gateway);
    EXPECT_EQ(readUInt32BE(r, 30), guest);
    EXPECT_EQ(r[34], 0);
    EXPECT_EQ(readUInt16BE(r, 38), 0x1234);
    EXPECT_EQ(readUInt16BE(r, 40), 7);
    EXPECT_EQ(Bytes(r.begin() + 42, r.end()), data);
    EXPECT_TRUE(checksumsValid(r));

    for (uint32_t silent : {ip(10, 0, 2, 9), 0xFFFFFFFFu}) {
        h.send(ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, silent, 1, echoRequest(1, 1, data))));
        EXPECT_TRUE(h.take().empty());
    }
    // A large echo comes back in fragments sharing one identification, all followed by one flush.
    int flushes = h.flushes;
    h.send(ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, dns, 1, echoRequest(9, 9, Bytes(28000, 0x77)))));
    auto fragments = h.take();
    ASSERT_EQ(fragments.size(), 19u);  // 28,008 bytes in pieces of 1,480
    for (const auto& f : fragments) EXPECT_EQ(readUInt16BE(f.bytes, 18), readUInt16BE(fragments[0].bytes, 18));
    EXPECT_FALSE(fragments.back().bytes[20] & 0x20);
    EXPECT_EQ(h.flushes, flushes + 1);
}

TEST(UserNetwork, RelaysPingsToTheOutside) {
    // Unprivileged ICMP sockets where the host allows them, a raw socket otherwise (root).
    if (geteuid() != 0) {
        int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        if (probe < 0) GTEST_SKIP() << "needs root or net.ipv4.ping_group_range covering this group";
        ::close(probe);
    }
    NetworkHarness h;
    const uint32_t loopback = ip(127, 0, 0, 1);
    h.send(ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, loopback, 1, echoRequest(0x4242, 3, {9, 9}))));
    auto reply = h.waitFor([&](const Bytes& f) { return f.size() >= 42 && f[23] == 1 && f[34] == 0; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(readUInt32BE(reply->bytes, 26), loopback);
    EXPECT_EQ(readUInt16BE(reply->bytes, 38), 0x4242);  // the guest's identifier restored
    EXPECT_EQ(readUInt16BE(reply->bytes, 40), 3);
    EXPECT_TRUE(checksumsValid(reply->bytes));
    h.network->queue().sync([&] { EXPECT_EQ(h.network->pingFlowCount(), 1u); });
    h.advance(10001ms);
    h.network->queue().sync([&] { EXPECT_EQ(h.network->pingFlowCount(), 0u); });
}

TEST(UserNetwork, DropsWhatItDoesNotHandle) {
    NetworkHarness h;
    Bytes ping = echoRequest(1, 1, {});
    Bytes good = ipv4(guest, gateway, 1, ping);
    Bytes shortHeader = good;
    shortHeader[0] = 0x44;
    Bytes version6 = good;
    version6[0] = 0x65;
    struct Case {
        const char* name;
        Bytes frame;
        bool answered;
    } cases[] = {
        {"IPv6", ethernet(peerMAC, guestMAC, 0x86DD, good), false},
        {"more fragments", ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, gateway, 1, ping, 0x2000)), false},
        {"fragment offset", ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, gateway, 1, ping, 0x0001)), false},
        {"don't fragment", ethernet(peerMAC, guestMAC, 0x0800, ipv4(guest, gateway, 1, ping, 0x4000)), true},
        {"header length 16", ethernet(peerMAC, guestMAC, 0x0800, shortHeader), false},
        {"version 6 in an IPv4 frame", ethernet(peerMAC, guestMAC, 0x0800, version6), false},
        {"13 bytes", Bytes(13, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.send(c.frame);
        EXPECT_EQ(h.take().size(), c.answered ? 1u : 0u);
    }
    // An offloaded segment's total length is not trusted; without offload a zero length drops it.
    Bytes zeroLength = ethernet(peerMAC, guestMAC, 0x0800, good);
    writeUInt16BE(&zeroLength[16], 0);
    h.send(zeroLength, true);
    EXPECT_EQ(h.take().size(), 1u);
    h.send(zeroLength, false);
    EXPECT_EQ(h.take().size(), 0u);
}

TEST(UserNetwork, ServesDHCP) {
    NetworkHarness h;
    std::vector<std::string> traces;
    setNetworkTraceSink([&](const std::string& category, const std::string& message) {
        traces.push_back(category + ": " + message);
    });
    struct Case {
        const char* name;
        Bytes options;
        uint8_t op;
        bool cookie;
        int answer;  // 0: none
        const char* trace;
    } cases[] = {
        {"discover", {53, 1, 1}, 1, true, 2, "net: DHCP offer"},
        {"request for another address", {53, 1, 3, 50, 4, 192, 168, 0, 7}, 1, true, 5, "net: DHCP acknowledged"},
        {"inform", {53, 1, 8}, 1, true, 5, "net: DHCP acknowledged"},
        {"release", {53, 1, 7}, 1, true, 0, nullptr},
        {"decline", {53, 1, 4}, 1, true, 0, nullptr},
        {"no message type", {}, 1, true, 0, nullptr},
        {"a reply", {53, 1, 1}, 2, true, 0, nullptr},
        {"no magic cookie", {53, 1, 1}, 1, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traces.clear();
        uint32_t client = c.answer == 5 && c.options[2] == 8 ? ip(10, 0, 2, 99) : 0;
        h.send(ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, guestMAC, 0x0800,
                        ipv4(0, 0xFFFFFFFF, 17, udp(0, 0xFFFFFFFF, 68, 67, dhcpMessage(c.op, c.options, client, c.cookie)))));
        auto frames = h.take();
        ASSERT_EQ(frames.size(), c.answer ? 1u : 0u);
        if (!c.answer) {
            EXPECT_TRUE(traces.empty());
            continue;
        }
        EXPECT_EQ(traces, std::vector<std::string>{c.trace});
        const Bytes& f = frames[0].bytes;
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(6, 0xff));
        EXPECT_EQ(readUInt32BE(f, 26), gateway);
        EXPECT_EQ(readUInt32BE(f, 30), 0xFFFFFFFFu);
        EXPECT_EQ(readUInt16BE(f, 34), 67);
        EXPECT_EQ(readUInt16BE(f, 36), 68);
        EXPECT_TRUE(checksumsValid(f));
        Bytes bootp(f.begin() + 42, f.end());
        EXPECT_EQ(bootp[0], 2);
        EXPECT_EQ(readUInt32BE(bootp, 4), 0xCAFEF00Du);
        bool inform = c.options[2] == 8;
        EXPECT_EQ(readUInt32BE(bootp, 12), inform ? ip(10, 0, 2, 99) : 0u);
        EXPECT_EQ(readUInt32BE(bootp, 16), inform ? 0u : guest);
        EXPECT_EQ(readUInt32BE(bootp, 20), gateway);
        Bytes options(bootp.begin() + 240, bootp.end());
        Bytes expected = {53, 1, uint8_t(c.answer), 54, 4, 10, 0, 2, 2};
        if (!inform) expected.insert(expected.end(), {51, 4, 0, 1, 0x51, 0x80});
        expected.insert(expected.end(), {1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 2, 2, 6, 4, 10, 0, 2, 3, 255});
        EXPECT_EQ(options, expected);
        EXPECT_EQ(bootp.size(), inform ? 268u : 274u);
    }
    setNetworkTraceSink(nullptr);
}

class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/brisel-network-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

TEST(UserNetwork, FindsTheResolver) {
    struct Case {
        const char* name;
        std::string text;
        uint32_t expected;
    } cases[] = {
        {"first IPv4 line", "# comment\nnameserver ::1\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n", ip(192, 0, 2, 53)},
        {"extra spaces", "  nameserver   192.0.2.9  \n", ip(192, 0, 2, 9)},
        {"tab is not a separator", "nameserver\t192.0.2.9\n", ip(203, 0, 113, 1)},
        {"malformed", "nameserver 300.1.1.1\n", ip(203, 0, 113, 1)},
        {"empty", "", ip(203, 0, 113, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.text);
        UserNetwork::Settings settings;
        settings.resolverFile = file.path;
        settings.fallbackResolver = ip(203, 0, 113, 1);
        NetworkHarness h(settings);
        EXPECT_EQ(h.network->resolverAddress(), c.expected);
    }
}

TEST(UserNetwork, RelaysUDPAndExpiresFlows) {
    uint16_t port = 0;
    int server = hostSocket(SOCK_DGRAM, ip(127, 0, 0, 1), port);
    ASSERT_GE(server, 0);
    NetworkHarness h;
    h.send(udpFrame(guest, gateway, 5555, port, {'h', 'i'}));
    char buffer[8192];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    ASSERT_EQ(recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 2);
    // A 4,000-byte answer comes back from 10.0.2.2 at the same port, in three fragments.
    Bytes answer(4000, 0x5a);
    sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    std::vector<Bytes> fragments;
    for (int i = 0; i < 3; ++i) {
        auto f = h.waitFor([](const Bytes& f) { return isUDP(f); });
        ASSERT_TRUE(f);
        fragments.push_back(f->bytes);
    }
    EXPECT_EQ(readUInt32BE(fragments[0], 26), gateway);
    EXPECT_EQ(readUInt16BE(fragments[0], 34), port);
    EXPECT_EQ(readUInt16BE(fragments[0], 36), 5555);
    EXPECT_EQ(readUInt16BE(fragments[0], 18), readUInt16BE(fragments[2], 18));
    EXPECT_EQ(fragments[0].size() - 34, 1480u);
    EXPECT_EQ(fragments[2].size() - 34, 4008u - 2960);
    EXPECT_FALSE(fragments[2][20] & 0x20);
    EXPECT_TRUE(fragments[0][20] & 0x20);

    // Flows to other ports live 60 s without traffic; dropped ones close their socket.
    h.advance(59000ms);
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 1u); });
    h.advance(1500ms);
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 0u); });

    // Multicast, broadcast and unused subnet addresses are dropped.
    for (uint32_t silent : {ip(10, 0, 2, 9), ip(239, 255, 255, 250), 0xFFFFFFFFu}) h.send(udpFrame(guest, silent, 1, 9, {1}));
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 0u); });
    ::close(server);
}

TEST(UserNetwork, RelaysDNSToTheResolverOfTheFile) {
    // A name server on a loopback address of our own at port 53.
    uint16_t port = 53;
    int server = hostSocket(SOCK_DGRAM, ip(127, 0, 3, 53), port);
    if (server < 0) GTEST_SKIP() << "cannot bind 127.0.3.53:53 (needs root)";
    TempFile file("nameserver 127.0.3.53\n");
    UserNetwork::Settings settings;
    settings.resolverFile = file.path;
    NetworkHarness h(settings);
    h.send(udpFrame(guest, dns, 4444, 53, {'q'}));
    char buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    ASSERT_EQ(recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 1);
    sendto(server, "a", 1, 0, reinterpret_cast<sockaddr*>(&from), length);
    auto reply = h.waitFor([](const Bytes& f) { return isUDP(f); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(readUInt32BE(reply->bytes, 26), dns);
    EXPECT_EQ(readUInt16BE(reply->bytes, 34), 53);
    // DNS flows end after 10 s of silence.
    h.advance(10500ms);
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 0u); });
    // Other ports of the relay, and the relay switched off, are dropped.
    h.send(udpFrame(guest, dns, 4444, 5353, {'q'}));
    h.network->setAnswersDNS(false);
    h.send(udpFrame(guest, dns, 4445, 53, {'q'}));
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 0u); });
    ::close(server);
}

TEST(UserNetwork, BoundsTheFlowsOfOneGuest) {
    UserNetwork::Settings settings;
    settings.maximumFlows = 2;
    NetworkHarness h(settings);
    uint16_t port = 0;
    int server = hostSocket(SOCK_DGRAM, ip(127, 0, 0, 1), port);
    for (uint16_t source : {1000, 1001, 1002}) h.send(udpFrame(guest, gateway, source, port, {1}));
    h.network->queue().sync([&] { EXPECT_EQ(h.network->udpFlowCount(), 2u); });
    ::close(server);
}

TEST(UserNetwork, RefusesFlowsThePolicyForbids) {
    NetworkHarness h;
    std::vector<std::tuple<uint32_t, uint16_t, uint8_t>> refused;
    h.network->setRefuses([](uint32_t address) { return address == ip(127, 0, 0, 1); });
    h.network->setRefused([&](uint32_t a, uint16_t p, uint8_t protocol) { refused.emplace_back(a, p, protocol); });
    h.send(udpFrame(guest, gateway, 1000, 9999, {1}));
    h.send(tcpFrame(guest, gateway, 1001, 9999, 100, 0, 0x02, 65535));
    auto frames = h.take();
    ASSERT_EQ(frames.size(), 1u);  // the SYN's reset
    EXPECT_EQ(tcpFlags(frames[0].bytes), 0x14);
    EXPECT_EQ(readUInt32BE(frames[0].bytes, 42), 101u);
    using R = std::tuple<uint32_t, uint16_t, uint8_t>;
    EXPECT_EQ(refused, (std::vector<R>{R{ip(127, 0, 0, 1), 9999, 17}, R{ip(127, 0, 0, 1), 9999, 6}}));
}

}  // namespace
}  // namespace korvane
