#include "machine/devices/MACAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/vmnet/LeaseScript.h"

namespace brisel {

namespace {

std::string_view trimmed(std::string_view text) {
    // Whitespace other than newlines (lines are already cut at them).
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> hexNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<MACAddress> normalizedMACAddress(std::string_view text) {
    MACAddress bytes{};
    size_t count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        auto value = hexNumber(part);
        if (!value || *value > 0xff || count == bytes.size()) return std::nullopt;
        bytes[count++] = uint8_t(*value);
    }
    if (count != bytes.size()) return std::nullopt;
    return bytes;
}

std::optional<uint32_t> leasedAddress(const MACAddress& mac, std::string_view leases) {
    std::optional<uint32_t> best;
    uint64_t bestLease = 0;
    size_t start = 0;
    while (start < leases.size()) {
        size_t end = leases.find('}', start);
        if (end == std::string_view::npos) end = leases.size();
        std::string_view block = leases.substr(start, end - start);
        start = end + 1;

        std::map<std::string_view, std::string_view> fields;
        size_t lineStart = 0;
        while (lineStart <= block.size()) {
            size_t lineEnd = block.find('\n', lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = block.size();
            std::string_view line = trimmed(block.substr(lineStart, lineEnd - lineStart));
            lineStart = lineEnd + 1;
            size_t equals = line.find('=');
            if (equals == std::string_view::npos || equals == 0 || equals + 1 == line.size()) continue;
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
        auto hardware = fields.find("hw_address");
        auto address = fields.find("ip_address");
        if (hardware == fields.end() || address == fields.end()) continue;
        std::string_view macText = hardware->second;
        if (size_t comma = macText.find(','); comma != std::string_view::npos) macText = macText.substr(comma + 1);
        auto leaseMAC = normalizedMACAddress(macText);
        if (!leaseMAC || *leaseMAC != mac) continue;
        in_addr parsed{};
        std::string addressText(address->second);
        if (inet_pton(AF_INET, addressText.c_str(), &parsed) != 1) continue;
        uint64_t lease = 0;
        if (auto found = fields.find("lease"); found != fields.end()) {
            std::string_view text = found->second;
            if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
            lease = hexNumber(text).value_or(0);
        }
        if (!best || lease >= bestLease) {
            best = parsed.s_addr;
            bestLease = lease;
        }
    }
    return best;
}

std::optional<std::string> leasedAddressText(const std::optional<MACAddress>& mac, const std::filesystem::path& leasesFile) {
    if (!mac) return std::nullopt;
    std::ifstream in(leasesFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    auto address = leasedAddress(*mac, text.str());
    if (!address) return std::nullopt;
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr value{};
    value.s_addr = *address;
    if (!inet_ntop(AF_INET, &value, dotted, sizeof dotted)) return std::nullopt;
    return std::string(dotted);
}

std::optional<std::string> leasedAddressText(const std::optional<MACAddress>& mac) {
    if (!mac) return std::nullopt;
    try {
        return leasedAddressText(mac, vmnet::leasesFile());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void fuzzLeases(std::string_view input) {
    (void)normalizedMACAddress(input);
    (void)leasedAddress({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, input);
}

}  // namespace brisel
