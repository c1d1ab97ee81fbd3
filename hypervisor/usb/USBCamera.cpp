#include "hypervisor/usb/USBCamera.h"

#include "hypervisor/device/Trace.h"
#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace korvane {
namespace {

struct FrameSize {
    int width, height;
};
constexpr std::array<FrameSize, 4> frameTable{{{1280, 720}, {1920, 1080}, {640, 480}, {640, 360}}};
constexpr uint32_t fastInterval = 333333, slowInterval = 666666;
constexpr uint32_t maximumPayload = 262144;

void put16(Bytes& bytes, uint32_t value) {
    bytes.push_back(uint8_t(value));
    bytes.push_back(uint8_t(value >> 8));
}

void put32(Bytes& bytes, uint32_t value) {
    put16(bytes, value & 0xFFFF);
    put16(bytes, value >> 16);
}

void append(Bytes& bytes, std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }

Bytes buildConfigurationDescriptor() {
    Bytes d;
    append(d, {0x09, 0x02, 0xCB, 0x01, 0x02, 0x01, 0x00, 0xC0, 0x32});
    append(d, {0x08, 0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x02});
    append(d, {0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x02});
    append(d, {0x0D, 0x24, 0x01, 0x10, 0x01, 0x34, 0x00, 0x00, 0x6C, 0xDC, 0x02, 0x01, 0x01});
    append(d, {0x12, 0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
               0x00});
    append(d, {0x0C, 0x24, 0x05, 0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
    append(d, {0x09, 0x24, 0x03, 0x03, 0x01, 0x01, 0x00, 0x02, 0x00});
    append(d, {0x07, 0x05, 0x82, 0x03, 0x10, 0x00, 0x08, 0x05, 0x25, 0x03, 0x10, 0x00});
    append(d, {0x09, 0x04, 0x01, 0x00, 0x01, 0x0E, 0x02, 0x00, 0x00});
    append(d, {0x0F, 0x24, 0x01, 0x02, 0x61, 0x01, 0x81, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00});
    for (int format = 1; format <= 2; ++format) {
        const bool nv12 = format == 1;
        append(d, {0x1B, 0x24, 0x04, uint8_t(format), 0x04});
        for (char c : std::string_view(nv12 ? "NV12" : "YUY2")) d.push_back(uint8_t(c));
        append(d, {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
        append(d, {uint8_t(nv12 ? 12 : 16), 0x01, 0x00, 0x00, 0x00, 0x00});
        for (size_t frame = 0; frame < frameTable.size(); ++frame) {
            CameraRequest request{nv12 ? CameraPixelFormat::nv12 : CameraPixelFormat::yuy2, frameTable[frame].width,
                                  frameTable[frame].height, 30};
            const uint32_t bytes = uint32_t(request.pictureBytes());
            append(d, {0x22, 0x24, 0x05, uint8_t(frame + 1), 0x00});
            put16(d, uint32_t(request.width));
            put16(d, uint32_t(request.height));
            put32(d, bytes * 8 * 15);
            put32(d, bytes * 8 * 30);
            put32(d, bytes);
            put32(d, fastInterval);
            d.push_back(0x02);
            put32(d, fastInterval);
            put32(d, slowInterval);
        }
        append(d, {0x06, 0x24, 0x0D, 0x01, 0x01, 0x04});
    }
    append(d, {0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00});
    return d;
}

std::optional<Bytes> stringDescriptor(uint8_t index) {
    switch (index) {
    case 0: return Bytes{0x04, 0x03, 0x09, 0x04};
    case 1: return usbStringDescriptor("Brisel");
    case 2: return usbStringDescriptor("Brisel Camera");
    case 3: return usbStringDescriptor("brisel-camera");
    default: return std::nullopt;
    }
}

Bytes cut(Bytes bytes, uint16_t length) {
    if (bytes.size() > length) bytes.resize(length);
    return bytes;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

}  // namespace

USBCamera::USBCamera(std::shared_ptr<CameraFeed> feed) : m_feed(std::move(feed)), m_trace(traceEnabled("camera")) {}

USBCamera::~USBCamera() = default;

uint64_t USBCamera::uptimeNanoseconds() { return uint64_t(dispatch::now().time_since_epoch().count()); }

const Bytes& USBCamera::configurationDescriptor() {
    static const Bytes descriptor = buildConfigurationDescriptor();
    return descriptor;
}

CameraRequest USBCamera::requestFor(const Negotiation& negotiation) {
    const FrameSize size = frameTable[size_t(std::clamp(negotiation.frameIndex, 1, 4) - 1)];
    const uint32_t interval = negotiation.frameInterval ? negotiation.frameInterval : fastInterval;
    return {negotiation.formatIndex == 2 ? CameraPixelFormat::yuy2 : CameraPixelFormat::nv12, size.width,
            size.height, int((interval / 2 + 10000000) / interval)};
}

USBCamera::Negotiation USBCamera::parseNegotiation(std::span<const uint8_t> data) {
    if (data.size() < 8) return defaultNegotiation;
    Negotiation negotiation;
    negotiation.formatIndex = data[2] == 1 || data[2] == 2 ? data[2] : 1;
    negotiation.frameIndex = data[3] >= 1 && data[3] <= 4 ? data[3] : 1;
    uint32_t interval = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
    if (interval == 0) {
        negotiation.frameInterval = fastInterval;
    } else {
        const int64_t toFast = std::abs(int64_t(interval) - fastInterval);
        const int64_t toSlow = std::abs(int64_t(interval) - slowInterval);
        negotiation.frameInterval = toFast <= toSlow ? fastInterval : slowInterval;
    }
    return negotiation;
}

Bytes USBCamera::streamingControl(const Negotiation& negotiation) {
    Bytes block{0x01, 0x00, uint8_t(negotiation.formatIndex), uint8_t(negotiation.frameIndex)};
    put32(block, negotiation.frameInterval);
    block.insert(block.end(), 10, 0);
    put32(block, uint32_t(frameBytes(requestFor(negotiation))));
    put32(block, maximumPayload);
    put32(block, 48000000);
    append(block, {0x03, 0x00, 0x00, 0x00});
    return block;
}

std::optional<Bytes> USBCamera::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        uint16_t length, std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    std::optional<Bytes> result = answer(requestType, request, value, index, length, data);
    if (m_trace) {
        char line[160];
        std::snprintf(line, sizeof line, "control %02x %02x value %04x index %04x length %d", requestType, request,
                      value, index, int(length));
        std::string text = line;
        if (!data.empty()) text += " data " + hex(data.first(std::min<size_t>(data.size(), 8)));
        text += " -> " + (result ? std::to_string(result->size()) + " bytes" : std::string("stall"));
        writeTrace("camera", text);
    }
    return result;
}

std::optional<Bytes> USBCamera::answer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                       uint16_t length, std::span<const uint8_t> data) {
    const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
    switch (requestType) {
    case 0x80:
    case 0x81:
        if (request == 0x06) {
            if (high == 1)
                return Bytes{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x27,
                             0x06, 0x08, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
            if (high == 2) return configurationDescriptor();
            if (high == 3) return stringDescriptor(low);
            return std::nullopt;
        }
        if (request == 0x00) return requestType == 0x80 ? Bytes{0x01, 0x00} : Bytes{0x00, 0x00};
        if (request == 0x08 && requestType == 0x80) return Bytes{m_configuration};
        if (request == 0x0A && requestType == 0x81) return Bytes{0x00};
        return std::nullopt;
    case 0x82:
        if (request == 0x00) return Bytes{0x00, 0x00};
        return std::nullopt;
    case 0x00:
        if (request == 0x09) {
            m_configuration = low;
            stopFeed();
            committed.reset();
            resetStream();
            probe = defaultNegotiation;
            return Bytes{};
        }
        if (request == 0x01 || request == 0x03 || request == 0x05) return Bytes{};
        return std::nullopt;
    case 0x01:
        if (request != 0x0B || value != 0) return std::nullopt;
        if ((index & 0xFF) == 1) resetStream();
        return Bytes{};
    case 0x02:
        if (request == 0x01) {
            if (value == 0 && (index & 0xFF) == 0x81) {
                stopFeed();
                resetStream();
            }
            return Bytes{};
        }
        if (request == 0x03) return Bytes{};
        return std::nullopt;
    case 0x21:
        if (request != 0x01 || (index & 0xFF) != 1) return std::nullopt;
        if (high == 1) {
            probe = parseNegotiation(data);
            return Bytes{};
        }
        if (high == 2) {
            Negotiation negotiation = parseNegotiation(data);
            probe = negotiation;
            if (committed != negotiation) {
                stopFeed();
                resetStream();
            }
            committed = negotiation;
            m_lastRead = uptimeNanoseconds();
            startFeed();
            return Bytes{};
        }
        return std::nullopt;
    case 0xA1:
        if (request < 0x81 || request > 0x87) return std::nullopt;
        return classGet(request, value, index, length);
    default:
        return std::nullopt;
    }
}

std::optional<Bytes> USBCamera::classGet(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    enum : uint8_t { getCur = 0x81, getMin, getMax, getRes, getLen, getInfo, getDef };
    if (index > 255) return std::nullopt;  // a unit or terminal
    const uint8_t selector = uint8_t(value >> 8);
    if ((index == 0 && selector == 2) || (index == 1 && selector == 6)) {  // request and stream error codes
        if (request == getCur) return Bytes{0x00};
        if (request == getInfo) return Bytes{0x01};
        return std::nullopt;
    }
    if (index != 1 || (selector != 1 && selector != 2)) return std::nullopt;
    switch (request) {
    case getCur: return cut(streamingControl(selector == 2 && committed ? *committed : probe), length);
    case getMin:
    case getDef: return cut(streamingControl(defaultNegotiation), length);
    case getMax: return cut(streamingControl({2, 4, slowInterval}), length);
    case getRes: return cut(Bytes(34, 0), length);
    case getLen: return Bytes{0x22, 0x00};
    case getInfo: return Bytes{0x03};
    default: return std::nullopt;
    }
}

void USBCamera::send(int, std::span<const uint8_t>) {}

void USBCamera::reset(int dci) {
    std::lock_guard guard(lock);
    if (dci == 0) {
        stopFeed();
        committed.reset();
        resetStream();
        probe = defaultNegotiation;
    } else if (dci == 3) {
        resetStream();
    }
}

void USBCamera::setFeed(std::shared_ptr<CameraFeed> feed) {
    if (feed == m_feed) return;
    const bool wasRunning = feedRunning();
    if (wasRunning) stopFeed();
    m_feed = std::move(feed);
    if (wasRunning) startFeed();
}

void USBCamera::setHeld(bool hold) {
    if (hold) {
        if (held) return;
        held = true;
        stopFeed();
    } else {
        if (!held) return;
        held = false;
        if (committed) {
            m_lastRead = uptimeNanoseconds();
            startFeed();
        }
    }
}

void USBCamera::startFeed() {
    if (!committed || feedRunning() || held || !m_feed) return;
    m_feedRequest = requestFor(*committed);
    const uint64_t generation = ++m_feedGeneration;
    writeTrace("camera", "started: " + m_feedRequest->text());
    m_feed->start(*m_feedRequest, [weak = weak_from_this(), generation](std::vector<uint8_t> picture) {
        if (auto camera = weak.lock()) camera->acceptPicture(generation, std::move(picture));
    });
}

void USBCamera::stopFeed() {
    if (!feedRunning()) return;
    m_feedRequest.reset();
    ++m_feedGeneration;
    m_pending.reset();
    writeTrace("camera", "stopped");
    if (m_feed) m_feed->stop();
}

void USBCamera::resetStream() {
    if (m_frame) m_frameID ^= 1;
    m_frame.reset();
    m_frameOffset = 0;
    m_payload.clear();
    m_payloadOffset = 0;
    m_pending.reset();
}

void USBCamera::acceptPicture(uint64_t generation, Bytes picture) {
    {
        std::lock_guard guard(lock);
        if (generation != m_feedGeneration || !m_feedRequest || picture.size() != frameBytes(*m_feedRequest)) return;
        const uint64_t now = uptimeNanoseconds();
        if (now > m_lastRead && now - m_lastRead > 2'000'000'000) {
            writeTrace("camera", "Windows stopped reading");
            stopFeed();
            resetStream();
            return;
        }
        m_pending = std::move(picture);
        ++m_picturesCame;
        if (m_trace && now - m_lastCount >= 5'000'000'000) {
            if (m_lastCount != 0) {
                char line[120];
                std::snprintf(line, sizeof line, "%lld pictures came and %lld were read in %.1f s",
                              (long long)m_picturesCame, (long long)m_picturesSent, double(now - m_lastCount) / 1e9);
                writeTrace("camera", line);
            }
            m_picturesCame = 0;
            m_picturesSent = 0;
            m_lastCount = now;
        }
    }
    notifyData();
}

std::optional<Bytes> USBCamera::receive(int endpoint, int length) {
    if (endpoint != 1 || length < 1) return std::nullopt;
    std::lock_guard guard(lock);
    if (!committed || held) return std::nullopt;
    m_lastRead = uptimeNanoseconds();
    startFeed();  // after "Windows stopped reading", the next read starts the feed again
    if (m_payloadOffset >= m_payload.size() && !nextPayload()) return std::nullopt;
    const size_t count = std::min(size_t(length), m_payload.size() - m_payloadOffset);
    Bytes slice(m_payload.begin() + std::ptrdiff_t(m_payloadOffset),
                m_payload.begin() + std::ptrdiff_t(m_payloadOffset + count));
    m_payloadOffset += count;
    return slice;
}

std::pair<size_t, bool> USBCamera::payloadSize(size_t left) {
    if (left > payloadData) return {payloadData, false};
    // Header and data would fill whole 512-byte packets, and the guest would wait for a short one
    // to end the transfer: send one byte less.
    if (left > 1 && left % 512 == 510) return {left - 1, false};
    return {left, true};
}

bool USBCamera::nextPayload() {
    if (!m_frame) {
        if (!m_pending) return false;
        m_frame = std::move(m_pending);
        m_pending.reset();
        m_frameOffset = 0;
    }
    const auto [count, last] = payloadSize(m_frame->size() - m_frameOffset);
    m_payload.assign({0x02, uint8_t(0x80 | (last ? 0x02 : 0) | m_frameID)});
    m_payload.insert(m_payload.end(), m_frame->begin() + std::ptrdiff_t(m_frameOffset),
                     m_frame->begin() + std::ptrdiff_t(m_frameOffset + count));
    m_payloadOffset = 0;
    m_frameOffset += count;
    if (last) {
        m_frame.reset();
        m_frameID ^= 1;
        ++m_picturesSent;
    }
    return true;
}

}  // namespace korvane
