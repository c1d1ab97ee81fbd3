#include "hypervisor/gpu/RamFramebuffer.h"

#include "platform/graphics/PNG.h"

#include <cstring>

namespace korvane {

namespace {

uint64_t bigEndian(std::span<const uint8_t> bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
    return value;
}

}  // namespace

RamFramebuffer::RamFramebuffer(GuestMemory memory, std::shared_ptr<const void> owner)
    : memory(memory), owner(std::move(owner)) {}

void RamFramebuffer::setGeometry(uint64_t address, int64_t width, int64_t height, int64_t stride) {
    std::lock_guard guard(m_geometryLock);
    m_geometry = {address, width, height, stride};
}

RamFramebuffer::Geometry RamFramebuffer::geometry() const {
    std::lock_guard guard(m_geometryLock);
    return m_geometry;
}

void RamFramebuffer::setFromRecord(std::span<const uint8_t> record) {
    if (record.size() < recordSize) return;
    setGeometry(bigEndian(record, 0, 8), int64_t(bigEndian(record, 16, 4)), int64_t(bigEndian(record, 20, 4)),
                int64_t(bigEndian(record, 24, 4)));
}

const uint8_t* RamFramebuffer::bytesOf(const Geometry& g) const {
    int64_t length = 0;
    if (g.width < 1 || g.height < 1 || g.stride < 1 || __builtin_mul_overflow(g.height, g.stride, &length))
        return nullptr;
    return memory.pointer(g.address, uint64_t(length));
}

const uint8_t* RamFramebuffer::pixelsOf(const Geometry& g) const {
    // Rows shorter than 4 × width would make the last row's pixels run past the checked range.
    if (g.width > g.stride / 4) return nullptr;
    return bytesOf(g);
}

bool RamFramebuffer::refreshShadow() {
    const Geometry g = geometry();
    const uint8_t* bytes = bytesOf(g);
    if (!bytes) return false;
    const size_t length = size_t(g.height * g.stride);
    std::lock_guard guard(m_shadowLock);
    if (m_shadow.size() != length) {
        m_shadow.assign(bytes, bytes + length);
        return true;
    }
    if (std::memcmp(m_shadow.data(), bytes, length) == 0) return false;
    std::memcpy(m_shadow.data(), bytes, length);
    return true;
}

std::optional<uint64_t> RamFramebuffer::contentHash() const {
    const Geometry g = geometry();
    const uint8_t* bytes = pixelsOf(g);
    if (!bytes) return std::nullopt;
    uint64_t hash = 0xCBF29CE484222325;
    for (int64_t i = 0; i < 32; ++i) {
        const uint8_t* row = bytes + (2 * i + 1) * g.height / 64 * g.stride;
        for (int64_t j = 1; j < 128; j += 2) {
            const uint8_t* p = row + j * g.width / 128 * 4;
            uint32_t pixel = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            hash = (hash ^ pixel) * 0x100000001B3;
        }
    }
    return hash;
}

std::optional<graphics::Image> RamFramebuffer::image() const {
    const Geometry g = geometry();
    const uint8_t* bytes = pixelsOf(g);
    if (!bytes) return std::nullopt;
    return graphics::Image::referring(bytes, g.width, g.height, g.stride, graphics::PixelLayout::bgrx, owner);
}

std::optional<graphics::Image> RamFramebuffer::copiedImage() const {
    const Geometry g = geometry();
    const uint8_t* bytes = pixelsOf(g);
    if (!bytes) return std::nullopt;
    try {
        return graphics::Image::copying(bytes, g.width, g.height, g.stride, graphics::PixelLayout::bgrx);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool RamFramebuffer::writePNG(const std::filesystem::path& path) const {
    std::optional<graphics::Image> picture = copiedImage();
    return picture && graphics::writePNG(*picture, path);
}

}  // namespace korvane
