#include "platform/graphics/Image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace graphics {

namespace {

// Throws std::invalid_argument naming the first rule the sizes break; answers stride × height.
int64_t checkedByteCount(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride) {
    auto fail = [&](const std::string& why) {
        throw std::invalid_argument("An image of " + std::to_string(width) + " × " + std::to_string(height) +
                                    " pixels with rows of " + std::to_string(stride) + " bytes " + why + ".");
    };
    if (width < 0 || height < 0) fail("has a negative side");
    int64_t rowBytes = 0, bytes = 0;
    if (__builtin_mul_overflow(width, int64_t(4), &rowBytes)) fail("is too wide");
    if (stride < rowBytes) fail("has rows shorter than 4 bytes per pixel");
    if (__builtin_mul_overflow(stride, height, &bytes)) fail("is too large");
    if (!pixels && bytes > 0) fail("has no pixels");
    return bytes;
}

// One pixel as (blue, green, red, alpha) whatever the layout; bgrx pixels are opaque.
struct Pixel {
    uint8_t b, g, r, a;
};
Pixel pixelAt(const uint8_t* p, PixelLayout layout) {
    if (layout == PixelLayout::bgrx) return {p[0], p[1], p[2], 255};
    return {p[2], p[1], p[0], p[3]};
}

uint8_t blend(uint8_t over, uint8_t under, uint8_t alpha) {
    return uint8_t((over * alpha + under * (255 - alpha) + 127) / 255);
}

}  // namespace

Image::Image(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, PixelLayout layout,
             std::shared_ptr<const void> keeper)
    : m_pixels(pixels), m_width(width), m_height(height), m_stride(stride), m_layout(layout), m_keeper(std::move(keeper)) {}

Image Image::referring(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, PixelLayout layout,
                       std::shared_ptr<const void> keeper) {
    checkedByteCount(pixels, width, height, stride);
    return Image(pixels, width, height, stride, layout, std::move(keeper));
}

Image Image::copying(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, PixelLayout layout) {
    int64_t bytes = checkedByteCount(pixels, width, height, stride);
    auto buffer = std::make_shared<std::vector<uint8_t>>(size_t(bytes));
    if (bytes > 0) std::memcpy(buffer->data(), pixels, size_t(bytes));
    const uint8_t* data = buffer->data();
    return Image(data, width, height, stride, layout, std::move(buffer));
}

Image Image::copy() const { return copying(m_pixels, m_width, m_height, m_stride, m_layout); }

Image Image::drawing(const Image& overlay, int64_t x, int64_t y) const {
    const int64_t rowBytes = m_width * 4;
    auto buffer = std::make_shared<std::vector<uint8_t>>(size_t(rowBytes * m_height));
    uint8_t* out = buffer->data();
    for (int64_t row = 0; row < m_height; ++row) {
        const uint8_t* from = m_pixels + row * m_stride;
        uint8_t* to = out + row * rowBytes;
        if (m_layout == PixelLayout::bgrx) {
            std::memcpy(to, from, size_t(rowBytes));
        } else {
            for (int64_t column = 0; column < m_width; ++column) {
                Pixel p = pixelAt(from + column * 4, m_layout);
                uint8_t* q = to + column * 4;
                q[0] = p.b, q[1] = p.g, q[2] = p.r, q[3] = 255;
            }
        }
    }
    // The overlay's part inside this image; written so that no sum can overflow (x + width is
    // only formed once x is known to lie left of this image's right edge).
    if (x < m_width && y < m_height && x > -overlay.width() && y > -overlay.height()) {
        const int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
        const int64_t right = std::min(m_width, x + overlay.width()), bottom = std::min(m_height, y + overlay.height());
        for (int64_t row = top; row < bottom; ++row) {
            const uint8_t* from = overlay.pixels() + (row - y) * overlay.stride();
            uint8_t* to = out + row * rowBytes;
            for (int64_t column = left; column < right; ++column) {
                Pixel p = pixelAt(from + (column - x) * 4, overlay.layout());
                uint8_t* q = to + column * 4;
                q[0] = blend(p.b, q[0], p.a);
                q[1] = blend(p.g, q[1], p.a);
                q[2] = blend(p.r, q[2], p.a);
                q[3] = 255;
            }
        }
    }
    return Image(out, m_width, m_height, rowBytes, PixelLayout::bgrx, std::move(buffer));
}

}  // namespace graphics
