#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

class UUID {
public:
    // The nil UUID (all zero).
    UUID() = default;
    explicit UUID(const std::array<uint8_t, 16>& bytes) : m_bytes(bytes) {}

    // A version 4 UUID from the kernel's random source.
    static UUID random();
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; lower-case hex digits are accepted too.
    static std::optional<UUID> parse(std::string_view text);

    // Upper-case "8-4-4-4-12" form.
    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return m_bytes; }

    auto operator<=>(const UUID&) const = default;

private:
    std::array<uint8_t, 16> m_bytes{};
};

}
