#include "hypervisor/gpu/EDID.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <numeric>
#include <string>

namespace korvane {
namespace {

namespace fs = std::filesystem;

unsigned sum(const uint8_t* bytes, size_t count) { return std::accumulate(bytes, bytes + count, 0u); }

uint16_t le16(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }

TEST(EDID, ReducedBlankingTimings) {
    const struct {
        int64_t width, height, refresh;
        int64_t vSync, vBackPorch, pixelClock;
        bool fits;
    } cases[] = {
        {1920, 1080, 60, 5, 23, 13'865, true},
        {5120, 2880, 60, 5, 74, 93'836, false},
        {1024, 768, 60, 4, 15, 5'612, true},     // 4:3
        {1280, 800, 60, 6, 14, 7'111, true},     // 16:10
        {1280, 1024, 60, 7, 20, 9'107, true},    // 5:4
        {1280, 768, 60, 7, 12, 6'826, true},     // 15:9
        {1366, 768, 60, 10, 9, 7'233, true},    // other
        {3840, 2160, 60, 5, 54, 53'328, true},
        {4096, 2160, 60, 10, 49, 56'741, false},  // 256:135; too wide for a detailed timing
        {640, 480, 3000, 4, 6, 118'320, false},  // blanking formula negative: vSync + 9
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.refresh));
        EDID::Timing t = EDID::reducedBlankingTiming(c.width, c.height, c.refresh);
        EXPECT_EQ(t.hActive, c.width);
        EXPECT_EQ(t.horizontalBlank(), 160);
        EXPECT_EQ(t.vFrontPorch, 3);
        EXPECT_EQ(t.vSync, c.vSync);
        EXPECT_EQ(t.vBackPorch, c.vBackPorch);
        EXPECT_EQ(t.pixelClock, c.pixelClock);
        EXPECT_EQ(t.fitsDetailedTiming(), c.fits);
    }
}

TEST(EDID, FullHDHasTwoBlocksWithThePreferredTiming) {
    std::vector<uint8_t> d = EDID::make(1920, 1080, 60, 0);
    ASSERT_EQ(d.size(), 256u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 8), (std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(d[8], 0x0A);  // "BRS"
    EXPECT_EQ(d[9], 0x53);
    EXPECT_EQ(d[18], 1);
    EXPECT_EQ(d[19], 4);
    EXPECT_EQ(d[21], 49);  // 1920 px at 100 dpi: 48.8 cm
    EXPECT_EQ(d[22], 27);
    EXPECT_EQ(d[24], 0x07);
    EXPECT_EQ(le16(d, 54), 13'865);
    EXPECT_EQ(d[56], 0x80);  // 1920 low
    EXPECT_EQ(d[57], 160);   // blank low
    EXPECT_EQ(d[58], 0x70);  // 1920 >> 8 = 7, blank >> 8 = 0
    EXPECT_EQ(d[59], 0x38);  // 1080 low
    EXPECT_EQ(d[60], 31);    // vertical blank
    EXPECT_EQ(d[61], 0x40);
    EXPECT_EQ(d[62], 48);
    EXPECT_EQ(d[63], 32);
    EXPECT_EQ(d[64], 0x35);  // front porch 3, sync 5
    EXPECT_EQ(d[71], 0x1A);
    EXPECT_EQ(d[72 + 3], 0xFD);
    EXPECT_EQ(d[90 + 3], 0xFC);
    EXPECT_EQ(std::string(d.begin() + 95, d.begin() + 108), "Brisel\n      ");
    EXPECT_EQ(d[108 + 3], 0xF7);
    EXPECT_EQ(d[126], 1);
    EXPECT_EQ(d[127], EDID::checksumMarker);
    EXPECT_EQ(d[128], 0x02);
    EXPECT_EQ(d[131], 0x81);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 132, d.begin() + 136), (std::vector<uint8_t>{0x43, 0x04, 0x61, 0x10}));
    for (size_t block = 0; block < d.size(); block += 128) EXPECT_EQ(sum(&d[block], 128) % 256, 0u) << block;

    // Range limits for a common size: vertical 50...125, horizontal 24...366 (111 with the offset flag).
    const uint8_t* range = &d[72];
    EXPECT_EQ(range[4], 0x08);
    EXPECT_EQ(range[5], 50);
    EXPECT_EQ(range[6], 125);
    EXPECT_EQ(range[7], 24);
    EXPECT_EQ(range[8], 111);
    EXPECT_EQ(range[17], 60);
}

TEST(EDID, FiveKCarriesItsTimingInADisplayIDBlock) {
    std::vector<uint8_t> d = EDID::make(5120, 2880, 60, 0x01020304);
    ASSERT_EQ(d.size(), 384u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.begin() + 16), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(d[24], 0x05);
    EXPECT_EQ(d[54 + 3], 0xFD) << "the first descriptor is the range limits";
    EXPECT_EQ(d[108 + 3], 0xF8);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 113, d.begin() + 120),
              (std::vector<uint8_t>{0x01, 0xCF, 0x24, 0x21, 0x1F, 0x38, 0x21}));
    EXPECT_EQ(d[126], 2);
    EXPECT_EQ(d[127], EDID::checksumMarker) << "the same marker without a preferred timing";
    EXPECT_EQ(d[131], 0x80);
    const std::vector<uint8_t> start{0x70, 0x13, 0x26, 0x03, 0x00, 0x01, 0x00, 0x0C};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 256, d.begin() + 264), start);
    const size_t id = 256;
    EXPECT_EQ(le16(d, id + 8), 13'005);  // 5120 px in 0.1 mm
    EXPECT_EQ(le16(d, id + 12), 5120);
    EXPECT_EQ(d[id + 18], 78);  // 16:9 → 178 − 100
    EXPECT_EQ(d[id + 20], 0x03);
    EXPECT_EQ(d[id + 23] | d[id + 24] << 8 | d[id + 25] << 16, 93'835);
    EXPECT_EQ(d[id + 26], 0x84);  // preferred, 16:9
    EXPECT_EQ(le16(d, id + 27), 5119);
    EXPECT_EQ(le16(d, id + 31), 0x8000 | 47);
    EXPECT_EQ(le16(d, id + 41), 4);  // vSync − 1
    EXPECT_EQ(sum(&d[id + 1], 43) % 256, 0u);
    for (size_t block = 0; block < d.size(); block += 128) EXPECT_EQ(sum(&d[block], 128) % 256, 0u) << block;
}

TEST(EDID, ScreenSizesAndVerticalRates) {
    EXPECT_EQ(EDID::make(1, 1, 60, 0)[21], 1);
    EXPECT_EQ(EDID::make(1, 1, 60, 0)[22], 1);
    EXPECT_EQ(EDID::make(10'019, 480, 60, 0)[21], 254);
    EXPECT_EQ(EDID::make(10'020, 480, 60, 0)[21], 255);
    const struct {
        int64_t refresh;
        uint8_t maximum, flags;
    } rates[] = {{120, 125, 0}, {144, 144, 0}, {300, 45, 0x02}, {600, 255, 0x02}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.refresh);
        std::vector<uint8_t> d = EDID::make(1280, 720, r.refresh, 0);
        // At 600 Hz the timing no longer fits a detailed timing and the range limits come first.
        const uint8_t* range = &d[d[24] == 0x07 ? 72 : 54];
        ASSERT_EQ(range[3], 0xFD);
        EXPECT_EQ(range[6], r.maximum);
        EXPECT_EQ(range[4] & 0x03, r.flags);
        EXPECT_EQ(d[127], EDID::checksumMarker);
    }
}

// edid-decode, an independent reader, parses the data and checks its conformity. Its only
// complaints are what this layout leaves out on purpose: no video capability block in the CTA
// block, no product or interface blocks in the DisplayID block, and no preferred timing in the base
// block when the timing lives in the DisplayID block.
TEST(EDID, IndependentReaderAcceptsTheData) {
    if (access("/usr/bin/edid-decode", X_OK) != 0) GTEST_SKIP() << "edid-decode is not installed (scripts/setup)";
    const fs::path file = fs::temp_directory_path() / ("edid-" + std::to_string(getpid()) + ".bin");
    const std::string known[] = {
        "Block 0, Base EDID:", "Block 1, CTA-861 Extension Block:", "EDID:",
        "Standard Timings: Missing preferred timing.",
        "Missing VCDB, needed for Set Selectable RGB Quantization to avoid interop issues.",
        "DisplayID: Missing DisplayID Product Identification Data Block.",
        "DisplayID: Missing DisplayID Display Interface Features Data Block.",
    };
    const struct {
        int64_t width, height, refresh;
        const char* expected;
    } cases[] = {
        {1920, 1080, 60, "DTD 1:  1920x1080"},
        {2560, 1600, 120, "DTD 1:  2560x1600"},
        {5120, 2880, 60, "5120x2880"},
        {7680, 4320, 60, "7680x4320"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<uint8_t> d = EDID::make(c.width, c.height, c.refresh, 0);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        std::string output;
        FILE* pipe = popen(("/usr/bin/edid-decode --check " + file.string() + " 2>&1").c_str(), "r");
        ASSERT_TRUE(pipe);
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        pclose(pipe);
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_NE(output.find("Manufacturer: BRS"), std::string::npos) << output;
        EXPECT_NE(output.find("Display Product Name: 'Brisel'"), std::string::npos) << output;
        EXPECT_EQ(output.find("should be"), std::string::npos) << "a wrong checksum\n" << output;
        EXPECT_EQ(output.find("Warnings:"), std::string::npos) << output;
        // Every failure line is one of the known ones.
        size_t at = output.find("Failures:");
        size_t end = output.find("EDID conformity:");
        if (at != std::string::npos && end != std::string::npos) {
            std::string failures = output.substr(at + 9, end - at - 9);
            size_t start = 0;
            while (start < failures.size()) {
                size_t stop = failures.find('\n', start);
                if (stop == std::string::npos) stop = failures.size();
                std::string line = failures.substr(start, stop - start);
                line.erase(0, line.find_first_not_of(' '));
                if (!line.empty()) {
                    EXPECT_NE(std::find(std::begin(known), std::end(known), line), std::end(known)) << line;
                }
                start = stop + 1;
            }
        }
    }
    fs::remove(file);
}

}  // namespace
}  // namespace korvane
