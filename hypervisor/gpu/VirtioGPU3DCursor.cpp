// Cursor pictures of the 3D side: read from the guest memory that backs a small 2D resource, or back
// from the renderer, then cut to what is drawn.
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/CursorPicture.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <cstring>

namespace korvane {

namespace {

constexpr uint32_t createResource2D = 0x0101;
constexpr uint32_t largestCursorSide = 512, largestCursorBacking = 1024, unknownCursorSide = 64;

bool tracesCursor() {
    static const bool wanted = traceEnabled("cursor");
    return wanted;
}

}  // namespace

void VirtioGPU3D::recordCursorBacking(uint32_t resource, std::span<const uint8_t> request, uint64_t count) {
    auto made = m_madeResources.find(resource);
    if (made == m_madeResources.end() || made->second.command != createResource2D || made->second.fields.size() < 4)
        return;
    if (made->second.fields[2] > largestCursorSide || made->second.fields[3] > largestCursorSide) return;
    if (count > largestCursorBacking || request.size() < 32 + 16 * count) return;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t low, high, length;
        std::memcpy(&low, request.data() + 32 + 16 * i, 4);
        std::memcpy(&high, request.data() + 36 + 16 * i, 4);
        std::memcpy(&length, request.data() + 40 + 16 * i, 4);
        entries.emplace_back(uint64_t(low) | uint64_t(high) << 32, length);
    }
    m_cursorBackings[resource] = std::move(entries);
}

bool VirtioGPU3D::copyCursorBacking(uint32_t resource, uint8_t* buffer, uint64_t length) {
    auto found = m_cursorBackings.find(resource);
    if (found == m_cursorBackings.end()) return false;
    uint64_t copied = 0;
    for (const auto& [address, size] : found->second) {
        if (copied >= length) break;
        const uint64_t take = std::min<uint64_t>(size, length - copied);
        const uint8_t* from = m_host.hostPointer(address, take);
        if (!from) return false;
        std::memcpy(buffer + copied, from, size_t(take));
        copied += take;
    }
    return copied == length;
}

std::optional<graphics::Image> VirtioGPU3D::cursorImage(uint32_t resource) {
    if (auto cached = m_cursorImages.find(resource); cached != m_cursorImages.end()) return cached->second;
    uint32_t width = unknownCursorSide, height = unknownCursorSide;
    if (auto made = m_madeResources.find(resource);
        made != m_madeResources.end() && made->second.command == createResource2D && made->second.fields.size() >= 4) {
        width = made->second.fields[2];
        height = made->second.fields[3];
        if (width == 0 || height == 0 || width > largestCursorSide || height > largestCursorSide) return std::nullopt;
    }
    std::vector<uint8_t> pixels(size_t(width) * 4 * height);
    const bool fromGuest = !m_host.rowsFromTop() && copyCursorBacking(resource, pixels.data(), pixels.size());
    if (!fromGuest &&
        quillon_read_pixels(resource, 0, 0, width, height, width * 4, pixels.data(), pixels.size()) != 0)
        return std::nullopt;
    CursorPicture picture = cursorPicture(pixels.data(), width, height);
    m_cursorImages.insert_or_assign(resource, picture.image);
    if (tracesCursor())
        writeTrace("virtio-gpu", "cursor: resource " + std::to_string(resource) + " read, " + std::to_string(width) +
                                     "×" + std::to_string(height) + ", drawn " + std::to_string(picture.drawnWidth) +
                                     "×" + std::to_string(picture.drawnHeight));
    return picture.image;
}

}  // namespace korvane
