#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::containers {

// One IPv4 address; the first number of its dotted text is the most significant byte.
struct IPv4 {
    uint32_t value = 0;

    // Exactly four pieces of one to three characters, each a decimal 0 to 255 ("010" is 10).
    static std::optional<IPv4> parse(std::string_view text);
    std::string description() const;
    // "02:42:" and the four bytes in lower-case hexadecimal: the MAC of the endpoint with this address.
    std::string macAddress() const;

    auto operator<=>(const IPv4&) const = default;
};

// An IPv4 network: a base address with its host bits clear and a prefix length.
struct Subnet {
    uint32_t base = 0;
    int prefix = 0;

    // "a.b.c.d/n" with n from 1 to 30; host bits are cleared ("10.1.2.3/16" → 10.1.0.0/16).
    static std::optional<Subnet> parse(std::string_view text);
    std::string description() const;
    uint32_t networkMask() const;
    bool contains(IPv4 address) const;
    bool overlaps(const Subnet& other) const;
    IPv4 broadcastAddress() const;
    IPv4 lastHostAddress() const;

    // Where new networks take their range from, in order: 172.17-31.0.0/16, then the /20 blocks of
    // 192.168.0.0/16 except the one that holds the VM's own 192.168.64.0/24.
    static const std::vector<Subnet>& defaultPool();

    bool operator==(const Subnet&) const = default;
};

}  // namespace brisel::containers
