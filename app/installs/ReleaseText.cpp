#include "app/installs/ReleaseText.h"

#include <charconv>

namespace brisel {

std::string decodeUTF8(std::string_view bytes) {
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const size_t n = bytes.size();
    auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix of a sequence counts as one replaced sequence.
        size_t taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= n) {
                valid = false;
                break;
            }
            unsigned char next = byte(i + taken);
            unsigned char lo = taken == 1 ? low : 0x80, hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                valid = false;
                break;
            }
        }
        if (valid) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += replacement;
            i += taken;
        }
    }
    return out;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::string current;
    auto end = [&] {
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            end();
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            end();
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            end();
            i += 2;
        } else {
            current += static_cast<char>(c);
        }
    }
    end();
    return result;
}

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string_view::npos) space = line.size();
        if (space > start) result.emplace_back(line.substr(start, space - start));
        start = space + 1;
    }
    return result;
}

std::optional<int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<int64_t> versionComponents(std::string_view version) {
    std::vector<int64_t> components;
    size_t start = 0;
    while (start <= version.size()) {
        size_t dot = version.find('.', start);
        if (dot == std::string_view::npos) dot = version.size();
        if (dot > start)
            if (auto value = parseInteger(version.substr(start, dot - start))) components.push_back(*value);
        start = dot + 1;
    }
    return components;
}

bool isNewer(const std::vector<int64_t>& first, const std::vector<int64_t>& than) {
    for (size_t i = 0; i < first.size() && i < than.size(); ++i)
        if (first[i] != than[i]) return first[i] > than[i];
    return first.size() > than.size();
}

bool isNewer(std::string_view first, std::string_view than) {
    return isNewer(versionComponents(first), versionComponents(than));
}

std::string trimmed(std::string_view text, std::string_view characters) {
    size_t start = text.find_first_not_of(characters);
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(characters);
    return std::string(text.substr(start, end - start + 1));
}

}  // namespace brisel
