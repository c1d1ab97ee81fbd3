#include "machine/containers/api/IPv4.h"

#include <cstdio>

namespace brisel::containers {

namespace {

std::optional<uint32_t> parseByte(std::string_view piece) {
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
        if (piece.empty()) return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > 255 || (negative && value != 0)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<IPv4> IPv4::parse(std::string_view text) {
    uint32_t value = 0;
    int pieces = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto byte = parseByte(piece);
        if (!byte || ++pieces > 4) return std::nullopt;
        value = (value << 8) | *byte;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces != 4) return std::nullopt;
    return IPv4{value};
}

std::string IPv4::description() const {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::string IPv4::macAddress() const {
    char text[32];
    std::snprintf(text, sizeof text, "02:42:%02x:%02x:%02x:%02x", value >> 24, (value >> 16) & 0xFF,
                  (value >> 8) & 0xFF, value & 0xFF);
    return text;
}

std::optional<Subnet> Subnet::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) pieces.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    auto address = IPv4::parse(pieces[0]);
    if (!address || pieces[1].empty() || pieces[1].size() > 2) return std::nullopt;
    int prefix = 0;
    for (char c : pieces[1]) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix < 1 || prefix > 30) return std::nullopt;
    Subnet subnet{0, prefix};
    subnet.base = address->value & subnet.networkMask();
    return subnet;
}

std::string Subnet::description() const {
    return IPv4{base}.description() + "/" + std::to_string(prefix);
}

uint32_t Subnet::networkMask() const {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return ~uint32_t(0) << (32 - prefix);
}

bool Subnet::contains(IPv4 address) const {
    if (prefix == 0) return base == 0;
    return (address.value & networkMask()) == base;
}

bool Subnet::overlaps(const Subnet& other) const {
    return contains(IPv4{other.base}) || other.contains(IPv4{base});
}

IPv4 Subnet::broadcastAddress() const {
    return IPv4{base | ~networkMask()};
}

IPv4 Subnet::lastHostAddress() const {
    return IPv4{broadcastAddress().value - 1};
}

const std::vector<Subnet>& Subnet::defaultPool() {
    static const std::vector<Subnet> pool = [] {
        std::vector<Subnet> list;
        for (uint32_t second = 17; second <= 31; ++second) list.push_back({(172u << 24) | (second << 16), 16});
        for (uint32_t third = 0; third <= 240; third += 16) {
            if (third == 64) continue;  // the container VM's own network lies here
            list.push_back({(192u << 24) | (168u << 16) | (third << 8), 20});
        }
        return list;
    }();
    return pool;
}

}  // namespace brisel::containers
