#include "machine/devices/CameraLink.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "foundation/Base64.h"

namespace brisel::CameraLink {

namespace {

std::optional<int> number(std::string_view word, int low, int high) {
    int value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

std::optional<GuestLine> parseGuestLine(std::string_view line) {
    if (line.size() > longestLine) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "camera-stop") return Stop{};
    if (line == "camera-approve") return Approve{};
    if (line == "camera-ready") return Ready{};
    if (line.starts_with("camera-problem ")) {
        try {
            auto bytes = base64Decode(line.substr(15));
            auto value = nlohmann::json::parse(bytes.begin(), bytes.end());
            if (!value.is_string()) return std::nullopt;
            return Problem{value.get<std::string>()};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (line.starts_with("camera-start ")) {
        std::vector<std::string_view> words;
        std::string_view rest = line.substr(13);
        while (!rest.empty()) {
            size_t space = rest.find(' ');
            words.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        if (words.size() != 4 || words[0] != "nv12") return std::nullopt;
        auto width = number(words[1], 2, 4096), height = number(words[2], 2, 4096), rate = number(words[3], 1, 120);
        if (!width || !height || !rate || *width % 2 || *height % 2) return std::nullopt;
        return Start{*width, *height, *rate};
    }
    return std::nullopt;
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& picture) {
    std::vector<uint8_t> bytes = {'B', 'R', 'S', 'F'};
    uint32_t length = uint32_t(picture.size());
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    return bytes;
}

void fuzzGuestLine(std::string_view input) { (void)parseGuestLine(input); }

}  // namespace brisel::CameraLink
