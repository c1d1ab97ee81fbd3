#pragma once
// MAC addresses as text, and the address the host's DHCP service leased to one.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

using MACAddress = std::array<uint8_t, 6>;

// Six hexadecimal bytes separated by ":" (empty parts skipped, so "52::54:0:1:2:3" reads); none otherwise.
std::optional<MACAddress> normalizedMACAddress(std::string_view text);
// The IPv4 address (network byte order) leased to `mac` in the text of a lease file; the lease that
// runs longest wins, a later one on a tie.
std::optional<uint32_t> leasedAddress(const MACAddress& mac, std::string_view leases);
// Reads the host's lease file (the networking service's, unless another is given) and answers the
// leased address as dotted text; none without a MAC address, a readable file or a lease.
std::optional<std::string> leasedAddressText(const std::optional<MACAddress>& mac);
std::optional<std::string> leasedAddressText(const std::optional<MACAddress>& mac, const std::filesystem::path& leasesFile);

// Runs arbitrary bytes through both parsers (the fuzz target's body).
void fuzzLeases(std::string_view input);

}  // namespace brisel
