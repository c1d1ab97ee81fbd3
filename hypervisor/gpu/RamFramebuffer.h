#pragma once
// The block of guest RAM that the firmware draws its screens into before the guest's display
// driver takes over, as the firmware announced it through "etc/ramfb". Pixels are 32-bit
// little-endian 0xXXRRGGBB words (bytes B, G, R, ignored); the firmware's format word is not read.
#include "hypervisor/device/GuestMemory.h"
#include "platform/graphics/Image.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

class RamFramebuffer {
public:
    struct Geometry {
        uint64_t address = 0;  // guest-physical address of the first pixel
        int64_t width = 0, height = 0;
        int64_t stride = 0;  // bytes from one row's start to the next
        bool operator==(const Geometry&) const = default;
    };
    // The "etc/ramfb" record: big-endian address at 0, format at 8 and flags at 12 (both ignored),
    // width at 16, height at 20, stride at 24.
    static constexpr size_t recordSize = 28;

    // `owner` keeps the RAM mapping alive; images over guest memory hold it until they are gone.
    RamFramebuffer(GuestMemory memory, std::shared_ptr<const void> owner);

    // The four values are replaced and read together, so a reader never sees half a geometry.
    void setGeometry(uint64_t address, int64_t width, int64_t height, int64_t stride);
    Geometry geometry() const;
    // Sets the geometry from an "etc/ramfb" record; a record shorter than 28 bytes is ignored.
    void setFromRecord(std::span<const uint8_t> record);

    // True when the framebuffer's bytes differ from the shadow copy (which then holds them) or
    // their length changed; false when they are the same or the geometry is unusable.
    bool refreshShadow();
    // A signature of 2,048 sampled pixels (64-bit FNV-1a over 32-bit words: 32 rows at the odd
    // 64ths of the height, 64 columns at the odd 128ths of the width); nothing when the geometry is
    // unusable or rows are shorter than their pixels.
    std::optional<uint64_t> contentHash() const;
    // bgrx images of the framebuffer: over guest memory itself (holding the owner), or over a copy
    // of its bytes taken now; nothing when the geometry is unusable or rows are shorter than their
    // pixels.
    std::optional<graphics::Image> image() const;
    std::optional<graphics::Image> copiedImage() const;
    // Writes copiedImage() as a PNG file; false when there is no image or the file can't be written.
    [[nodiscard]] bool writePNG(const std::filesystem::path& path) const;

    const GuestMemory memory;
    const std::shared_ptr<const void> owner;

private:
    // Host address of the framebuffer's height × stride bytes, or nullptr when the geometry is
    // unusable: a side below 1, a stride below 1, a product past 64 bits or bytes outside RAM.
    const uint8_t* bytesOf(const Geometry& geometry) const;
    // bytesOf, and rows that hold their pixels (stride ≥ 4 × width).
    const uint8_t* pixelsOf(const Geometry& geometry) const;

    mutable std::mutex m_geometryLock;
    Geometry m_geometry;
    std::mutex m_shadowLock;
    std::vector<uint8_t> m_shadow;
};

}  // namespace korvane
