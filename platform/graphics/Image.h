#pragma once
// Screen and cursor pictures in host memory: 8 bits per component, 32 bits per pixel, rows of a
// given stride. Copies of an Image share their pixels, so handing one around costs nothing.
#include <cstdint>
#include <memory>

namespace graphics {

struct Rect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// bgrx: bytes B, G, R, ignored (screens: 32-bit little-endian 0xXXRRGGBB). rgba: R, G, B, A with
// straight (not premultiplied) alpha (cursor images).
enum class PixelLayout { bgrx, rgba };

class Image {
public:
    // Refers to pixels it does not own; `keeper` keeps them alive as long as any copy of the image
    // lives. Sizes are checked: no negative side, stride ≥ 4 × width, stride × height within 64 bits,
    // pixels present unless the image is empty; std::invalid_argument says which rule failed.
    static Image referring(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride,
                           PixelLayout layout, std::shared_ptr<const void> keeper);
    // Copies stride × height bytes; the same checks (and std::bad_alloc when memory runs out).
    static Image copying(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, PixelLayout layout);

    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    int64_t stride() const { return m_stride; }
    PixelLayout layout() const { return m_layout; }
    const uint8_t* pixels() const { return m_pixels; }  // stride × height bytes

    // An image over its own copy of the pixels.
    Image copy() const;
    // A new bgrx image: this one with `overlay` drawn over it (source-over, with the overlay's alpha
    // when it is rgba), the overlay's top-left corner at (x, y) in this image's pixels, clipped. An
    // rgba image drawn on keeps its colours and loses its alpha.
    Image drawing(const Image& overlay, int64_t x, int64_t y) const;

private:
    Image(const uint8_t* pixels, int64_t width, int64_t height, int64_t stride, PixelLayout layout,
          std::shared_ptr<const void> keeper);

    const uint8_t* m_pixels = nullptr;
    int64_t m_width = 0, m_height = 0, m_stride = 0;
    PixelLayout m_layout = PixelLayout::bgrx;
    std::shared_ptr<const void> m_keeper;
};

}  // namespace graphics
