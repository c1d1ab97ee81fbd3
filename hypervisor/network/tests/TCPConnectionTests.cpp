#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <filesystem>
#include <thread>

#include "hypervisor/network/TCPConnection.h"
#include "hypervisor/network/tests/NetworkHarness.h"

namespace korvane {
namespace {

using namespace test;
using namespace std::chrono_literals;

const uint32_t guest = ip(10, 0, 2, 15);
const uint32_t gateway = ip(10, 0, 2, 2);

bool isTCPFlags(const Bytes& f, uint8_t flags) { return isTCP(f) && tcpFlags(f) == flags; }

// A guest-side view of one connection through the harness.
struct GuestConnection {
    NetworkHarness& h;
    uint16_t guestPort;
    uint32_t remote;
    uint16_t remotePort;
    uint32_t sequence = 1000;     // next guest sequence number
    uint32_t acknowledged = 0;    // what the guest acknowledges
    uint16_t window = 65535;

    void segment(uint8_t flags, const Bytes& payload = {}, const Bytes& options = {}) {
        h.send(tcpFrame(guest, remote, guestPort, remotePort, sequence, acknowledged, flags, window, options, payload));
    }
    std::optional<NetworkFrame> expect(uint8_t flags) {
        return h.waitFor([&](const Bytes& f) { return isTCPFlags(f, flags) && readUInt16BE(f, 36) == guestPort; });
    }
};

int acceptWithin(int listener, int milliseconds = 3000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, milliseconds) != 1) return -1;
    return ::accept(listener, nullptr, nullptr);
}

// Opens a connection from the guest to a host listener; returns the host's accepted end.
int establish(GuestConnection& c, int listener, const Bytes& options = {0x02, 0x04, 0x23, 0x28, 0x01, 0x03, 0x03, 0x07}) {
    c.segment(TCPHeader::SYN, {}, options);
    auto synAck = c.expect(TCPHeader::SYN | TCPHeader::ACK);
    if (!synAck) return -1;
    EXPECT_EQ(readUInt32BE(synAck->bytes, 42), c.sequence + 1);
    EXPECT_TRUE(checksumsValid(synAck->bytes));
    c.sequence += 1;
    c.acknowledged = readUInt32BE(synAck->bytes, 38) + 1;
    c.segment(TCPHeader::ACK);
    return acceptWithin(listener);
}

TEST(TCPConnection, HandshakeWaitsForTheHostAndAnnouncesOptions) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    struct Case {
        const char* name;
        Bytes options;
        Bytes synAckOptions;
        size_t segment;  // payload of full segments toward the guest
    } cases[] = {
        {"MSS 9000 and scale 7", {0x02, 0x04, 0x23, 0x28, 0x01, 0x03, 0x03, 0x07}, {2, 4, 5, 0xB4, 1, 3, 3, 6}, 1460},
        {"MSS 20 and scale 15", {0x02, 0x04, 0x00, 0x14, 0x01, 0x03, 0x03, 0x0F}, {2, 4, 5, 0xB4, 1, 3, 3, 6}, 64},
        {"no options", {}, {2, 4, 5, 0xB4}, 536},
    };
    uint16_t guestPort = 40000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkHarness h;
        GuestConnection g{h, guestPort++, gateway, port};
        g.segment(TCPHeader::SYN, {}, c.options);
        auto synAck = g.expect(TCPHeader::SYN | TCPHeader::ACK);
        ASSERT_TRUE(synAck);
        const Bytes& s = synAck->bytes;
        EXPECT_EQ(readUInt32BE(s, 26), gateway);
        EXPECT_EQ(readUInt16BE(s, 34), port);
        EXPECT_EQ(readUInt32BE(s, 42), 1001u);
        EXPECT_EQ(readUInt16BE(s, 48), 65535);
        EXPECT_EQ(Bytes(s.begin() + 54, s.end()), c.synAckOptions);
        g.sequence = 1001;
        g.acknowledged = readUInt32BE(s, 38) + 1;
        g.segment(TCPHeader::ACK);
        int host = acceptWithin(listener);
        ASSERT_GE(host, 0);
        Bytes data(3000, 0x61);
        ASSERT_EQ(::send(host, data.data(), data.size(), 0), 3000);
        auto first = g.expect(TCPHeader::PSH | TCPHeader::ACK);
        ASSERT_TRUE(first);
        EXPECT_EQ(tcpPayloadOf(first->bytes).size(), c.segment);
        EXPECT_EQ(readUInt32BE(first->bytes, 38), g.acknowledged);
        EXPECT_TRUE(checksumsValid(first->bytes));
        // Guest data reaches the host socket.
        g.segment(TCPHeader::PSH | TCPHeader::ACK, {'p', 'i', 'n', 'g'});
        char buffer[16];
        pollfd p{host, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        EXPECT_EQ(::recv(host, buffer, sizeof buffer, 0), 4);
        ::close(host);
    }
    ::close(listener);
}

TEST(TCPConnection, ResetsWhatItCannotConnect) {
    uint16_t closedPort = 0;
    ::close(hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), closedPort));
    NetworkHarness h;
    // A refused host connect: RST with ACK acknowledging the SYN.
    GuestConnection refused{h, 41000, gateway, closedPort, 5000};
    refused.segment(TCPHeader::SYN);
    auto reset = refused.expect(TCPHeader::RST | TCPHeader::ACK);
    ASSERT_TRUE(reset);
    EXPECT_EQ(readUInt32BE(reset->bytes, 42), 5001u);
    h.advance(200ms);  // a closed connection leaves the table at the next tick
    h.network->queue().sync([&] { EXPECT_EQ(h.network->connectionCount(), 0u); });

    // The relay's other ports, and the relay itself when switched off, are reset too.
    h.network->setAnswersDNS(false);
    struct Destination {
        uint32_t address;
        uint16_t port;
    } destinations[] = {{guest, 80}, {ip(10, 0, 2, 9), 80}, {ip(224, 0, 0, 1), 80}, {ip(10, 0, 2, 3), 80},
                        {ip(10, 0, 2, 3), 53}};
    for (const auto& [address, port] : destinations) {
        SCOPED_TRACE(ipv4String(address) + ":" + std::to_string(port));
        GuestConnection g{h, 41001, address, port, 7000};
        g.segment(TCPHeader::SYN);
        auto frames = h.take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(tcpFlags(frames[0].bytes), TCPHeader::RST | TCPHeader::ACK);
        EXPECT_EQ(readUInt32BE(frames[0].bytes, 42), 7001u);
    }
    // A stray ACK gets RST with its acknowledgment as sequence; a stray RST gets nothing.
    GuestConnection stray{h, 41002, gateway, closedPort, 1, 0xABCDEF01};
    stray.segment(TCPHeader::ACK, {1, 2, 3});
    auto frames = h.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(tcpFlags(frames[0].bytes), TCPHeader::RST);
    EXPECT_EQ(readUInt32BE(frames[0].bytes, 38), 0xABCDEF01u);
    stray.segment(TCPHeader::RST);
    EXPECT_TRUE(h.take().empty());
}

TEST(TCPConnection, RetransmitsWithBackoffWhileTheCardIsDrained) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    NetworkHarness h;
    GuestConnection g{h, 42000, gateway, port};
    int host = establish(g, listener);
    ASSERT_GE(host, 0);
    ASSERT_EQ(::send(host, "hello", 5, 0), 5);
    auto data = g.expect(TCPHeader::PSH | TCPHeader::ACK);
    ASSERT_TRUE(data);
    uint32_t sequence = readUInt32BE(data->bytes, 38);
    // Unanswered data comes again after 0.5, 1, 2, 4, 8 and 8 seconds.
    for (int wait : {500, 1000, 2000, 4000, 8000, 8000}) {
        SCOPED_TRACE(wait);
        h.advance(std::chrono::milliseconds(wait - 100));
        EXPECT_TRUE(h.take().empty());
        h.advance(200ms);
        auto frames = h.take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(readUInt32BE(frames[0].bytes, 38), sequence);
        EXPECT_EQ(tcpPayloadOf(frames[0].bytes), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }
    // Nothing is sent again while the card still has frames on their way to the guest.
    h.network->setIsDrained([] { return false; });
    h.advance(9000ms);
    EXPECT_TRUE(h.take().empty());
    h.network->setIsDrained([] { return true; });
    h.advance(200ms);
    EXPECT_EQ(h.take().size(), 1u);
    // Out-of-order guest data is not taken and brings a duplicate acknowledgment.
    uint32_t expected = g.sequence;
    g.sequence += 10;
    g.segment(TCPHeader::PSH | TCPHeader::ACK, {1, 2, 3});
    auto ack = g.expect(TCPHeader::ACK);
    ASSERT_TRUE(ack);
    EXPECT_EQ(readUInt32BE(ack->bytes, 42), expected);
    ::close(host);
    ::close(listener);
}

TEST(TCPConnection, HostReadsPauseWhileFourMiBWaitForTheGuest) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    NetworkHarness h;
    GuestConnection g{h, 42500, gateway, port};
    int host = establish(g, listener);
    ASSERT_GE(host, 0);
    std::thread sender([host] {
        Bytes data(10 << 20, 0x11);
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = ::send(host, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
    });
    auto payloadSeen = [&] {
        size_t total = 0;
        for (const auto& f : h.take())
            if (isTCP(f.bytes)) total += tcpPayloadOf(f.bytes).size();
        return total;
    };
    // The guest window (scaled by 128) is far larger: only the 4 MiB bound holds the host back.
    size_t seen = 0;
    for (int i = 0; i < 100 && seen < (4u << 20); ++i) {
        usleep(10000);
        seen += payloadSeen();
    }
    usleep(100000);
    seen += payloadSeen();
    EXPECT_EQ(seen, 4u << 20);
    // Acknowledging 2 MiB + 1 leaves less than 2 MiB waiting: reads resume.
    g.acknowledged += (2u << 20) + 1;
    g.segment(TCPHeader::ACK);
    size_t more = 0;
    for (int i = 0; i < 100 && more == 0; ++i) {
        usleep(10000);
        more += payloadSeen();
    }
    EXPECT_GT(more, 0u);
    ::shutdown(host, SHUT_RDWR);
    sender.join();
    ::close(host);
    ::close(listener);
}

TEST(TCPConnection, GivesUpAGuestThatNeverCompletesTheHandshake) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    NetworkHarness h;
    GuestConnection g{h, 43000, gateway, port};
    g.segment(TCPHeader::SYN);
    ASSERT_TRUE(g.expect(TCPHeader::SYN | TCPHeader::ACK));
    int host = acceptWithin(listener);
    ASSERT_GE(host, 0);
    int repeats = 0;
    for (int i = 0; i < 30; ++i) {
        h.advance(1100ms);
        for (const auto& f : h.take()) {
            if (tcpFlags(f.bytes) == (TCPHeader::SYN | TCPHeader::ACK)) ++repeats;
        }
    }
    EXPECT_EQ(repeats, TCPConnection::maximumSynAckRepeats);
    h.network->queue().sync([&] { EXPECT_EQ(h.network->connectionCount(), 0u); });
    char byte;
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    EXPECT_EQ(::recv(host, &byte, 1, 0), 0);  // the host client sees the connection closed
    ::close(host);
    ::close(listener);
}

TEST(TCPConnection, BoundsTheConnectionsOfOneGuest) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    UserNetwork::Settings settings;
    settings.maximumConnections = 2;
    NetworkHarness h(settings);
    for (uint16_t guestPort : {44000, 44001}) {
        GuestConnection g{h, guestPort, gateway, port};
        g.segment(TCPHeader::SYN);
        ASSERT_TRUE(g.expect(TCPHeader::SYN | TCPHeader::ACK));
    }
    GuestConnection third{h, 44002, gateway, port};
    third.segment(TCPHeader::SYN);
    EXPECT_TRUE(third.expect(TCPHeader::RST | TCPHeader::ACK));
    ::close(listener);
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Each NAT connection holds its socket and nothing more: the sources that watch it borrow it.
TEST(TCPConnection, EachConnectionCostsOneDescriptor) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    NetworkHarness h;
    std::vector<int> hosts;
    // The first connection also starts the event loop, which opens descriptors of its own.
    GuestConnection first{h, 45999, gateway, port};
    hosts.push_back(establish(first, listener));
    ASSERT_GE(hosts[0], 0);
    size_t before = openDescriptors();
    constexpr int connections = 8;
    for (uint16_t guestPort = 46000; guestPort < 46000 + connections; ++guestPort) {
        GuestConnection g{h, guestPort, gateway, port};
        int host = establish(g, listener);
        ASSERT_GE(host, 0);
        hosts.push_back(host);
    }
    h.network->queue().sync([&] { EXPECT_EQ(h.network->connectionCount(), size_t(connections) + 1); });
    // Each connection: our socket, and the accepted end the test holds.
    EXPECT_EQ(openDescriptors(), before + 2 * connections);
    for (int host : hosts) ::close(host);
    ::close(listener);
}

TEST(UserNetworkSettings, CapsFollowTheDescriptorLimit) {
    UserNetwork::Settings parts;
    const struct { uint64_t limit; size_t connections, flows; } cases[] = {
        {1 << 20, 1024, 1024},
        {10240, 1024, 1024},
        {4096, 1024, 1024},  // a hard limit of 4096 still serves every cap
        {3584, 1024, 1024},  // the caps and the reserve exactly
        {3583, 1023, 1023},
        {1024, 170, 170},
        {512, 0, 0},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto fitted = parts.fittedToDescriptorLimit(c.limit);
        EXPECT_EQ(fitted.maximumConnections, c.connections);
        EXPECT_EQ(fitted.maximumFlows, c.flows);
        EXPECT_EQ(fitted.maximumBufferedBytes, parts.maximumBufferedBytes);
    }
}

TEST(TCPConnection, BoundsTheBytesHeldForOneGuest) {
    uint16_t port = 0;
    int listener = hostSocket(SOCK_STREAM, ip(127, 0, 0, 1), port);
    UserNetwork::Settings settings;
    settings.maximumBufferedBytes = 10000;
    NetworkHarness h(settings);
    GuestConnection g{h, 45000, gateway, port};
    int host = establish(g, listener);
    ASSERT_GE(host, 0);
    Bytes data(50000, 0x42);
    ASSERT_EQ(::send(host, data.data(), data.size(), 0), 50000);
    // The guest acknowledges nothing: no more than the bound is read from the host.
    auto payloadSeen = [&] {
        size_t total = 0;
        for (const auto& f : h.take())
            if (isTCP(f.bytes)) total += tcpPayloadOf(f.bytes).size();
        return total;
    };
    usleep(100000);
    size_t first = payloadSeen();
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 10000u);
    // Acknowledging what came lets the rest follow, never more than the bound at a time.
    size_t total = first;
    for (int i = 0; i < 500 && total < data.size(); ++i) {
        g.acknowledged += uint32_t(first);
        g.segment(TCPHeader::ACK);
        h.advance(200ms);  // paused reads resume at the next tick once there is room
        usleep(2000);
        first = payloadSeen();
        EXPECT_LE(first, 10000u);
        total += first;
    }
    EXPECT_EQ(total, data.size());
    ::close(host);
    ::close(listener);
}

TEST(TCPConnection, ForwardedConnectionsOpenTowardTheGuest) {
    NetworkHarness h;
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    h.network->acceptForwarded(first[0], 80);
    h.network->acceptForwarded(second[0], 80);
    auto syn1 = h.waitFor([](const Bytes& f) { return isTCPFlags(f, TCPHeader::SYN); });
    auto syn2 = h.waitFor([](const Bytes& f) { return isTCPFlags(f, TCPHeader::SYN); });
    ASSERT_TRUE(syn1 && syn2);
    EXPECT_EQ(readUInt32BE(syn1->bytes, 26), gateway);
    EXPECT_EQ(readUInt16BE(syn1->bytes, 34), 49152);
    EXPECT_EQ(readUInt16BE(syn2->bytes, 34), 49153);
    EXPECT_EQ(readUInt16BE(syn1->bytes, 36), 80);
    EXPECT_EQ(Bytes(syn1->bytes.begin() + 54, syn1->bytes.end()), (Bytes{2, 4, 5, 0xB4, 1, 3, 3, 6}));

    // The second is answered: data flows from the host client to the guest.
    uint32_t ours = readUInt32BE(syn2->bytes, 38);
    h.send(tcpFrame(guest, gateway, 80, 49153, 9000, ours + 1, TCPHeader::SYN | TCPHeader::ACK, 65535, {2, 4, 5, 0xB4}));
    ASSERT_TRUE(h.waitFor([](const Bytes& f) { return isTCPFlags(f, TCPHeader::ACK) && readUInt16BE(f, 34) == 49153; }));
    ASSERT_EQ(::send(second[1], "abc", 3, 0), 3);
    auto data = h.waitFor([](const Bytes& f) { return isTCPFlags(f, TCPHeader::PSH | TCPHeader::ACK); });
    ASSERT_TRUE(data);
    EXPECT_EQ(tcpPayloadOf(data->bytes), (Bytes{'a', 'b', 'c'}));

    // The first never is: its SYN comes about once a second and it closes after 20 s.
    int syns = 0;
    for (int i = 0; i < 25; ++i) {
        h.advance(1000ms);
        for (const auto& f : h.take())
            if (isTCPFlags(f.bytes, TCPHeader::SYN) && readUInt16BE(f.bytes, 34) == 49152) ++syns;
    }
    EXPECT_GE(syns, 9);
    EXPECT_LE(syns, 20);
    char byte;
    EXPECT_EQ(::recv(first[1], &byte, 1, 0), 0);
    ::close(first[1]);
    ::close(second[1]);
}

TEST(ByteQueue, CompactsOnlyLargeConsumedPrefixes) {
    ByteQueue queue;
    Bytes block(100000, 7);
    queue.append(block);
    queue.removeFirst(60000);
    EXPECT_EQ(queue.count(), 40000u);
    queue.append(Bytes(10, 8));
    queue.removeFirst(40000);
    EXPECT_EQ(queue.count(), 10u);
    EXPECT_EQ(queue.data()[0], 8);
    queue.removeFirst(10);
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace korvane
