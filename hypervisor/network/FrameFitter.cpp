#include "hypervisor/network/FrameFitter.h"

#include <algorithm>
#include <array>

#include "hypervisor/network/Bytes.h"

namespace korvane {

namespace {

struct IPFacts {
    bool isIPv6 = false;
    size_t transport = 0;  // offset of the transport header
    uint8_t protocol = 0;
    bool dontFragment = false;
    bool isFragment = false;
    size_t tcpHeaderLength = 0;  // 0 when not a usable TCP header
};

std::optional<IPFacts> ipFacts(std::span<const uint8_t> f) {
    IPFacts facts;
    if (f.size() >= 34 && readUInt16BE(f, 12) == 0x0800 && (f[14] >> 4) == 4) {
        size_t ihl = size_t(f[14] & 0x0F) * 4;
        if (ihl < 20 || 14 + ihl > f.size()) return std::nullopt;
        facts.transport = 14 + ihl;
        facts.protocol = f[23];
        facts.dontFragment = f[20] & 0x40;
        facts.isFragment = (f[20] & 0x3F) || f[21];
    } else if (f.size() >= 54 && readUInt16BE(f, 12) == 0x86DD && (f[14] >> 4) == 6) {
        facts.isIPv6 = true;
        facts.transport = 54;
        facts.protocol = f[20];
        facts.dontFragment = true;
    } else {
        return std::nullopt;
    }
    if (facts.protocol == 6 && f.size() - facts.transport >= 20) {
        uint8_t offset = f[facts.transport + 12];
        size_t length = size_t(offset >> 4) * 4;
        if (offset >= 0x50 && facts.transport + length <= f.size()) facts.tcpHeaderLength = length;
    }
    return facts;
}

FrameFitter::Frame trimmed(std::span<const uint8_t> f) {
    FrameFitter::Frame frame(f.begin(), f.end());
    auto facts = ipFacts(f);
    if (!facts) return frame;
    if (!facts->isIPv6) {
        size_t total = readUInt16BE(f, 16);
        if (total >= 20 && 14 + total < frame.size()) frame.resize(14 + total);
    } else {
        size_t payload = readUInt16BE(f, 18);
        if (payload != 0 && 54 + payload < frame.size()) frame.resize(54 + payload);
    }
    return frame;
}

// Recomputes a transport checksum whose field sits at transport + fieldOffset.
void transportChecksum(FrameFitter::Frame& f, const IPFacts& facts, size_t fieldOffset) {
    size_t field = facts.transport + fieldOffset;
    if (field + 2 > f.size()) return;
    f[field] = f[field + 1] = 0;
    uint32_t sum = facts.isIPv6 ? checksumAdd(0, std::span(f).subspan(22, 32)) : checksumAdd(0, std::span(f).subspan(26, 8));
    uint32_t length = uint32_t(f.size() - facts.transport);
    sum = checksumAdd(sum, std::array<uint8_t, 6>{0, facts.protocol, uint8_t(length >> 24), uint8_t(length >> 16),
                                                  uint8_t(length >> 8), uint8_t(length)});
    sum = checksumAdd(sum, std::span(f).subspan(facts.transport));
    uint16_t value = uint16_t(~checksumFold(sum));
    if (value == 0 && facts.protocol == 17) value = 0xFFFF;
    writeUInt16BE(&f[field], value);
}

void transportChecksum(FrameFitter::Frame& f, const IPFacts& facts) {
    transportChecksum(f, facts, facts.protocol == 6 ? 16 : 6);
}

void ipv4HeaderChecksum(FrameFitter::Frame& f) {
    size_t ihl = size_t(f[14] & 0x0F) * 4;
    f[24] = f[25] = 0;
    writeUInt16BE(&f[24], uint16_t(~internetChecksum(std::span(f).subspan(14, ihl))));
}

void lengthFix(FrameFitter::Frame& f, const IPFacts& facts) {
    if (!facts.isIPv6) {
        writeUInt16BE(&f[16], uint16_t(f.size() - 14));
        ipv4HeaderChecksum(f);
    } else {
        writeUInt16BE(&f[18], uint16_t(f.size() - 54));
    }
}

bool isGroupMAC(std::span<const uint8_t> f) { return f[0] & 1; }

}  // namespace

FrameFitter::FrameFitter(int maximumFrame) : m_maximumFrame(std::max(maximumFrame, 1294)) {}

bool FrameFitter::clampMSS(Frame& frame) const {
    Frame t = trimmed(frame);
    auto facts = ipFacts(t);
    if (!facts || facts->protocol != 6 || facts->isFragment || facts->tcpHeaderLength < 20) return false;
    if (!(t[facts->transport + 13] & 0x02)) return false;
    size_t at = facts->transport + 20;
    size_t end = facts->transport + facts->tcpHeaderLength;
    while (at < end) {
        uint8_t kind = t[at];
        if (kind == 1) {
            ++at;
            continue;
        }
        if (kind == 0 || at + 1 >= end) break;
        uint8_t length = t[at + 1];
        if (length < 2 || at + length > end) break;
        if (kind == 2 && length == 4) {
            long allowed = long(m_maximumFrame) - long(facts->transport + 20);
            uint16_t value = readUInt16BE(t, at + 2);
            if (allowed < 0 || allowed >= value) return false;
            writeUInt16BE(&t[at + 2], uint16_t(allowed));
            transportChecksum(t, *facts);
            frame = std::move(t);
            return true;
        }
        at += length;
    }
    return false;
}

FrameFitter::Result FrameFitter::fit(Frame input) const {
    Result result;
    Frame frame = trimmed(input);
    clampMSS(frame);
    if (frame.size() <= size_t(m_maximumFrame)) {
        result.frames.push_back(std::move(frame));
        return result;
    }
    auto facts = ipFacts(frame);
    if (frame.size() > 65549 || !facts) return result;
    if (facts->protocol == 6 && !facts->isFragment && facts->tcpHeaderLength >= 20) {
        result.frames = segment(frame, 0);
        return result;
    }
    if (facts->isIPv6) {
        if (!isGroupMAC(frame)) result.replies.push_back(packetTooBig(frame));
        return result;
    }
    if (facts->dontFragment && !isGroupMAC(frame)) {
        result.replies.push_back(fragmentationNeeded(frame));
        return result;
    }
    result.frames = fragment(frame);
    return result;
}

FrameFitter::Result FrameFitter::fitWithHeader(std::span<const uint8_t> header, Frame frame) const {
    if (header.size() < 10) return fit(std::move(frame));
    uint8_t flags = header[0];
    uint8_t gsoType = header[1] & 0x7F;
    int gsoSize = header[4] | header[5] << 8;
    size_t checksumStart = size_t(header[6] | header[7] << 8);
    size_t checksumOffset = size_t(header[8] | header[9] << 8);
    if (gsoType == 1 || gsoType == 4) {
        auto facts = ipFacts(frame);
        if (facts && facts->protocol == 6 && !facts->isFragment && facts->tcpHeaderLength >= 20) {
            return {segment(frame, gsoSize), {}};
        }
    }
    if ((flags & 1) && checksumStart > 13 && checksumStart + checksumOffset + 2 <= frame.size()) {
        // The guest left the pseudo-header's sum in the field; the rest of the sum is ours to add.
        uint16_t value = uint16_t(~internetChecksum(std::span(frame).subspan(checksumStart)));
        if (value == 0 && checksumOffset == 6) value = 0xFFFF;
        writeUInt16BE(&frame[checksumStart + checksumOffset], value);
    }
    return fit(std::move(frame));
}

std::vector<FrameFitter::Frame> FrameFitter::segment(const Frame& frame, int mss) const {
    std::vector<Frame> out;
    auto facts = ipFacts(frame);
    size_t headerLength = facts->transport + facts->tcpHeaderLength;
    size_t payload = frame.size() - headerLength;
    long size = long(m_maximumFrame) - long(headerLength);
    if (mss > 0) size = std::min(size, long(mss));
    if (size <= 0) return out;
    if (payload <= size_t(size)) {
        Frame single = frame;
        lengthFix(single, *facts);
        transportChecksum(single, *facts);
        out.push_back(std::move(single));
        return out;
    }
    uint32_t sequence = readUInt32BE(frame, facts->transport + 4);
    uint8_t flags = frame[facts->transport + 13];
    uint16_t identification = facts->isIPv6 ? 0 : readUInt16BE(frame, 18);
    bool isSyn = flags & 0x02;
    size_t k = 0;
    for (size_t offset = 0; offset < payload; offset += size_t(size), ++k) {
        size_t length = std::min(size_t(size), payload - offset);
        bool last = offset + length == payload;
        Frame piece(frame.begin(), frame.begin() + long(headerLength));
        piece.insert(piece.end(), frame.begin() + long(headerLength + offset),
                     frame.begin() + long(headerLength + offset + length));
        writeUInt32BE(&piece[facts->transport + 4], sequence + uint32_t(offset));
        uint8_t pieceFlags = flags;
        if (!last) pieceFlags &= uint8_t(~0x09);
        if (k != 0) pieceFlags &= uint8_t(~0x80);
        piece[facts->transport + 13] = pieceFlags;
        if (!facts->isIPv6) writeUInt16BE(&piece[18], uint16_t(identification + k));
        lengthFix(piece, *facts);
        transportChecksum(piece, *facts);
        out.push_back(std::move(piece));
        if (isSyn) break;
    }
    return out;
}

std::vector<FrameFitter::Frame> FrameFitter::fragment(const Frame& frame) const {
    std::vector<Frame> out;
    auto facts = ipFacts(frame);
    size_t headerLength = facts->transport;
    size_t payload = frame.size() - headerLength;
    size_t ownOffset = size_t(readUInt16BE(frame, 20) & 0x1FFF) * 8;
    long room = long(m_maximumFrame) - long(headerLength);
    if (ownOffset + (headerLength - 14) + payload >= 65536 || room < 8 || payload == 0) return out;
    size_t size = size_t(room) & ~size_t(7);
    bool ownMore = frame[20] & 0x20;
    for (size_t offset = 0; offset < payload; offset += size) {
        size_t length = std::min(size, payload - offset);
        bool last = offset + length == payload;
        Frame piece(frame.begin(), frame.begin() + long(headerLength));
        piece.insert(piece.end(), frame.begin() + long(headerLength + offset),
                     frame.begin() + long(headerLength + offset + length));
        size_t units = (ownOffset + offset) / 8;
        piece[20] = uint8_t((units >> 8) & 0x1F) | ((!last || ownMore) ? 0x20 : 0);
        piece[21] = uint8_t(units);
        lengthFix(piece, *facts);
        out.push_back(std::move(piece));
    }
    return out;
}

FrameFitter::Frame FrameFitter::fragmentationNeeded(const Frame& frame) const {
    auto facts = ipFacts(frame);
    size_t quoteEnd = std::min(frame.size(), facts->transport + 8);
    Frame reply(42);
    std::copy(frame.begin() + 6, frame.begin() + 12, reply.begin());
    std::copy(frame.begin(), frame.begin() + 6, reply.begin() + 6);
    writeUInt16BE(&reply[12], 0x0800);
    reply.insert(reply.end(), frame.begin() + 14, frame.begin() + long(quoteEnd));
    reply[14] = 0x45;
    reply[22] = 64;
    reply[23] = 1;
    std::copy(frame.begin() + 30, frame.begin() + 34, reply.begin() + 26);
    std::copy(frame.begin() + 26, frame.begin() + 30, reply.begin() + 30);
    reply[34] = 3;
    reply[35] = 4;
    writeUInt16BE(&reply[40], uint16_t(m_maximumFrame - 14));
    writeUInt16BE(&reply[16], uint16_t(reply.size() - 14));
    ipv4HeaderChecksum(reply);
    writeUInt16BE(&reply[36], uint16_t(~internetChecksum(std::span(reply).subspan(34))));
    return reply;
}

FrameFitter::Frame FrameFitter::packetTooBig(const Frame& frame) const {
    size_t quoted = std::min(frame.size() - 14, size_t(1232));
    Frame reply(62);
    std::copy(frame.begin() + 6, frame.begin() + 12, reply.begin());
    std::copy(frame.begin(), frame.begin() + 6, reply.begin() + 6);
    writeUInt16BE(&reply[12], 0x86DD);
    reply[14] = 0x60;
    reply.insert(reply.end(), frame.begin() + 14, frame.begin() + 14 + long(quoted));
    writeUInt16BE(&reply[18], uint16_t(reply.size() - 54));
    reply[20] = 58;
    reply[21] = 64;
    std::copy(frame.begin() + 38, frame.begin() + 54, reply.begin() + 22);
    std::copy(frame.begin() + 22, frame.begin() + 38, reply.begin() + 38);
    reply[54] = 2;
    writeUInt32BE(&reply[58], uint32_t(m_maximumFrame - 14));
    IPFacts facts;
    facts.isIPv6 = true;
    facts.transport = 54;
    facts.protocol = 58;
    transportChecksum(reply, facts, 2);
    return reply;
}

std::optional<FrameFitter::Frame> FrameFitter::answerDHCP(std::span<const uint8_t> f,
                                                          const std::function<std::optional<Subnet>()>& subnet) {
    if (f.size() <= 281 || readUInt16BE(f, 12) != 0x0800 || f[23] != 17) return std::nullopt;
    size_t n = size_t(f[14] & 0x0F) * 4;
    if (n + 262 > f.size()) return std::nullopt;
    if (readUInt16BE(f, 14 + n) != 68 || readUInt16BE(f, 16 + n) != 67) return std::nullopt;
    if (f[22 + n] != 1 || readUInt32BE(f, n + 258) != 0x63825363) return std::nullopt;
    bool isRequest = false, hasServer = false;
    uint32_t requested = 0;
    for (size_t at = n + 262; at < f.size();) {
        uint8_t code = f[at];
        if (code == 0) {
            ++at;
            continue;
        }
        if (code == 255 || at + 1 >= f.size()) break;
        size_t length = f[at + 1];
        if (at + 2 + length > f.size()) break;
        if (code == 53 && length == 1) isRequest = f[at + 2] == 3;
        if (code == 50 && length == 4) requested = readUInt32BE(f, at + 2);
        if (code == 54) hasServer = true;
        at += 2 + length;
    }
    if (!isRequest || hasServer || readUInt32BE(f, n + 34) != 0 || requested == 0) return std::nullopt;
    auto network = subnet();
    if (!network || (network->address & 0xFFFF0000) == 0xA9FE0000 || network->contains(requested)) return std::nullopt;
    uint32_t server = (network->address & network->mask) | 1;
    Frame nak(292, 0);
    std::fill(nak.begin(), nak.begin() + 6, 0xFF);
    nak[6] = 0x52;
    nak[7] = 0x55;
    writeUInt32BE(&nak[8], server);
    writeUInt16BE(&nak[12], 0x0800);
    nak[14] = 0x45;
    writeUInt16BE(&nak[16], 278);
    nak[22] = 64;
    nak[23] = 17;
    writeUInt32BE(&nak[26], server);
    writeUInt32BE(&nak[30], 0xFFFFFFFF);
    writeUInt16BE(&nak[24], uint16_t(~internetChecksum(std::span(nak).subspan(14, 20))));
    writeUInt16BE(&nak[34], 67);
    writeUInt16BE(&nak[36], 68);
    writeUInt16BE(&nak[38], 258);
    nak[42] = 2;
    nak[43] = 1;
    nak[44] = 6;
    std::copy(f.begin() + long(n + 26), f.begin() + long(n + 30), nak.begin() + 46);  // xid
    writeUInt16BE(&nak[52], 0x8000);
    std::copy(f.begin() + long(n + 50), f.begin() + long(n + 66), nak.begin() + 70);  // chaddr
    writeUInt32BE(&nak[278], 0x63825363);
    const uint8_t options[] = {53, 1, 6, 54, 4};
    std::copy(std::begin(options), std::end(options), nak.begin() + 282);
    writeUInt32BE(&nak[287], server);
    nak[291] = 255;
    IPFacts facts;
    facts.transport = 34;
    facts.protocol = 17;
    transportChecksum(nak, facts);
    return nak;
}

void FrameFitter::keepLocal(Frame& f) {
    auto facts = ipFacts(f);
    if (!facts || facts->isFragment) return;
    size_t t = facts->transport;
    if (facts->isIPv6 && facts->protocol == 58 && f.size() - t >= 16 && f[t] == 134) {
        bool changed = readUInt16BE(f, t + 6) != 0;
        f[t + 6] = f[t + 7] = 0;
        for (size_t at = t + 16; at + 1 < f.size();) {
            uint8_t length = f[at + 1];
            if (length == 0) break;
            if (f[at] == 24 || f[at] == 25 || f[at] == 31) {
                f[at] = 253;
                changed = true;
            }
            at += size_t(length) * 8;
        }
        if (changed) transportChecksum(f, *facts, 2);
        return;
    }
    if (!facts->isIPv6 && facts->protocol == 17 && f.size() - t >= 248 && readUInt16BE(f, t) == 67 &&
        readUInt16BE(f, t + 2) == 68 && f[t + 8] == 2 && readUInt32BE(f, t + 244) == 0x63825363) {
        static const std::array<uint8_t, 8> removed = {3, 6, 15, 33, 119, 121, 249, 252};
        bool changed = false;
        for (size_t at = t + 248; at < f.size();) {
            uint8_t code = f[at];
            if (code == 0) {
                ++at;
                continue;
            }
            if (code == 255) break;
            size_t length = at + 1 < f.size() ? f[at + 1] : 0;
            size_t end = std::min(f.size(), at + 2 + length);
            if (std::find(removed.begin(), removed.end(), code) != removed.end()) {
                std::fill(f.begin() + long(at), f.begin() + long(end), 0);
                changed = true;
            }
            at = end;
        }
        if (changed && readUInt16BE(f, t + 6) != 0) transportChecksum(f, *facts);
    }
}

std::optional<uint32_t> FrameFitter::senderAddress(std::span<const uint8_t> f) {
    if (f.size() < 14) return std::nullopt;
    uint16_t type = readUInt16BE(f, 12);
    uint32_t address = 0;
    if (type == 0x0800 && f.size() >= 34) address = readUInt32BE(f, 26);
    if (type == 0x0806 && f.size() >= 42) address = readUInt32BE(f, 28);
    if (address == 0) return std::nullopt;
    return address;
}

void fuzzFrameFitter(std::span<const uint8_t> input) {
    if (input.size() < 3) return;
    FrameFitter fitter(1294 + input[0] * 64);
    std::span<const uint8_t> header = input.subspan(1, std::min<size_t>(input[1] % 13, input.size() - 2));
    FrameFitter::Frame frame(input.begin() + 2 + long(header.size()), input.end());
    (void)fitter.fit(frame);
    (void)fitter.fitWithHeader(header, frame);
    FrameFitter::Frame copy = frame;
    (void)fitter.clampMSS(copy);
    copy = frame;
    FrameFitter::keepLocal(copy);
    (void)FrameFitter::answerDHCP(frame, [] { return FrameFitter::Subnet{0xC0A84001, 0xFFFFFF00}; });
    (void)FrameFitter::senderAddress(frame);
}

}  // namespace korvane
