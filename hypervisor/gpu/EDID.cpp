#include "hypervisor/gpu/EDID.h"

#include <algorithm>
#include <cstring>

namespace korvane {

namespace {

using Block = EDID::Block;

void finish(Block& block) {
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += block[i];
    block[127] = uint8_t(-sum);
}

void put16(uint8_t* at, int64_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Exact aspect ratio tests, w:h = a:b.
bool ratio(int64_t w, int64_t h, int64_t a, int64_t b) { return w * b == h * a; }

// A display descriptor: 00 00 00, tag, flags, 13 payload bytes (zero-padded).
void descriptor(uint8_t* at, uint8_t tag, uint8_t flags, std::initializer_list<uint8_t> payload) {
    std::memset(at, 0, 18);
    at[3] = tag;
    at[4] = flags;
    std::copy(payload.begin(), payload.end(), at + 5);
}

void detailedTiming(uint8_t* at, const EDID::Timing& t) {
    const int64_t hBlank = t.horizontalBlank(), vBlank = t.verticalBlank();
    const int64_t widthMM = (t.hActive * 254 + 500) / 1000, heightMM = (t.vActive * 254 + 500) / 1000;
    put16(at, t.pixelClock);
    at[2] = uint8_t(t.hActive);
    at[3] = uint8_t(hBlank);
    at[4] = uint8_t((t.hActive >> 8 & 0xF) << 4 | (hBlank >> 8 & 0xF));
    at[5] = uint8_t(t.vActive);
    at[6] = uint8_t(vBlank);
    at[7] = uint8_t((t.vActive >> 8 & 0xF) << 4 | (vBlank >> 8 & 0xF));
    at[8] = uint8_t(t.hFrontPorch);
    at[9] = uint8_t(t.hSync);
    at[10] = uint8_t((t.vFrontPorch & 0xF) << 4 | (t.vSync & 0xF));
    at[11] = uint8_t((t.hFrontPorch >> 8 & 3) << 6 | (t.hSync >> 8 & 3) << 4 | (t.vFrontPorch >> 4 & 3) << 2 |
                     (t.vSync >> 4 & 3));
    at[12] = uint8_t(widthMM);
    at[13] = uint8_t(heightMM);
    at[14] = uint8_t((widthMM >> 8 & 0xF) << 4 | (heightMM >> 8 & 0xF));
    at[15] = 0;
    at[16] = 0;
    at[17] = 0x1A;  // digital separate sync, horizontal positive, vertical negative
}

// Range limits: vertical rates from the refresh, horizontal rates over the display's own timing and
// three that span what guests ask for.
void rangeLimits(uint8_t* at, const EDID::Timing& own, int64_t refresh) {
    uint8_t flags = 0;
    const uint8_t minimumVertical = uint8_t(std::clamp<int64_t>(refresh, 1, 50));
    uint8_t maximumVertical;
    if (refresh < 125) maximumVertical = 125;
    else if (refresh <= 255) maximumVertical = uint8_t(refresh);
    else if (refresh <= 510) maximumVertical = uint8_t(refresh - 255), flags |= 0x02;
    else maximumVertical = 255, flags |= 0x02;

    const EDID::Timing timings[] = {own, EDID::reducedBlankingTiming(640, 480, 50),
                                    EDID::reducedBlankingTiming(7680, 4320, 60),
                                    EDID::reducedBlankingTiming(5120, 2880, 120)};
    int64_t lowest = INT64_MAX, highest = 0;
    for (const auto& t : timings) {
        const int64_t kHz = t.pixelClock * 10, total = t.hActive + t.horizontalBlank();
        lowest = std::min(lowest, kHz / total);
        highest = std::max(highest, (kHz + total - 1) / total);
    }
    auto encode = [&](int64_t rate, uint8_t offsetFlag) -> uint8_t {
        if (rate < 2) return 1;
        if (rate <= 255) return uint8_t(rate);
        flags |= offsetFlag;
        return rate <= 510 ? uint8_t(rate - 255) : 255;
    };
    const uint8_t minimumHorizontal = encode(lowest, 0x04), maximumHorizontal = encode(highest, 0x08);
    descriptor(at, 0xFD, flags,
               {minimumVertical, maximumVertical, minimumHorizontal, maximumHorizontal, 0xFF, 0x04, 0x11, 0x00, 0x00,
                0xF8, 0x38, 0x00, uint8_t(std::clamp<int64_t>(refresh, 1, 255))});
}

void productName(uint8_t* at) {
    descriptor(at, 0xFC, 0, {'B', 'r', 'i', 's', 'e', 'l', 0x0A, ' ', ' ', ' ', ' ', ' ', ' '});
}

void establishedTimingsIII(uint8_t* at) { descriptor(at, 0xF7, 0, {0x0A, 0x00, 0x4A, 0xA2, 0x24, 0x29, 0x20}); }

void cvtCodes(uint8_t* at) { descriptor(at, 0xF8, 0, {0x01, 0xCF, 0x24, 0x21, 0x1F, 0x38, 0x21}); }

}  // namespace

bool EDID::Timing::fitsDetailedTiming() const {
    return pixelClock >= 1 && pixelClock <= 65535 && hActive >= 1 && hActive <= 4095 && vActive >= 1 &&
           vActive <= 4095 && horizontalBlank() <= 4095 && verticalBlank() <= 4095 && hFrontPorch < 1024 &&
           hSync < 1024 && vFrontPorch < 64 && vSync < 64;
}

EDID::Timing EDID::reducedBlankingTiming(int64_t width, int64_t height, int64_t refresh) {
    Timing t;
    t.hActive = width;
    t.vActive = height;
    if (ratio(width, height, 4, 3)) t.vSync = 4;
    else if (ratio(width, height, 16, 9)) t.vSync = 5;
    else if (ratio(width, height, 16, 10)) t.vSync = 6;
    else if (ratio(width, height, 5, 4) || ratio(width, height, 15, 9)) t.vSync = 7;
    else t.vSync = 10;
    const int64_t e = refresh * 460;
    const int64_t lines = e * height / (1'000'000 - e) + 1;
    const int64_t verticalBlank = std::max(lines, t.vSync + 9);
    t.vBackPorch = verticalBlank - t.vFrontPorch - t.vSync;
    t.pixelClock = (refresh * (width + t.horizontalBlank()) * (height + verticalBlank) + 5'000) / 10'000;
    return t;
}

EDID::Block EDID::baseBlock(const Timing& timing, int64_t refresh, uint32_t serial, bool withPreferredTiming,
                            uint8_t extensionCount) {
    Block b{};
    const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), b.begin());
    const uint16_t manufacturer = ('B' - '@') << 10 | ('R' - '@') << 5 | ('S' - '@');
    b[8] = uint8_t(manufacturer >> 8);
    b[9] = uint8_t(manufacturer);
    put16(&b[10], 1);  // product code
    for (int i = 0; i < 4; ++i) b[size_t(12 + i)] = uint8_t(serial >> (8 * i));
    b[16] = 1;   // week
    b[17] = 36;  // 2026
    b[18] = 1;
    b[19] = 4;
    b[20] = 0xA5;  // digital, 8 bits per primary, DisplayPort
    b[21] = uint8_t(std::clamp<int64_t>((timing.hActive * 254 + 5'000) / 10'000, 1, 255));
    b[22] = uint8_t(std::clamp<int64_t>((timing.vActive * 254 + 5'000) / 10'000, 1, 255));
    b[23] = 0x78;  // gamma 2.2
    b[24] = withPreferredTiming ? 0x07 : 0x05;
    const uint8_t colours[] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};  // sRGB, D65
    std::copy(std::begin(colours), std::end(colours), b.begin() + 25);
    b[35] = 0x21, b[36] = 0x08, b[37] = 0x00;  // 640×480, 800×600, 1024×768 at 60 Hz
    // width ÷ 8 − 31, then aspect (16:10 = 0, 4:3 = 1, 5:4 = 2, 16:9 = 3) << 6 | (rate − 60)
    const uint8_t standard[] = {0x81, 0xC0, 0x81, 0x00, 0x95, 0x00, 0xA9, 0xC0,
                                0xB3, 0x00, 0xD1, 0xC0, 0xD1, 0x00, 0xE1, 0xC0};
    std::copy(std::begin(standard), std::end(standard), b.begin() + 38);
    uint8_t* d = &b[54];
    if (withPreferredTiming) {
        detailedTiming(d, timing);
        rangeLimits(d + 18, timing, refresh);
        productName(d + 36);
        establishedTimingsIII(d + 54);
    } else {
        rangeLimits(d, timing, refresh);
        productName(d + 18);
        establishedTimingsIII(d + 36);
        cvtCodes(d + 54);
    }
    b[126] = extensionCount;
    // The last, reserved byte of the Established Timings III descriptor makes the checksum come out
    // as the marker.
    const size_t reserved = withPreferredTiming ? 125 : 107;
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += b[i];
    b[reserved] = uint8_t(-(sum + checksumMarker));
    finish(b);
    return b;
}

EDID::Block EDID::ctaExtension(uint8_t nativeDetailedTimings) {
    Block b{};
    const uint8_t bytes[] = {0x02, 0x03, 0x08, uint8_t(0x80 | nativeDetailedTimings), 0x43, 0x04, 0x61, 0x10};
    std::copy(std::begin(bytes), std::end(bytes), b.begin());
    finish(b);
    return b;
}

EDID::Block EDID::displayIDExtension(const Timing& t) {
    Block b{};
    b[0] = 0x70;
    b[1] = 0x13, b[2] = 38, b[3] = 0x03, b[4] = 0x00;
    uint8_t* p = &b[5];
    p[0] = 0x01, p[1] = 0x00, p[2] = 0x0C;
    put16(p + 3, (t.hActive * 254 + 50) / 100);
    put16(p + 5, (t.vActive * 254 + 50) / 100);
    put16(p + 7, t.hActive);
    put16(p + 9, t.vActive);
    p[11] = 0x00, p[12] = 0x78;
    const int64_t longer = std::max(t.hActive, t.vActive), shorter = std::max<int64_t>(std::min(t.hActive, t.vActive), 1);
    p[13] = uint8_t(std::clamp<int64_t>((longer * 100 + shorter / 2) / shorter - 100, 0, 255));
    p[14] = 0x77;

    uint8_t* d = &b[20];
    d[0] = 0x03, d[1] = 0x00, d[2] = 0x14;
    const int64_t clock = t.pixelClock - 1;
    d[3] = uint8_t(clock), d[4] = uint8_t(clock >> 8), d[5] = uint8_t(clock >> 16);
    const int64_t w = t.hActive, h = t.vActive;
    uint8_t aspect = 8;
    const std::pair<int64_t, int64_t> ratios[] = {{1, 1}, {5, 4}, {4, 3}, {15, 9}, {16, 9}, {16, 10}, {64, 27}, {256, 135}};
    for (uint8_t i = 0; i < 8; ++i)
        if (ratio(w, h, ratios[i].first, ratios[i].second)) {
            aspect = i;
            break;
        }
    d[6] = uint8_t(0x80 | aspect);
    put16(d + 7, t.hActive - 1);
    put16(d + 9, t.horizontalBlank() - 1);
    put16(d + 11, (t.hFrontPorch - 1) | 0x8000);  // positive horizontal sync
    put16(d + 13, t.hSync - 1);
    put16(d + 15, t.vActive - 1);
    put16(d + 17, t.verticalBlank() - 1);
    put16(d + 19, t.vFrontPorch - 1);  // negative vertical sync
    put16(d + 21, t.vSync - 1);

    unsigned sum = 0;
    for (size_t i = 1; i < 43; ++i) sum += b[i];
    b[43] = uint8_t(-sum);
    finish(b);
    return b;
}

std::vector<uint8_t> EDID::make(int64_t width, int64_t height, int64_t refresh, uint32_t serial) {
    const Timing timing = reducedBlankingTiming(width, height, refresh);
    const bool fits = timing.fitsDetailedTiming();
    std::vector<uint8_t> data;
    auto append = [&](const Block& block) { data.insert(data.end(), block.begin(), block.end()); };
    append(baseBlock(timing, refresh, serial, fits, fits ? 1 : 2));
    append(ctaExtension(fits ? 1 : 0));
    if (!fits) append(displayIDExtension(timing));
    return data;
}

std::vector<uint8_t> displayIdentificationData(int64_t width, int64_t height, int64_t refresh) {
    return EDID::make(width, height, refresh, 0);
}

}  // namespace korvane
