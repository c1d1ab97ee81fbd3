#include <gtest/gtest.h>

#include "hypervisor/network/FrameFitter.h"
#include "hypervisor/network/tests/TestFrames.h"

namespace korvane {
namespace {

using namespace test;

const uint32_t guestIP = ip(192, 168, 64, 5);
const uint32_t peerIP = ip(93, 184, 216, 34);

Bytes pattern(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

size_t tcpPayload(const Bytes& frame) { return frame.size() - 14 - 20 - size_t(frame[46] >> 4) * 4; }

TEST(FrameFitter, SegmentsLargeTCPWithFlagsSpread) {
    FrameFitter fitter(1514);
    // 9,014-byte frame: 54 bytes of headers and 8,960 payload bytes, with CWR, PSH and FIN set.
    Bytes frame = tcpFrame(guestIP, peerIP, 40000, 80, 1000, 5, 0x80 | 0x18 | 0x01, 512, {}, pattern(8960));
    ASSERT_EQ(frame.size(), 9014u);
    auto result = fitter.fit(frame);
    ASSERT_EQ(result.frames.size(), 7u);
    EXPECT_TRUE(result.replies.empty());
    Bytes joined;
    for (size_t k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        const Bytes& s = result.frames[k];
        EXPECT_EQ(tcpPayload(s), k < 6 ? 1460u : 200u);
        EXPECT_EQ(readUInt32BE(s, 38), 1000 + 1460 * k);
        EXPECT_EQ(readUInt16BE(s, 18), k);  // identification: the frame's own (0) + k
        uint8_t flags = s[47];
        EXPECT_EQ(bool(flags & 0x01), k == 6);
        EXPECT_EQ(bool(flags & 0x08), k == 6);
        EXPECT_EQ(bool(flags & 0x80), k == 0);
        EXPECT_TRUE(checksumsValid(s));
        joined.insert(joined.end(), s.begin() + 54, s.end());
    }
    EXPECT_EQ(joined, pattern(8960));
}

TEST(FrameFitter, SegmentsByTheGuestsSegmentSize) {
    FrameFitter fitter(1514);
    Bytes frame = tcpFrame(guestIP, peerIP, 40000, 80, 1, 1, 0x18, 512, {}, pattern(5000));
    uint8_t header[12] = {1, 1, 54, 0, 0xA8, 0x05, 34, 0, 16, 0, 0, 0};  // GSO TCPv4, size 1,448
    auto result = fitter.fitWithHeader(header, frame);
    ASSERT_EQ(result.frames.size(), 4u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(tcpPayload(result.frames[k]), 1448u);
    EXPECT_EQ(tcpPayload(result.frames[3]), 5000u - 3 * 1448);
    for (const auto& s : result.frames) EXPECT_TRUE(checksumsValid(s));
}

TEST(FrameFitter, CompletesPartialChecksums) {
    FrameFitter fitter(1514);
    Bytes frame = udpFrame(guestIP, peerIP, 5000, 53, pattern(100));
    // Leave only the pseudo-header's sum in the field, as a guest with checksum offload does.
    uint8_t pseudo[12];
    writeUInt32BE(pseudo, guestIP);
    writeUInt32BE(pseudo + 4, peerIP);
    pseudo[8] = 0;
    pseudo[9] = 17;
    writeUInt16BE(pseudo + 10, 108);
    writeUInt16BE(&frame[40], internetChecksum(pseudo));
    uint8_t header[12] = {1, 0, 0, 0, 0, 0, 34, 0, 6, 0, 0, 0};
    auto result = fitter.fitWithHeader(header, frame);
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_TRUE(checksumsValid(result.frames[0]));
}

TEST(FrameFitter, FragmentsOrAnswersLargeIPv4) {
    FrameFitter fitter(1514);
    const MACAddress group = {0x01, 0x00, 0x5e, 0, 0, 1};
    struct Case {
        const char* name;
        uint16_t flags;
        MACAddress destination;
        size_t fragments;
        size_t replies;
    } cases[] = {
        {"may fragment", 0, peerMAC, 3, 0},
        {"don't fragment, unicast", 0x4000, peerMAC, 0, 1},
        {"don't fragment, group", 0x4000, group, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = ethernet(c.destination, guestMAC, 0x0800,
                               ipv4(guestIP, peerIP, 17, udp(guestIP, peerIP, 1, 2, pattern(3992)), c.flags));
        ASSERT_EQ(frame.size(), 14u + 4020);
        auto result = fitter.fit(frame);
        ASSERT_EQ(result.frames.size(), c.fragments);
        ASSERT_EQ(result.replies.size(), c.replies);
        if (c.fragments) {
            const size_t sizes[] = {1480, 1480, 1040}, offsets[] = {0, 185, 370};
            for (size_t k = 0; k < 3; ++k) {
                const Bytes& f = result.frames[k];
                EXPECT_EQ(f.size() - 34, sizes[k]);
                EXPECT_EQ(readUInt16BE(f, 20) & 0x1FFF, offsets[k]);
                EXPECT_EQ(bool(f[20] & 0x20), k < 2);
                EXPECT_FALSE(f[20] & 0x40);
                EXPECT_TRUE(checksumsValid(f));
            }
        }
        if (c.replies) {
            const Bytes& r = result.replies[0];
            EXPECT_EQ(r.size(), 14u + 20 + 8 + 28);
            EXPECT_EQ(r[34], 3);
            EXPECT_EQ(r[35], 4);
            EXPECT_EQ(readUInt16BE(r, 40), 1500);
            EXPECT_EQ(readUInt32BE(r, 26), peerIP);
            EXPECT_EQ(readUInt32BE(r, 30), guestIP);
            EXPECT_TRUE(checksumsValid(r));
        }
    }
}

TEST(FrameFitter, AnswersOversizedIPv6WithPacketTooBig) {
    FrameFitter fitter(1514);
    Bytes ip6(40, 0);
    ip6[0] = 0x60;
    writeUInt16BE(&ip6[4], 3000);
    ip6[6] = 17;
    ip6[7] = 64;
    ip6[8] = 0xfd;   // source fd00::5
    ip6[23] = 5;
    ip6[24] = 0xfd;  // destination fd00::9
    ip6[39] = 9;
    Bytes payload = pattern(3000);
    ip6.insert(ip6.end(), payload.begin(), payload.end());
    auto unicast = fitter.fit(ethernet(peerMAC, guestMAC, 0x86DD, ip6));
    ASSERT_EQ(unicast.replies.size(), 1u);
    EXPECT_TRUE(unicast.frames.empty());
    const Bytes& r = unicast.replies[0];
    EXPECT_EQ(r.size(), 1294u);
    EXPECT_EQ(r[54], 2);
    EXPECT_EQ(readUInt32BE(r, 58), 1500u);
    EXPECT_EQ(r[37], 9);  // source: the answered frame's destination
    EXPECT_EQ(r[53], 5);
    // ICMPv6 checksum over pseudo-header and message.
    uint32_t sum = checksumAdd(0, std::span(r).subspan(22, 32));
    uint8_t tail[6] = {0, 0, uint8_t((r.size() - 54) >> 8), uint8_t(r.size() - 54), 0, 58};
    sum = checksumAdd(sum, tail);
    sum = checksumAdd(sum, std::span(r).subspan(54));
    EXPECT_EQ(checksumFold(sum), 0xFFFF);
    auto group = fitter.fit(ethernet({0x33, 0x33, 0, 0, 0, 1}, guestMAC, 0x86DD, ip6));
    EXPECT_TRUE(group.replies.empty());
    EXPECT_TRUE(group.frames.empty());
}

TEST(FrameFitter, ClampsMSSOfSynsOnly) {
    FrameFitter fitter(1514);
    struct Case {
        const char* name;
        uint8_t flags;
        uint16_t mss;
        bool changed;
        uint16_t expected;
    } cases[] = {
        {"jumbo SYN", 0x02, 8960, true, 1460},
        {"small SYN", 0x02, 1200, false, 1200},
        {"not a SYN", 0x10, 8960, false, 8960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = tcpFrame(peerIP, guestIP, 80, 40000, 1, 0, c.flags, 65535,
                               {0x01, 0x01, 0x02, 0x04, uint8_t(c.mss >> 8), uint8_t(c.mss), 0x00, 0x00});
        EXPECT_EQ(fitter.clampMSS(frame), c.changed);
        EXPECT_EQ(readUInt16BE(frame, 58), c.expected);
        EXPECT_TRUE(checksumsValid(frame));
    }
    EXPECT_EQ(FrameFitter(1280).maximumFrame(), 1294);
}

Bytes dhcpRequestFrame(uint8_t type, uint32_t requested, bool withServer, uint32_t clientAddress = 0) {
    Bytes options = {53, 1, type};
    if (requested) options.insert(options.end(), {50, 4, uint8_t(requested >> 24), uint8_t(requested >> 16),
                                                  uint8_t(requested >> 8), uint8_t(requested)});
    if (withServer) options.insert(options.end(), {54, 4, 192, 168, 64, 1});
    return ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, guestMAC, 0x0800,
                    ipv4(0, 0xFFFFFFFF, 17, udp(0, 0xFFFFFFFF, 68, 67, dhcpMessage(1, options, clientAddress))));
}

TEST(FrameFitter, RefusesForeignAddressesWithDHCPNAK) {
    auto shared = [] { return std::optional(FrameFitter::Subnet{ip(192, 168, 64, 1), 0xFFFFFF00}); };
    auto linkLocal = [] { return std::optional(FrameFitter::Subnet{ip(169, 254, 3, 1), 0xFFFF0000}); };
    auto nak = FrameFitter::answerDHCP(dhcpRequestFrame(3, ip(10, 1, 2, 3), false), shared);
    ASSERT_TRUE(nak);
    const Bytes& f = *nak;
    EXPECT_EQ(f.size(), 292u);
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), (Bytes{0x52, 0x55, 0xc0, 0xa8, 0x40, 0x01}));
    EXPECT_EQ(readUInt32BE(f, 26), ip(192, 168, 64, 1));
    EXPECT_EQ(readUInt32BE(f, 30), 0xFFFFFFFFu);
    EXPECT_EQ(readUInt32BE(f, 46), 0xCAFEF00Du);
    EXPECT_EQ(Bytes(f.begin() + 282, f.end()), (Bytes{53, 1, 6, 54, 4, 192, 168, 64, 1, 255}));
    EXPECT_TRUE(checksumsValid(f));

    struct Case {
        const char* name;
        Bytes frame;
        bool linkLocalNetwork;
    } silent[] = {
        {"address inside the subnet", dhcpRequestFrame(3, ip(192, 168, 64, 7), false), false},
        {"with a server identifier", dhcpRequestFrame(3, ip(10, 1, 2, 3), true), false},
        {"a discover", dhcpRequestFrame(1, ip(10, 1, 2, 3), false), false},
        {"a renewal with a client address", dhcpRequestFrame(3, ip(10, 1, 2, 3), false, ip(10, 1, 2, 3)), false},
        {"link-local network", dhcpRequestFrame(3, ip(10, 1, 2, 3), false), true},
    };
    for (const auto& c : silent) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(FrameFitter::answerDHCP(c.frame, c.linkLocalNetwork ? std::function(linkLocal)
                                                                         : std::function(shared)));
    }
}

TEST(FrameFitter, KeepsDHCPOffersLocal) {
    Bytes options = {1, 4, 255, 255, 255, 0, 3, 4, 192, 168, 64, 1, 6, 4, 192, 168, 64, 1,
                     51, 4, 0, 1, 0x51, 0x80, 54, 4, 192, 168, 64, 1};
    for (bool zeroChecksum : {false, true}) {
        SCOPED_TRACE(zeroChecksum);
        Bytes frame = ethernet(guestMAC, peerMAC, 0x0800,
                               ipv4(ip(192, 168, 64, 1), ip(192, 168, 64, 5), 17,
                                    udp(ip(192, 168, 64, 1), ip(192, 168, 64, 5), 67, 68, dhcpMessage(2, options))));
        if (zeroChecksum) frame[40] = frame[41] = 0;
        size_t size = frame.size();
        FrameFitter::keepLocal(frame);
        ASSERT_EQ(frame.size(), size);
        size_t o = 14 + 20 + 8 + 240;
        EXPECT_EQ(Bytes(frame.begin() + long(o), frame.begin() + long(o) + 6), (Bytes{1, 4, 255, 255, 255, 0}));
        EXPECT_EQ(Bytes(frame.begin() + long(o) + 6, frame.begin() + long(o) + 18), Bytes(12, 0));
        EXPECT_EQ(frame[o + 18], 51);
        EXPECT_EQ(frame[o + 24], 54);
        if (zeroChecksum) {
            EXPECT_EQ(readUInt16BE(frame, 40), 0);
        } else {
            EXPECT_TRUE(checksumsValid(frame));
        }
    }
}

TEST(FrameFitter, SenderAddresses) {
    EXPECT_EQ(FrameFitter::senderAddress(arpRequest(guestMAC, ip(192, 168, 64, 5), ip(192, 168, 64, 1))),
              ip(192, 168, 64, 5));
    EXPECT_FALSE(FrameFitter::senderAddress(dhcpRequestFrame(1, 0, false)));
    EXPECT_EQ(ipv4String(ip(10, 0, 2, 15)), "10.0.2.15");
}

}  // namespace
}  // namespace korvane
