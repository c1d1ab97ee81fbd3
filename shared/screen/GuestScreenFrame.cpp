#include "shared/screen/GuestScreenFrame.h"

#include <cstring>

namespace brisel {

std::optional<std::vector<uint32_t>> GuestScreenFrame::pixels(int64_t row, std::span<const int64_t> xs) const {
    if (row < 0 || row >= height) return std::nullopt;
    for (int64_t x : xs)
        if (x < 0 || x >= width) return std::nullopt;
    std::vector<uint32_t> words;
    words.reserve(xs.size());
    if (const auto* surface = std::get_if<std::shared_ptr<graphics::SharedSurface>>(&contents)) {
        const auto& s = *surface;
        if (!s || row >= s->height() || s->width() < width) return std::nullopt;
        s->lockForReading();
        const uint8_t* line = s->bytes() + row * s->bytesPerRow();
        for (int64_t x : xs) {
            uint32_t word;
            std::memcpy(&word, line + 4 * x, 4);
            words.push_back(word);
        }
        s->unlockForReading();
        return words;
    }
    const auto& image = std::get<graphics::Image>(contents);
    if (row >= image.height()) return std::nullopt;
    const uint8_t* line = image.pixels() + row * image.stride();
    for (int64_t x : xs) {
        if (x >= image.width()) return std::nullopt;
        const uint8_t* p = line + 4 * x;
        if (image.layout() == graphics::PixelLayout::bgrx) {
            words.push_back(0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        } else {
            // Straight alpha drawn into a premultiplied buffer.
            const uint32_t a = p[3];
            auto premultiplied = [a](uint8_t c) { return uint32_t((c * a + 127) / 255); };
            words.push_back(a << 24 | premultiplied(p[0]) << 16 | premultiplied(p[1]) << 8 | premultiplied(p[2]));
        }
    }
    return words;
}

}  // namespace brisel
