#include "platform/graphics/PNG.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"

#include <png.h>

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace graphics {

namespace {

constexpr uint64_t largestReadBytes = uint64_t(256) << 20;

// The image as packed rows in the layout libpng's simplified writer takes: BGR for bgrx (the
// ignored byte dropped), RGBA for rgba.
std::vector<uint8_t> packedRows(const Image& image, int channels) {
    std::vector<uint8_t> rows(size_t(image.width() * image.height() * channels));
    uint8_t* to = rows.data();
    for (int64_t row = 0; row < image.height(); ++row) {
        const uint8_t* from = image.pixels() + row * image.stride();
        if (channels == 4) {
            std::memcpy(to, from, size_t(image.width() * 4));
            to += image.width() * 4;
            continue;
        }
        for (int64_t column = 0; column < image.width(); ++column, from += 4, to += 3) {
            to[0] = from[0], to[1] = from[1], to[2] = from[2];
        }
    }
    return rows;
}

}  // namespace

bool writePNG(const Image& image, const std::filesystem::path& path) {
    // PNG sides are 31-bit and nonzero.
    constexpr int64_t largestSide = std::numeric_limits<int32_t>::max();
    if (image.width() < 1 || image.height() < 1 || image.width() > largestSide || image.height() > largestSide)
        return false;
    try {
        const bool rgba = image.layout() == PixelLayout::rgba;
        const int channels = rgba ? 4 : 3;
        std::vector<uint8_t> rows = packedRows(image, channels);

        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = png_uint_32(image.width());
        png.height = png_uint_32(image.height());
        png.format = rgba ? PNG_FORMAT_RGBA : PNG_FORMAT_BGR;
        png_alloc_size_t size = 0;
        if (!png_image_write_to_memory(&png, nullptr, &size, 0, rows.data(), 0, nullptr)) {
            png_image_free(&png);
            return false;
        }
        std::vector<uint8_t> encoded(size);
        if (!png_image_write_to_memory(&png, encoded.data(), &size, 0, rows.data(), 0, nullptr)) {
            png_image_free(&png);
            return false;
        }
        png_image_free(&png);
        brisel::writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(encoded.data()), size));
        return true;
    } catch (const brisel::FoundationError&) {
        return false;  // the caller is told by the result; the old file (if any) is untouched
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<Image> readPNG(const std::filesystem::path& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
    png.format = PNG_FORMAT_RGBA;
    const uint64_t bytes = uint64_t(png.width) * png.height * 4;
    if (bytes == 0 || bytes > largestReadBytes) {
        png_image_free(&png);
        return std::nullopt;
    }
    std::vector<uint8_t> pixels(bytes);
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return std::nullopt;
    }
    return Image::copying(pixels.data(), png.width, png.height, int64_t(png.width) * 4, PixelLayout::rgba);
}

}  // namespace graphics
