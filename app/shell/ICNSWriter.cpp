#include "app/shell/ICNSWriter.h"

#include "shared/model/MachineIcon.h"

#include <png.h>

#include <cmath>
#include <csetjmp>

namespace brisel {

namespace {

void appendBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// The element types that hold PNG data, by point size and scale.
const char* elementType(int pointSize, int scale) {
    struct Type {
        int points, scale;
        const char* name;
    };
    static const Type types[] = {{16, 1, "icp4"}, {16, 2, "ic11"}, {32, 1, "icp5"}, {32, 2, "ic12"},
                                 {128, 1, "ic07"}, {128, 2, "ic13"}, {256, 1, "ic08"}, {256, 2, "ic14"},
                                 {512, 1, "ic09"}, {512, 2, "ic10"}};
    for (const auto& type : types)
        if (type.points == pointSize && type.scale == scale) return type.name;
    return nullptr;
}

}  // namespace

std::optional<std::vector<uint8_t>> pngData(const Bitmap& bitmap, int dpi) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* target = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            target->insert(target->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(bitmap.width), png_uint_32(bitmap.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_uint_32 perMetre = png_uint_32(std::lround(dpi / 0.0254));
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < bitmap.height; ++y) png_write_row(png, const_cast<png_bytep>(bitmap.pixel(0, y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

bool ICNSWriter::add(int pointSize, int scale, std::vector<uint8_t> png) {
    const char* type = elementType(pointSize, scale);
    if (!type) return false;
    m_elements.emplace_back(type, std::move(png));
    return true;
}

std::vector<uint8_t> ICNSWriter::data() const {
    uint32_t total = 8;
    for (const auto& [_, bytes] : m_elements) total += uint32_t(8 + bytes.size());
    std::vector<uint8_t> out = {'i', 'c', 'n', 's'};
    appendBigEndian(out, total);
    for (const auto& [type, bytes] : m_elements) {
        out.insert(out.end(), type.begin(), type.end());
        appendBigEndian(out, uint32_t(8 + bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace brisel
