#pragma once
// The block cipher and random source services: AES-128 over one 16-byte block in ECB mode, and
// bytes from the system's random source.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace crypto {

using Block = std::array<uint8_t, 16>;

// The block encrypted with the key; none when the cipher fails.
std::optional<Block> aes128Encrypt(const Block& key, const Block& block);
// Fills `into` from the system's random source; false when it fails.
bool randomBytes(std::span<uint8_t> into);

}  // namespace crypto
