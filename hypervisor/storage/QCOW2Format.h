#pragma once
// Constants and byte helpers of the QCOW2 layout shared by the engine, its checks and the reader.
#include <cstdint>

namespace korvane::qcow2 {

constexpr uint32_t magic = 0x514649FB;
constexpr uint64_t offsetMask = 0x00FFFFFFFFFFFE00ull;
constexpr uint64_t copiedFlag = 1ull << 63;
constexpr uint64_t compressedFlag = 1ull << 62;
constexpr uint64_t readsAsZero = 1;
constexpr uint64_t maximumVirtualClusters = 1ull << 26;
constexpr uint32_t minimumClusterBits = 9;
constexpr uint32_t maximumClusterBits = 21;
constexpr uint64_t incompatibleFeaturesOffset = 72;

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void putBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void putBE32(uint8_t* p, uint32_t v) {
    putBE16(p, uint16_t(v >> 16));
    putBE16(p + 2, uint16_t(v));
}
inline void putBE64(uint8_t* p, uint64_t v) {
    putBE32(p, uint32_t(v >> 32));
    putBE32(p + 4, uint32_t(v));
}

// ceil(a / b) without overflow.
constexpr uint64_t divideRoundingUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace korvane::qcow2
