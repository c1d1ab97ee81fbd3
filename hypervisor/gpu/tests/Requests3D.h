#pragma once
// The 3D commands as a guest driver lays them out (little-endian fields after the control header).
#include "hypervisor/gpu/tests/GPUDriver.h"

#include <cstring>
#include <string>
#include <vector>

namespace korvane::testing {

constexpr uint32_t fenceFlag = 1, ringFlag = 2;
constexpr uint32_t formatB8G8R8A8 = 1, target2D = 2, bindRenderTarget = 2;

inline Request withContext(Request request, uint32_t context) {
    std::vector<uint8_t> bytes = request.bytes();
    const size_t length = bytes.size();
    bytes.resize((length + 3) & ~size_t(3), 0);
    std::memcpy(bytes.data() + 16, &context, 4);
    Request copy(0);
    copy.cut(0);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + i, 4);
        copy.u32(word);
    }
    return copy.cut(length);
}

inline Request contextCreate(uint32_t context, const std::string& name, uint32_t init = 0) {
    Request request(0x0200);
    request.u32(uint32_t(name.size())).u32(init);
    std::vector<uint8_t> padded(64, 0);
    std::memcpy(padded.data(), name.data(), std::min<size_t>(name.size(), 64));
    for (size_t i = 0; i < 64; i += 4) {
        uint32_t word;
        std::memcpy(&word, padded.data() + i, 4);
        request.u32(word);
    }
    return withContext(request, context);
}

inline Request create3D(uint32_t id, uint32_t width, uint32_t height) {
    return Request(0x0204)
        .u32(id).u32(target2D).u32(formatB8G8R8A8).u32(bindRenderTarget)
        .u32(width).u32(height).u32(1).u32(1).u32(0).u32(0).u32(0).u32(0);
}

inline Request attachTo(uint32_t context, uint32_t id) { return withContext(Request(0x0202).u32(id).u32(0), context); }

inline Request submit(uint32_t context, const std::vector<uint32_t>& words, uint32_t flags = 0, uint64_t fence = 0) {
    Request request(0x0207, flags, fence);
    request.u32(uint32_t(words.size() * 4)).u32(0);
    for (uint32_t word : words) request.u32(word);
    return withContext(request, context);
}

inline Request readBack(uint32_t context, uint32_t id, uint32_t width, uint32_t height, uint32_t flags, uint64_t fence) {
    Request request(0x0206, flags, fence);
    request.u32(0).u32(0).u32(0).u32(width).u32(height).u32(1).u64(0).u32(id).u32(0).u32(width * 4).u32(0);
    return withContext(request, context);
}

}  // namespace korvane::testing
