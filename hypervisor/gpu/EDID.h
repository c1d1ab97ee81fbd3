#pragma once
// Display identification data: an E-EDID 1.4 base block, a CTA-861 extension and, when the timing is
// too large for a detailed timing descriptor, a DisplayID 1.3 extension that carries it. The timing
// is CVT reduced blanking. Pure computation: the same inputs always give the same bytes.
#include <array>
#include <cstdint>
#include <vector>

namespace korvane {

struct EDID {
    struct Timing {
        int64_t hActive = 0, hFrontPorch = 48, hSync = 32, hBackPorch = 80;
        int64_t vActive = 0, vFrontPorch = 3, vSync = 0, vBackPorch = 0;
        int64_t pixelClock = 0;  // in 10 kHz
        int64_t horizontalBlank() const { return hFrontPorch + hSync + hBackPorch; }
        int64_t verticalBlank() const { return vFrontPorch + vSync + vBackPorch; }
        // Whether an 18-byte detailed timing descriptor can hold it.
        bool fitsDetailedTiming() const;
        bool operator==(const Timing&) const = default;
    };
    using Block = std::array<uint8_t, 128>;

    // The value every base block's checksum byte comes out as.
    static constexpr uint8_t checksumMarker = 0x42;

    // 256 bytes, or 384 when the timing doesn't fit a detailed timing descriptor. Sides and refresh
    // are positive; a refresh below 2,174 Hz keeps the blanking formula meaningful.
    static std::vector<uint8_t> make(int64_t width, int64_t height, int64_t refresh, uint32_t serial);
    static Timing reducedBlankingTiming(int64_t width, int64_t height, int64_t refresh);
    static Block baseBlock(const Timing& timing, int64_t refresh, uint32_t serial, bool withPreferredTiming,
                           uint8_t extensionCount);
    static Block ctaExtension(uint8_t nativeDetailedTimings);
    static Block displayIDExtension(const Timing& timing);
};

// The data of a display that the facade asks for on demand: serial 0.
std::vector<uint8_t> displayIdentificationData(int64_t width, int64_t height, int64_t refresh = 60);

}  // namespace korvane
