#include "shared/views/DragOutOffer.h"

#include "foundation/Base64.h"

#include <charconv>
#include <cstdlib>

namespace brisel {

namespace {

bool isUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

bool isSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && isUTF8(name);
}

}  // namespace

std::optional<DragOutOffer> DragOutOffer::parse(std::string_view line) {
    if (line.size() >= 16384) return std::nullopt;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (words.size() < 4 || words[0] != "drag-files" || words[1].empty()) return std::nullopt;
    DragOutOffer offer;
    offer.id = std::string(words[1]);
    const auto [end, error] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), offer.bytes);
    if (error != std::errc() || end != words[2].data() + words[2].size()) return std::nullopt;
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string_view entry = words[i];
        if (entry.size() < 2 || (entry[0] != 'd' && entry[0] != 'f')) return std::nullopt;
        Item item;
        item.isFolder = entry[0] == 'd';
        try {
            const auto bytes = base64Decode(entry.substr(1));
            item.name.assign(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!isSafeName(item.name)) return std::nullopt;
        offer.items.push_back(std::move(item));
    }
    return offer;
}

void fuzzDragOutOffer(std::span<const uint8_t> input) {
    auto offer = DragOutOffer::parse(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    if (offer && offer->items.empty()) std::abort();
}

}  // namespace brisel
