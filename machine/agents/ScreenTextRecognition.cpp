#include "machine/agents/ScreenTextRecognition.h"

#include "machine/agents/ScreenText.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace brisel::ScreenText {
namespace {

// One recognised observation and where the picture it was seen on stands in the page.
struct Found {
    vision::RecognizedText observation;
    double width = 0, height = 0;
    double originX = 0, originY = 0;

    ScreenRect pageBox(const vision::NormalizedRect& box) const {
        return {originX + width * box.x, originY + height * (1 - (box.y + box.height)), width * box.width,
                height * box.height};
    }
};

// The smallest integral rectangle holding r.
ScreenRect integral(const ScreenRect& r) {
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    return {x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0};
}

// The picture's pixels as RGBA (fourth byte free for scratch), rows of 4 × width bytes.
std::vector<uint8_t> rgbaPixels(const graphics::Image& image, const ScreenRect& crop) {
    const int64_t x0 = static_cast<int64_t>(crop.x), y0 = static_cast<int64_t>(crop.y);
    const int64_t w = static_cast<int64_t>(crop.width), h = static_cast<int64_t>(crop.height);
    std::vector<uint8_t> out(static_cast<size_t>(w * h * 4));
    const bool bgr = image.layout() == graphics::PixelLayout::bgrx;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* row = image.pixels() + (y0 + y) * image.stride() + 4 * x0;
        uint8_t* to = out.data() + y * w * 4;
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* p = row + 4 * x;
            to[4 * x] = bgr ? p[2] : p[0];
            to[4 * x + 1] = p[1];
            to[4 * x + 2] = bgr ? p[0] : p[2];
            to[4 * x + 3] = 0;
        }
    }
    return out;
}

ScreenTextLine lineFrom(const Found& found) {
    const auto& observation = found.observation;
    ScreenTextLine line;
    line.box = found.pageBox(observation.box);
    line.text = observation.string;
    line.confidence = observation.confidence;
    // Pieces between white space, with their byte ranges and character positions.
    const auto chars = characters(observation.string);
    const double n = static_cast<double>(chars.size());
    size_t byte = 0, pieceByte = 0, pieceStart = 0;
    std::string piece;
    size_t pieceChars = 0;
    auto finish = [&] {
        if (piece.empty())
            return;
        ScreenRect box;
        bool have = false;
        if (auto range = observation.boxFor(pieceByte, piece.size())) {
            box = found.pageBox(*range);
            have = box.isFinite() && !box.isEmpty() && box.midX() >= line.box.minX() && box.midX() <= line.box.maxX();
        }
        if (!have)
            box = {line.box.minX() + line.box.width * static_cast<double>(pieceStart) / n, line.box.y,
                   line.box.width * static_cast<double>(pieceChars) / n, line.box.height};
        line.words.push_back({piece, box});
        piece.clear();
        pieceChars = 0;
    };
    for (size_t i = 0; i < chars.size(); ++i) {
        const auto& c = chars[i];
        const bool space = normalize(c).empty();  // white space normalises to nothing
        if (space) {
            finish();
        } else {
            if (piece.empty()) {
                pieceByte = byte;
                pieceStart = i;
            }
            piece += c;
            ++pieceChars;
        }
        byte += c.size();
    }
    finish();
    return line;
}

}  // namespace

Recognizer platformRecognizer() {
    return [](const graphics::Image& image, const std::vector<std::string>& languages) {
        return vision::recognizeText(image, {languages});
    };
}

Reading read(const graphics::Image& image, const std::optional<ScreenRect>& region,
             const std::vector<std::string>& languages, const Recognizer& recognizer) {
    const ScreenRect bounds{0, 0, static_cast<double>(image.width()), static_cast<double>(image.height())};
    ScreenRect chosen = bounds;
    if (region) {
        if (std::isnan(region->x) || std::isnan(region->y) || std::isnan(region->width) || std::isnan(region->height))
            return {};
        ScreenRect r = *region;
        if (r.width < 0)
            r = {r.x + r.width, r.y, -r.width, r.height};
        if (r.height < 0)
            r = {r.x, r.y + r.height, r.width, -r.height};
        if (!r.isFinite())
            r = r.intersected(bounds);  // an infinite side reaches the picture's edge
        chosen = integral(r).intersected(bounds);
        if (chosen.isEmpty())
            return {};
    }
    if (bounds.isEmpty())
        return {};
    const int64_t cx = static_cast<int64_t>(chosen.x), cy = static_cast<int64_t>(chosen.y);
    const graphics::Image crop = graphics::Image::referring(
        image.pixels() + cy * image.stride() + 4 * cx, static_cast<int64_t>(chosen.width),
        static_cast<int64_t>(chosen.height), image.stride(), image.layout(), nullptr);

    std::vector<Found> found;
    if (auto observations = recognizer(crop, languages))
        for (auto& observation : *observations)
            found.push_back({std::move(observation), chosen.width, chosen.height, chosen.x, chosen.y});

    std::vector<ScreenTextLine> lines;
    for (const auto& f : found) {
        const ScreenRect box = f.pageBox(f.observation.box);
        if (!box.isFinite() || box.isEmpty())
            continue;
        lines.push_back(tightenWords(lineFrom(f), image));
    }
    return {readingOrder(std::move(lines)), {}};
}

std::vector<ScreenRect> inkComponents(uint8_t* rgba, int64_t w, int64_t h, bool dropLeft, bool dropTop,
                                      bool dropRight, bool dropBottom, PixelRect region) {
    if (w <= 0 || h <= 0 || region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 ||
        region.x + region.width > w || region.y + region.height > h)
        return {};
    // The background: the commonest colour of the region at 4 bits a channel, averaged in full.
    std::vector<uint32_t> counts(4096, 0);
    auto bin = [](const uint8_t* p) { return (p[0] >> 4) * 256 + (p[1] >> 4) * 16 + (p[2] >> 4); };
    for (int64_t y = region.y; y < region.y + region.height; ++y)
        for (int64_t x = region.x; x < region.x + region.width; ++x)
            ++counts[static_cast<size_t>(bin(rgba + 4 * (y * w + x)))];
    const int top = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    uint64_t sums[3] = {0, 0, 0};
    for (int64_t y = region.y; y < region.y + region.height; ++y)
        for (int64_t x = region.x; x < region.x + region.width; ++x) {
            const uint8_t* p = rgba + 4 * (y * w + x);
            if (bin(p) == top)
                for (int k = 0; k < 3; ++k)
                    sums[k] += p[k];
        }
    const uint64_t divisor = std::max<uint64_t>(counts[static_cast<size_t>(top)], 1);
    const int average[3] = {static_cast<int>(sums[0] / divisor), static_cast<int>(sums[1] / divisor),
                            static_cast<int>(sums[2] / divisor)};
    // The difference from the background, kept in each pixel's fourth byte.
    for (int64_t i = 0; i < w * h; ++i) {
        uint8_t* p = rgba + 4 * i;
        p[3] = static_cast<uint8_t>(
            (std::abs(p[0] - average[0]) + std::abs(p[1] - average[1]) + std::abs(p[2] - average[2])) / 3);
    }
    int strongest = 0;
    for (int64_t y = region.y; y < region.y + region.height; ++y)
        for (int64_t x = region.x; x < region.x + region.width; ++x)
            strongest = std::max<int>(strongest, rgba[4 * (y * w + x) + 3]);
    if (strongest < 24)
        return {};
    const int threshold = strongest < 40 ? 16 : 2 * (strongest / 5);

    std::vector<ScreenRect> components;
    std::vector<int64_t> stack;
    for (int64_t seed = 0; seed < w * h; ++seed) {
        if (rgba[4 * seed + 3] < threshold)
            continue;
        int64_t minX = seed % w, maxX = minX, minY = seed / w, maxY = minY;
        rgba[4 * seed + 3] = 0;
        stack.push_back(seed);
        while (!stack.empty()) {
            const int64_t i = stack.back();
            stack.pop_back();
            const int64_t x = i % w, y = i / w;
            minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
            const int64_t neighbours[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1,
                                           y + 1 < h ? i + w : -1};
            for (int64_t n : neighbours)
                if (n >= 0 && rgba[4 * n + 3] >= threshold) {
                    rgba[4 * n + 3] = 0;
                    stack.push_back(n);
                }
        }
        if ((minX == 0 && dropLeft) || (minY == 0 && dropTop) || (maxX == w - 1 && dropRight) ||
            (maxY == h - 1 && dropBottom))
            continue;
        components.push_back({static_cast<double>(minX), static_cast<double>(minY),
                              static_cast<double>(maxX - minX + 1), static_cast<double>(maxY - minY + 1)});
    }
    return components;
}

ScreenTextLine tightenWords(const ScreenTextLine& line, const graphics::Image& image) {
    const double h = line.box.height;
    if (!(h >= 4) || line.words.empty())
        return line;
    const ScreenRect bounds{0, 0, static_cast<double>(image.width()), static_cast<double>(image.height())};
    const ScreenRect crop =
        integral({line.box.x - h / 2, line.box.y - h / 2, line.box.width + h, line.box.height + h}).intersected(bounds);
    if (crop.isEmpty())
        return line;
    const ScreenRect relative{line.box.x - crop.x, line.box.y - crop.y, line.box.width, line.box.height};
    const ScreenRect region = integral(relative).intersected({0, 0, crop.width, crop.height});
    if (region.isEmpty())
        return line;
    std::vector<uint8_t> buffer = rgbaPixels(image, crop);
    auto components = inkComponents(
        buffer.data(), static_cast<int64_t>(crop.width), static_cast<int64_t>(crop.height), crop.minX() > 0,
        crop.minY() > 0, crop.maxX() < bounds.width, crop.maxY() < bounds.height,
        {static_cast<int64_t>(region.x), static_cast<int64_t>(region.y), static_cast<int64_t>(region.width),
         static_cast<int64_t>(region.height)});
    std::vector<ScreenRect> inLine;
    for (auto c : components) {
        c.x += crop.x;
        c.y += crop.y;
        if (c.midY() >= line.box.minY() && c.midY() <= line.box.maxY() && c.midX() >= line.box.minX() &&
            c.midX() <= line.box.maxX())
            inLine.push_back(c);
    }
    if (inLine.empty())
        return line;
    std::vector<double> heights;
    for (const auto& c : inLine)
        heights.push_back(c.height);
    std::sort(heights.begin(), heights.end());
    const double e = heights[heights.size() / 2];

    // Cursors, borders and other tall thin bars are not letters.
    std::vector<ScreenRect> kept;
    for (const auto& c : inLine) {
        if (c.height > 2 * e)
            continue;
        if (c.height <= 1.5 * e || c.width > (c.height / 6 >= 2 ? c.height / 6 : 2))
            kept.push_back(c);
    }
    // Dots (of an i, a j, a colon) count only beside a glyph.
    std::vector<ScreenRect> glyphs, dots;
    for (const auto& c : kept)
        (c.width <= e / 4 && c.height <= e / 4 ? dots : glyphs).push_back(c);
    for (bool joined = true; joined;) {
        joined = false;
        for (auto dot = dots.begin(); dot != dots.end();) {
            const bool near = std::any_of(glyphs.begin(), glyphs.end(), [&](const ScreenRect& g) {
                return dot->minX() - g.maxX() <= e / 3 && g.minX() - dot->maxX() <= e / 3;
            });
            if (near) {
                glyphs.push_back(*dot);
                dot = dots.erase(dot);
                joined = true;
            } else {
                ++dot;
            }
        }
    }

    std::vector<std::optional<ScreenRect>> ink(line.words.size());
    for (const auto& g : glyphs) {
        size_t best = 0;
        double bestDistance = std::numeric_limits<double>::infinity(), bestCentre = bestDistance;
        for (size_t i = 0; i < line.words.size(); ++i) {
            const ScreenRect& b = line.words[i].box;
            const double x = g.midX();
            const double distance = x < b.minX() ? b.minX() - x : x > b.maxX() ? x - b.maxX() : 0;
            const double centre = std::abs(b.midX() - x);
            if (distance < bestDistance || (distance == bestDistance && centre < bestCentre)) {
                best = i;
                bestDistance = distance;
                bestCentre = centre;
            }
        }
        if (bestDistance <= h / 4)
            ink[best] = ink[best] ? ink[best]->united(g) : g;
    }
    ScreenTextLine out = line;
    bool changed = false;
    for (size_t i = 0; i < out.words.size(); ++i) {
        if (!ink[i])
            continue;
        const ScreenRect& b = out.words[i].box;
        const ScreenRect grown{b.x - h / 4, b.y - h / 4, b.width + h / 2, b.height + h / 2};
        if (ink[i]->width >= b.width / 4 && grown.contains(ink[i]->centre()) && !(*ink[i] == b)) {
            out.words[i].box = *ink[i];
            changed = true;
        }
    }
    if (!changed)
        return line;
    out.box = out.words.front().box;
    for (const auto& word : out.words)
        out.box = out.box.united(word.box);
    return out;
}

std::vector<ScreenTextLine> readingOrder(std::vector<ScreenTextLine> lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.box.midY() < b.box.midY(); });
    std::vector<std::vector<ScreenTextLine>> rows;
    for (auto& line : lines) {
        bool joins = false;
        if (!rows.empty())
            for (const auto& other : rows.back())
                if (std::abs(other.box.midY() - line.box.midY()) <= std::max(other.box.height, line.box.height) / 2) {
                    joins = true;
                    break;
                }
        if (!joins)
            rows.emplace_back();
        rows.back().push_back(std::move(line));
    }
    std::vector<ScreenTextLine> out;
    for (auto& row : rows) {
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.box.minX() < b.box.minX(); });
        for (auto& line : row)
            out.push_back(std::move(line));
    }
    return out;
}

}  // namespace brisel::ScreenText
