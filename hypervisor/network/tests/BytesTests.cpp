#include <gtest/gtest.h>

#include <random>

#include "hypervisor/network/Bytes.h"

namespace korvane {
namespace {

// The plain definition: 16-bit big-endian words, an odd last byte as a high byte, carries folded.
uint16_t referenceSum(std::span<const uint8_t> bytes) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) sum += uint32_t(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

TEST(InternetChecksum, MatchesTheDefinitionForEveryLengthAndSplit) {
    std::mt19937 random(7);
    for (size_t length = 0; length < 80; ++length) {
        std::vector<uint8_t> bytes(length);
        for (auto& b : bytes) b = uint8_t(random());
        if (length % 3 == 0) std::fill(bytes.begin(), bytes.end(), 0xFF);  // carries everywhere
        EXPECT_EQ(internetChecksum(bytes), referenceSum(bytes)) << length;
        // Summed in two parts split at an even offset, as pseudo-headers are.
        size_t split = (length / 2) & ~size_t(1);
        uint32_t partial = checksumAdd(checksumAdd(0, std::span(bytes).first(split)), std::span(bytes).subspan(split));
        EXPECT_EQ(checksumFold(partial), referenceSum(bytes)) << length;
    }
    const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(internetChecksum(rfc1071), 0xddf2);
}

}  // namespace
}  // namespace korvane
