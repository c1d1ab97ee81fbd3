#include "machine/devices/HostPasteboard.h"

#include <optional>

namespace brisel {

namespace {

std::string fileURL(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::optional<std::string> pathOfURL(std::string_view url) {
    if (url.substr(0, 7) != "file://") return std::nullopt;
    url.remove_prefix(7);
    if (url.empty() || url.front() != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        if (i + 2 >= url.size()) return std::nullopt;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = digit(url[i + 1]), low = digit(url[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path += char(high * 16 + low);
        i += 2;
    }
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace

const std::string& concealedPasteboardType() {
    static const std::string type = "org.nspasteboard.ConcealedType";
    return type;
}

bool HostPasteboard::holdsConcealed() const {
    for (const auto& item : items())
        if (item.count(concealedPasteboardType())) return true;
    return false;
}

std::optional<std::string> HostPasteboard::text() const {
    for (const auto& item : items())
        if (auto found = item.find(std::string(PasteboardType::text)); found != item.end())
            return std::string(found->second.begin(), found->second.end());
    return std::nullopt;
}

std::vector<std::string> HostPasteboard::filePaths() const {
    std::vector<std::string> paths;
    for (const auto& item : items()) {
        auto found = item.find(std::string(PasteboardType::fileURL));
        if (found == item.end()) continue;
        if (auto path = pathOfURL(std::string_view(reinterpret_cast<const char*>(found->second.data()), found->second.size())))
            paths.push_back(*path);
    }
    return paths;
}

void HostPasteboard::setText(std::string_view text) {
    GuestClipboard::Item item;
    item[std::string(PasteboardType::text)] = std::vector<uint8_t>(text.begin(), text.end());
    setItems({std::move(item)});
}

void HostPasteboard::setFiles(const std::vector<std::string>& paths) {
    std::vector<GuestClipboard::Item> list;
    for (const auto& path : paths) {
        std::string url = fileURL(path);
        GuestClipboard::Item item;
        item[std::string(PasteboardType::fileURL)] = std::vector<uint8_t>(url.begin(), url.end());
        list.push_back(std::move(item));
    }
    setItems(std::move(list));
}

uint64_t HostPasteboard::stateStamp() const {
    // FNV-1a over every type and its data, with separators so that no two contents run together.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash ^= data[i];
            hash *= 1099511628211ull;
        }
    };
    for (const auto& item : items()) {
        for (const auto& [type, data] : item) {
            uint64_t sizes[2] = {type.size(), data.size()};
            mix(reinterpret_cast<const uint8_t*>(sizes), sizeof sizes);
            mix(reinterpret_cast<const uint8_t*>(type.data()), type.size());
            mix(data.data(), data.size());
        }
        static const uint8_t end = 0xFF;
        mix(&end, 1);
    }
    return hash;
}

int64_t MemoryPasteboard::changeCount() const {
    std::lock_guard guard(m_lock);
    return m_changeCount;
}

std::vector<GuestClipboard::Item> MemoryPasteboard::items() const {
    std::lock_guard guard(m_lock);
    return m_items;
}

void MemoryPasteboard::setItems(std::vector<GuestClipboard::Item> items) {
    std::lock_guard guard(m_lock);
    m_items = std::move(items);
    ++m_changeCount;
}

}  // namespace brisel
