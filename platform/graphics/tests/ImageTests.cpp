#include "platform/graphics/Image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace graphics {
namespace {

// The four bytes of pixel (x, y).
std::array<uint8_t, 4> at(const Image& image, int64_t x, int64_t y) {
    const uint8_t* p = image.pixels() + y * image.stride() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(Image, RefusesSizesThatWouldReadPastThePixels) {
    const uint8_t pixels[64] = {};
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    const struct {
        const char* name;
        const uint8_t* pixels;
        int64_t width, height, stride;
        bool ok;
    } cases[] = {
        {"4 × 4", pixels, 4, 4, 16, true},
        {"padded rows", pixels, 2, 4, 16, true},
        {"empty", nullptr, 0, 0, 0, true},
        {"negative width", pixels, -1, 4, 16, false},
        {"negative height", pixels, 4, -1, 16, false},
        {"rows too short", pixels, 5, 2, 16, false},
        {"width × 4 overflows", pixels, big / 2, 1, big, false},
        {"stride × height overflows", pixels, 1, big / 2, 16, false},
        {"no pixels", nullptr, 1, 1, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            EXPECT_NO_THROW(Image::referring(c.pixels, c.width, c.height, c.stride, PixelLayout::bgrx, nullptr));
        } else {
            EXPECT_THROW(Image::referring(c.pixels, c.width, c.height, c.stride, PixelLayout::bgrx, nullptr),
                         std::invalid_argument);
            EXPECT_THROW(Image::copying(c.pixels, c.width, c.height, c.stride, PixelLayout::bgrx), std::invalid_argument);
        }
    }
}

TEST(Image, ReferringKeepsItsKeeperAliveAndCopyDoesNotShare) {
    auto buffer = std::make_shared<std::vector<uint8_t>>(16, 7);
    std::weak_ptr<std::vector<uint8_t>> watch = buffer;
    std::optional<Image> image = Image::referring(buffer->data(), 2, 2, 8, PixelLayout::bgrx, buffer);
    Image copy = image->copy();
    buffer.reset();
    EXPECT_FALSE(watch.expired());
    Image second = *image;  // copies share pixels and keeper
    image.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(at(second, 1, 1)[0], 7);
    watch.lock()->at(12) = 9;
    EXPECT_EQ(at(second, 1, 1)[0], 9);
    EXPECT_EQ(at(copy, 1, 1)[0], 7);
    EXPECT_NE(copy.pixels(), second.pixels());
}

// A 4 × 3 bgrx base of grey 100 with padded rows, and a 2 × 2 rgba overlay: opaque red, clear
// green, half-transparent blue and opaque white.
struct Fixture {
    std::vector<uint8_t> base = std::vector<uint8_t>(3 * 20, 100);
    std::vector<uint8_t> overlay = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 255, 255, 255, 255};
    Image baseImage() const { return Image::referring(base.data(), 4, 3, 20, PixelLayout::bgrx, nullptr); }
    Image overlayImage() const { return Image::referring(overlay.data(), 2, 2, 8, PixelLayout::rgba, nullptr); }
};

TEST(Image, DrawingBlendsWithStraightAlphaIntoANewBGRXImage) {
    Fixture f;
    Image drawn = f.baseImage().drawing(f.overlayImage(), 1, 1);
    EXPECT_EQ(drawn.layout(), PixelLayout::bgrx);
    EXPECT_EQ(drawn.width(), 4);
    EXPECT_EQ(drawn.stride(), 16);
    using P = std::array<uint8_t, 4>;
    EXPECT_EQ(at(drawn, 0, 0), (P{100, 100, 100, 100}));  // untouched
    EXPECT_EQ(at(drawn, 1, 1), (P{0, 0, 255, 255}));      // opaque red as B, G, R
    EXPECT_EQ(at(drawn, 2, 1), (P{100, 100, 100, 255}));  // alpha 0 leaves the base
    // 255 × 128/255 + 100 × 127/255 = 177.8 → 178 for blue; 100 × 127/255 = 49.8 → 50 for the rest
    EXPECT_EQ(at(drawn, 1, 2), (P{178, 50, 50, 255}));
    EXPECT_EQ(at(drawn, 2, 2), (P{255, 255, 255, 255}));
    EXPECT_EQ(at(f.baseImage(), 1, 1)[0], 100) << "the base image is not changed";
}

TEST(Image, DrawingClipsTheOverlayAtEveryEdge) {
    Fixture f;
    constexpr int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    const struct {
        const char* name;
        int64_t x, y;
        int64_t redX, redY;  // where the overlay's red pixel lands, or -1 when clipped away
        int64_t whiteX, whiteY;
    } cases[] = {
        {"top-left corner", -1, -1, -1, -1, 0, 0},
        {"bottom-right corner", 3, 2, 3, 2, -1, -1},
        {"right of the image", 4, 0, -1, -1, -1, -1},
        {"far away", big, big, -1, -1, -1, -1},
        {"far before", small, small, -1, -1, -1, -1},
        {"just above", 0, -2, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image drawn = f.baseImage().drawing(f.overlayImage(), c.x, c.y);
        int changed = 0;
        for (int64_t y = 0; y < 3; ++y)
            for (int64_t x = 0; x < 4; ++x) {
                auto p = at(drawn, x, y);
                if (x == c.redX && y == c.redY) {
                    EXPECT_EQ(p[2], 255);
                }
                if (x == c.whiteX && y == c.whiteY) {
                    EXPECT_EQ(p[0], 255);
                }
                changed += p[0] != 100 || p[1] != 100 || p[2] != 100;
            }
        EXPECT_EQ(changed, (c.redX >= 0) + (c.whiteX >= 0));
    }
}

TEST(Image, DrawingAnOpaqueBGRXOverlayCopiesItsColours) {
    Fixture f;
    std::vector<uint8_t> tile = {1, 2, 3, 0};
    Image drawn = f.baseImage().drawing(Image::referring(tile.data(), 1, 1, 4, PixelLayout::bgrx, nullptr), 3, 0);
    EXPECT_EQ(at(drawn, 3, 0), (std::array<uint8_t, 4>{1, 2, 3, 255}));

    // An rgba base keeps its colours, as B, G, R, and loses its alpha.
    std::vector<uint8_t> cursor = {10, 20, 30, 0};
    Image base = Image::referring(cursor.data(), 1, 1, 4, PixelLayout::rgba, nullptr);
    Image empty = Image::referring(nullptr, 0, 0, 0, PixelLayout::rgba, nullptr);
    EXPECT_EQ(at(base.drawing(empty, 0, 0), 0, 0), (std::array<uint8_t, 4>{30, 20, 10, 255}));
}

}  // namespace
}  // namespace graphics
