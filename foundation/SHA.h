#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

enum class SHAAlgorithm { sha1, sha256, sha512 };

// Streaming digest through OpenSSL: update() any number of times, then finish() once.
class SHAHasher {
public:
    explicit SHAHasher(SHAAlgorithm algorithm);
    ~SHAHasher();
    SHAHasher(SHAHasher&&) noexcept;
    SHAHasher& operator=(SHAHasher&&) noexcept;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes);
    // The raw digest (20, 32 or 64 bytes). The hasher cannot be updated afterwards.
    std::vector<uint8_t> finish();

    static size_t digestSize(SHAAlgorithm algorithm);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

std::vector<uint8_t> shaDigest(SHAAlgorithm algorithm, std::span<const uint8_t> bytes);
std::vector<uint8_t> shaDigest(SHAAlgorithm algorithm, std::string_view bytes);
// Lower-case hex of the digest.
std::string shaHex(SHAAlgorithm algorithm, std::string_view bytes);
// Reads the file in pieces; FoundationError when it cannot be read.
std::vector<uint8_t> shaDigestOfFile(SHAAlgorithm algorithm, const std::filesystem::path& path);

}
