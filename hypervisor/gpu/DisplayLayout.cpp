#include "hypervisor/gpu/DisplayLayout.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

namespace korvane {

DisplaySize clampDisplaySize(int64_t width, int64_t height, int64_t pixelCap) {
    int64_t w = std::max<int64_t>(640, std::min<int64_t>(width, 7680)) / 8 * 8;
    int64_t h = std::max<int64_t>(480, std::min({height, int64_t(4320), pixelCap / w}));
    return {w, h};
}

namespace DisplayLayout {

namespace {

// An optional "+" or "-", then ASCII digits, the value within 64 bits; nothing else.
std::optional<int64_t> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t largest = uint64_t(std::numeric_limits<int64_t>::max());
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return int64_t(magnitude);
    }
    if (magnitude > largest + 1) return std::nullopt;
    return magnitude == largest + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

std::vector<std::string_view> pieces(std::string_view line) {
    std::vector<std::string_view> result;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) result.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Reported rectangles are the guest's numbers: any 64-bit values. Moved and compared in 128 bits,
// they never overflow; the results are built from wanted sizes and clamped offsets.
using Wide = __int128;
struct Rectangle {
    Wide x, y, width, height;
};

int64_t narrowed(Wide value) {
    return int64_t(std::clamp<Wide>(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()));
}

}  // namespace

std::optional<Decoded> decodeLayout(std::string_view line) {
    std::vector<std::string_view> words = pieces(line);
    if (words.empty() || words[0] != "displays-layout") return std::nullopt;
    if (words.size() < 3) return std::nullopt;
    std::optional<int64_t> leading = decimal(words[1]);
    std::optional<int64_t> count = decimal(words[2]);
    if (!leading || !count || *count < 0 || *count > 16) return std::nullopt;
    if (words.size() < size_t(3 + 5 * *count)) return std::nullopt;
    Decoded decoded{*leading, {}};
    for (int64_t i = 0; i < *count; ++i) {
        int64_t numbers[5];
        for (int k = 0; k < 5; ++k) {
            std::optional<int64_t> number = decimal(words[size_t(3 + 5 * i + k)]);
            if (!number) return std::nullopt;
            numbers[k] = *number;
        }
        if (numbers[0] < 0) return std::nullopt;
        decoded.places[numbers[0]] = {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
    }
    return decoded;
}

std::map<int64_t, DisplayPlace> arrange(const std::map<int64_t, DisplaySize>& sizes,
                                        const std::map<int64_t, DisplayPlace>& reported) {
    std::map<int64_t, DisplayPlace> result;
    auto primary = sizes.find(0);
    if (primary == sizes.end()) return result;

    Wide x0 = 0, y0 = 0;
    if (auto origin = reported.find(0); origin != reported.end()) x0 = origin->second.x, y0 = origin->second.y;
    std::map<int64_t, Rectangle> kept;
    for (const auto& [display, place] : reported) {
        if (!sizes.contains(display) || place.width < 1 || place.height < 1) continue;
        kept[display] = {place.x - x0, place.y - y0, place.width, place.height};
    }

    // Placed rectangles in 128 bits too, narrowed once at the end.
    std::map<int64_t, Rectangle> placed;
    placed[0] = {0, 0, primary->second.width, primary->second.height};
    std::vector<int64_t> pending;
    for (const auto& [display, size] : sizes)
        if (display != 0) pending.push_back(display);

    for (bool placedSome = true; placedSome && !pending.empty();) {
        placedSome = false;
        for (int64_t k : pending) {
            auto K = kept.find(k);
            if (K == kept.end()) continue;
            const Rectangle& r = K->second;
            const Wide W = sizes.at(k).width, H = sizes.at(k).height;
            for (const auto& [p, Q] : placed) {
                auto P = kept.find(p);
                if (P == kept.end()) continue;
                const Rectangle& a = P->second;
                const bool rows = r.y < a.y + a.height && a.y < r.y + r.height;
                const bool columns = r.x < a.x + a.width && a.x < r.x + r.width;
                std::optional<Rectangle> spot;
                if (rows && (r.x == a.x + a.width || r.x + r.width == a.x)) {
                    Wide x = r.x == a.x + a.width ? Q.x + Q.width : Q.x - W;
                    Wide y = std::clamp<Wide>(Q.y + (r.y - a.y), Q.y - H + 1, Q.y + Q.height - 1);
                    spot = Rectangle{x, y, W, H};
                } else if (columns && (r.y == a.y + a.height || r.y + r.height == a.y)) {
                    Wide y = r.y == a.y + a.height ? Q.y + Q.height : Q.y - H;
                    Wide x = std::clamp<Wide>(Q.x + (r.x - a.x), Q.x - W + 1, Q.x + Q.width - 1);
                    spot = Rectangle{x, y, W, H};
                }
                if (spot) {
                    placed[k] = *spot;  // a later display of this pass may use it as its anchor
                    placedSome = true;
                    break;
                }
            }
        }
        std::erase_if(pending, [&](int64_t display) { return placed.contains(display); });
    }

    for (int64_t k : pending) {
        Wide right = std::numeric_limits<int64_t>::min();
        for (const auto& [display, r] : placed) right = std::max(right, r.x + r.width);
        placed[k] = {right, 0, sizes.at(k).width, sizes.at(k).height};
    }
    for (const auto& [display, r] : placed)
        result[display] = {display, narrowed(r.x), narrowed(r.y), narrowed(r.width), narrowed(r.height)};
    return result;
}

std::optional<std::pair<double, double>> place(int64_t display, const std::map<int64_t, DisplayPlace>& places,
                                               double x, double y) {
    const DisplayPlace* found = nullptr;
    Wide left = 0, right = 0, top = 0, bottom = 0;
    bool first = true;
    for (const auto& [key, p] : places) {
        if (p.width < 1 || p.height < 1) continue;
        if (p.display == display) found = &p;
        Wide r = Wide(p.x) + p.width, b = Wide(p.y) + p.height;
        left = first ? p.x : std::min<Wide>(left, p.x);
        top = first ? p.y : std::min<Wide>(top, p.y);
        right = first ? r : std::max(right, r);
        bottom = first ? b : std::max(bottom, b);
        first = false;
    }
    if (!found) return std::nullopt;
    return std::pair{(x * double(found->width) + double(found->x) - double(left)) / double(right - left),
                     (y * double(found->height) + double(found->y) - double(top)) / double(bottom - top)};
}

}  // namespace DisplayLayout

std::map<int64_t, DisplayPlace> arrangeDisplays(const std::map<int64_t, DisplaySize>& sizes,
                                                const std::map<int64_t, DisplayPlace>& reported) {
    return DisplayLayout::arrange(sizes, reported);
}

}  // namespace korvane
