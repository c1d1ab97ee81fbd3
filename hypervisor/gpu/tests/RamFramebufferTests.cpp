#include "hypervisor/gpu/RamFramebuffer.h"

#include "hypervisor/gpu/tests/GuestRAM.h"
#include "platform/graphics/PNG.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

namespace korvane {
namespace {

using testing::GuestRAM;
using testing::ramBase;
namespace fs = std::filesystem;

std::vector<uint8_t> record(uint64_t address, uint32_t width, uint32_t height, uint32_t stride,
                            uint32_t format = 0x34325258) {
    std::vector<uint8_t> bytes(RamFramebuffer::recordSize, 0);
    auto put = [&](size_t at, uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i, value >>= 8) bytes[at + size_t(i)] = uint8_t(value);
    };
    put(0, address, 8);
    put(8, format, 4);
    put(12, 0xFFFFFFFF, 4);  // flags, ignored
    put(16, width, 4);
    put(20, height, 4);
    put(24, stride, 4);
    return bytes;
}

TEST(RamFramebuffer, RecordSetsTheFourFieldsAndShortRecordsAreIgnored) {
    GuestRAM ram;
    RamFramebuffer framebuffer(ram.memory(), ram.owner());
    EXPECT_EQ(framebuffer.geometry(), RamFramebuffer::Geometry{});
    auto bytes = record(0x0123456789ABCDEF, 800, 600, 3200);
    framebuffer.setFromRecord(bytes);
    EXPECT_EQ(framebuffer.geometry(), (RamFramebuffer::Geometry{0x0123456789ABCDEF, 800, 600, 3200}));
    const auto small = record(ramBase, 1, 1, 4);
    framebuffer.setFromRecord(std::span(small).first(27));
    EXPECT_EQ(framebuffer.geometry().width, 800) << "a 27-byte record changes nothing";
    auto longer = record(ramBase, 2, 3, 8);
    longer.push_back(0xEE);
    framebuffer.setFromRecord(longer);
    EXPECT_EQ(framebuffer.geometry(), (RamFramebuffer::Geometry{ramBase, 2, 3, 8}));
}

TEST(RamFramebuffer, EveryOperationReportsNothingForAnUnusableGeometry) {
    GuestRAM ram(1 << 16);
    const fs::path folder = fs::temp_directory_path();
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    const struct {
        const char* name;
        RamFramebuffer::Geometry geometry;
        bool shadow;  // refreshShadow may still see bytes: only images and the hash need whole rows
    } cases[] = {
        {"never configured", {}, false},
        {"below RAM", {ramBase - 4, 1, 1, 4}, false},
        {"last row past RAM's end", {ram.end() - 4 * 16 * 16 + 4, 16, 16, 64}, false},
        {"zero width", {ramBase, 0, 4, 16}, false},
        {"negative height", {ramBase, 4, -1, 16}, false},
        {"negative stride", {ramBase + 4096, 4, 4, -16}, false},
        {"height × stride wraps", {ramBase, 1, big / 2, 8}, false},
        {"address + length wraps", {std::numeric_limits<uint64_t>::max() - 8, 1, 1, 16}, false},
        {"rows shorter than their pixels", {ramBase, 100, 4, 16}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RamFramebuffer framebuffer(ram.memory(), ram.owner());
        const auto& g = c.geometry;
        framebuffer.setGeometry(g.address, g.width, g.height, g.stride);
        EXPECT_EQ(framebuffer.geometry(), g) << "stored as given";
        EXPECT_EQ(framebuffer.refreshShadow(), c.shadow);
        EXPECT_FALSE(framebuffer.contentHash());
        EXPECT_FALSE(framebuffer.image());
        EXPECT_FALSE(framebuffer.copiedImage());
        EXPECT_FALSE(framebuffer.writePNG(folder / "never-written.png"));
        EXPECT_FALSE(fs::exists(folder / "never-written.png"));
    }
}

TEST(RamFramebuffer, ShadowReportsChangesOnceAndSizeChangesAlways) {
    GuestRAM ram;
    RamFramebuffer framebuffer(ram.memory(), ram.owner());
    framebuffer.setGeometry(ramBase + 0x1000, 4, 4, 16);
    EXPECT_TRUE(framebuffer.refreshShadow()) << "the first look is a change, even of zero bytes";
    EXPECT_FALSE(framebuffer.refreshShadow());
    ram.put32(ramBase + 0x1000 + 3 * 16 + 12, 0x00FF0000);  // the last pixel
    EXPECT_TRUE(framebuffer.refreshShadow());
    EXPECT_FALSE(framebuffer.refreshShadow());
    ram.put32(ramBase + 0x1000 + 4 * 16, 0x12345678);  // just past the framebuffer
    EXPECT_FALSE(framebuffer.refreshShadow());
    framebuffer.setGeometry(ramBase + 0x8000, 4, 5, 16);  // new size over zero bytes
    EXPECT_TRUE(framebuffer.refreshShadow());
    EXPECT_FALSE(framebuffer.refreshShadow());
}

TEST(RamFramebuffer, ContentHashFollowsTheSampledPixelsOnly) {
    GuestRAM ram;
    RamFramebuffer framebuffer(ram.memory(), ram.owner());
    const uint64_t base = ramBase + 0x1000;
    const int64_t width = 256, height = 128, stride = width * 4 + 32;
    framebuffer.setGeometry(base, width, height, stride);
    const uint64_t blank = *framebuffer.contentHash();

    // Rows sampled: (2i + 1) × 128 / 64 = 2, 6, 10, ...; columns: j × 256 / 128 = 2, 6, 10, ... (odd j).
    ram.put32(base, 0xFFFFFFFF);
    ram.put32(base + 4 * stride + 4 * 4, 0xFFFFFFFF);  // row 4, column 4: between samples
    EXPECT_EQ(*framebuffer.contentHash(), blank);
    ram.put32(base + 2 * stride + 6 * 4, 0x00000001);  // row 2, column 6: sampled
    EXPECT_NE(*framebuffer.contentHash(), blank);

    // The hash itself: FNV-1a over 2,048 32-bit words, here all zero but one.
    uint64_t expected = 0xCBF29CE484222325;
    for (int i = 0; i < 32; ++i)
        for (int j = 1; j < 128; j += 2) {
            uint32_t word = (i == 0 && j == 3) ? 1 : 0;
            expected = (expected ^ word) * 0x100000001B3;
        }
    EXPECT_EQ(*framebuffer.contentHash(), expected);
}

TEST(RamFramebuffer, OnePixelFramebufferSamplesThatPixel2048Times) {
    GuestRAM ram;
    RamFramebuffer framebuffer(ram.memory(), ram.owner());
    framebuffer.setGeometry(ramBase + 64, 1, 1, 4);
    ram.put32(ramBase + 64, 0xAABBCCDD);
    uint64_t expected = 0xCBF29CE484222325;
    for (int i = 0; i < 2048; ++i) expected = (expected ^ 0xAABBCCDD) * 0x100000001B3;
    EXPECT_EQ(framebuffer.contentHash(), expected);
}

TEST(RamFramebuffer, ImageRefersToGuestMemoryAndKeepsItsOwner) {
    auto ram = std::make_unique<GuestRAM>();
    std::weak_ptr<const void> watch = ram->owner();
    RamFramebuffer framebuffer(ram->memory(), ram->owner());
    framebuffer.setGeometry(ramBase + 0x100, 3, 2, 16);
    ram->put32(ramBase + 0x100, 0x00112233);

    std::optional<graphics::Image> shared = framebuffer.image();
    std::optional<graphics::Image> copied = framebuffer.copiedImage();
    ASSERT_TRUE(shared && copied);
    EXPECT_EQ(shared->layout(), graphics::PixelLayout::bgrx);
    EXPECT_EQ(shared->width(), 3);
    EXPECT_EQ(shared->height(), 2);
    EXPECT_EQ(shared->stride(), 16);
    EXPECT_EQ(shared->pixels(), ram->at(ramBase + 0x100)) << "no copy";
    EXPECT_EQ(copied->pixels()[0], 0x33);

    ram->put32(ramBase + 0x100, 0x00445566);
    EXPECT_EQ(shared->pixels()[0], 0x66) << "the guest's pixels as they are now";
    EXPECT_EQ(copied->pixels()[0], 0x33) << "the pixels as they were";

    ram.reset();
    EXPECT_FALSE(watch.expired()) << "the image keeps the RAM";
    shared.reset();
    EXPECT_FALSE(watch.expired()) << "the framebuffer itself keeps its owner";
}

TEST(RamFramebuffer, WritesThePNGOfItsPixels) {
    GuestRAM ram;
    RamFramebuffer framebuffer(ram.memory(), ram.owner());
    framebuffer.setGeometry(ramBase, 2, 2, 8);
    ram.put32(ramBase, 0x00FF8000);      // red FF, green 80, blue 00
    ram.put32(ramBase + 12, 0xEE0000FF);  // blue FF, ignored byte EE
    const fs::path folder = fs::temp_directory_path() / ("ramfb-" + std::to_string(getpid()));
    fs::create_directories(folder);
    ASSERT_TRUE(framebuffer.writePNG(folder / "screen.png"));
    auto back = graphics::readPNG(folder / "screen.png");
    ASSERT_TRUE(back);
    const uint8_t* p = back->pixels();
    EXPECT_EQ((std::vector<uint8_t>(p, p + 16)),
              (std::vector<uint8_t>{0xFF, 0x80, 0x00, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_FALSE(framebuffer.writePNG(folder / "missing" / "screen.png"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace korvane
