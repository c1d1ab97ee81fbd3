#pragma once
// Constants of the QCOW2 layout shared by the engine, its checks and the reader; its numbers are
// big-endian.
#include "foundation/ByteOrder.h"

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

using brisel::loadBE;
using brisel::storeBE;

// ceil(a / b) without overflow.
constexpr uint64_t divideRoundingUp(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace korvane::qcow2
