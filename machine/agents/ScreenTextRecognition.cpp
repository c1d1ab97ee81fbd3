#include "machine/agents/ScreenTextRecognition.h"

#include "machine/agents/ScreenText.h"
#include "platform/vision/TextRectangleDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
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

graphics::Image cropOf(const graphics::Image& image, const ScreenRect& crop) {
    const int64_t cx = static_cast<int64_t>(crop.x), cy = static_cast<int64_t>(crop.y);
    return graphics::Image::referring(image.pixels() + cy * image.stride() + 4 * cx, static_cast<int64_t>(crop.width),
                                      static_cast<int64_t>(crop.height), image.stride(), image.layout(), nullptr);
}

// Twice the size, each pixel doubled: small text is found more reliably.
graphics::Image doubled(const graphics::Image& image) {
    const int64_t w = image.width() * 2, h = image.height() * 2;
    auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w * h * 4));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            std::memcpy(pixels->data() + 4 * (y * w + x), image.pixels() + (y / 2) * image.stride() + 4 * (x / 2), 4);
    return graphics::Image::referring(pixels->data(), w, h, w * 4, image.layout(), pixels);
}

ScreenRect pixelRect(const vision::NormalizedRect& box, double w, double h, double ox = 0, double oy = 0) {
    return {ox + w * box.x, oy + h * (1 - (box.y + box.height)), w * box.width, h * box.height};
}

// The second pass: text-like places that no line covers, cut out with a margin, packed into one white
// mosaic and read together; what it reads goes back to the page.
std::vector<ScreenRect> recoverMissed(std::vector<Found>& found, const graphics::Image& chosen,
                                      const std::vector<std::string>& languages, double a, double b,
                                      const Recognizer& recognizer) {
    const double W = static_cast<double>(chosen.width()), H = static_cast<double>(chosen.height());
    std::vector<ScreenRect> known;
    std::vector<double> heights;
    for (const auto& f : found) {
        ScreenRect box = f.pageBox(f.observation.box);
        box.x -= a;
        box.y -= b;
        known.push_back(box);
        heights.push_back(box.height);
    }
    std::sort(heights.begin(), heights.end());
    const bool small = heights.empty() || heights[heights.size() / 2] < 22;
    const auto detected =
        vision::detectTextRectangles(W * H <= 4'200'000 && small ? doubled(chosen) : chosen);
    if (!detected)
        return {};
    std::vector<ScreenRect> rects;
    for (const auto& d : *detected) {
        const ScreenRect r = pixelRect(d, W, H);
        if (r.isFinite())
            rects.push_back(r);
    }

    struct Entry {
        ScreenRect crop, region, placement;
    };
    std::vector<Entry> entries;
    const ScreenRect bounds{0, 0, W, H};
    for (const auto& r : rects) {
        if (r.height < 4)
            continue;
        if (!r.isEmpty() && coverage(known, r) >= 0.5)
            continue;
        int inside = 0;
        for (const auto& other : rects)
            inside += &other != &r && r.contains(other.centre());
        if (inside >= 2)
            continue;
        ScreenRect crop = integral({r.x - r.height, r.y - r.height / 2, r.width + 2 * r.height, r.height * 2})
                              .intersected(bounds);
        if (crop.isEmpty())
            continue;
        ScreenRect region = r;
        for (bool again = true; again;) {
            again = false;
            for (auto e = entries.begin(); e != entries.end(); ++e) {
                const ScreenRect common = e->crop.intersected(crop);
                if (common.width > 0 && common.height > std::min(e->crop.height, crop.height) / 2) {
                    crop = crop.united(e->crop);
                    region = region.united(e->region);
                    entries.erase(e);
                    again = true;
                    break;
                }
            }
        }
        entries.push_back({crop, region, {}});
    }
    if (entries.empty())
        return {};

    // Columns of at most max(1024, tallest crop) pixels, 64 apart.
    std::vector<Entry> packed = entries;
    std::stable_sort(packed.begin(), packed.end(), [](const Entry& p, const Entry& q) {
        return p.crop.minY() != q.crop.minY() ? p.crop.minY() < q.crop.minY() : p.crop.minX() < q.crop.minX();
    });
    double limit = 1024;
    for (const auto& e : packed)
        limit = std::max(limit, e.crop.height);
    double columnX = 0, columnWidth = 0, y = 0, mosaicHeight = 0;
    for (auto& e : packed) {
        if (y > 0 && y + e.crop.height > limit) {
            columnX += columnWidth + 64;
            columnWidth = 0;
            y = 0;
        }
        e.placement = {columnX, y, e.crop.width, e.crop.height};
        y += e.crop.height;
        columnWidth = std::max(columnWidth, e.crop.width);
        mosaicHeight = std::max(mosaicHeight, e.placement.maxY());
    }
    const double mosaicWidth = columnX + columnWidth;
    const auto mw = static_cast<int64_t>(mosaicWidth), mh = static_cast<int64_t>(mosaicHeight);
    auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(mw * mh * 4), 255);
    const bool bgr = chosen.layout() == graphics::PixelLayout::bgrx;
    for (const auto& e : packed)
        for (int64_t row = 0; row < static_cast<int64_t>(e.crop.height); ++row) {
            const uint8_t* from = chosen.pixels() + (static_cast<int64_t>(e.crop.y) + row) * chosen.stride() +
                                  4 * static_cast<int64_t>(e.crop.x);
            uint8_t* to = pixels->data() + 4 * ((static_cast<int64_t>(e.placement.y) + row) * mw +
                                                static_cast<int64_t>(e.placement.x));
            std::memcpy(to, from, static_cast<size_t>(4 * static_cast<int64_t>(e.crop.width)));
        }
    const graphics::Image mosaic = graphics::Image::referring(
        pixels->data(), mw, mh, mw * 4, bgr ? graphics::PixelLayout::bgrx : graphics::PixelLayout::rgba, pixels);

    if (auto observations = recognizer(mosaic, languages))
        for (auto& observation : *observations) {
            if (observation.confidence < 0.5f)
                continue;
            const ScreenRect inMosaic = pixelRect(observation.box, mosaicWidth, mosaicHeight);
            const ScreenPoint centre = inMosaic.centre();
            const Entry* entry = nullptr;
            for (const auto& e : packed)
                if (e.placement.contains(centre)) {
                    entry = &e;
                    break;
                }
            if (!entry)
                continue;
            const double dx = entry->crop.minX() - entry->placement.minX(), dy = entry->crop.minY() - entry->placement.minY();
            const double q = entry->region.height / 4;
            const ScreenRect grown{entry->region.x - q, entry->region.y - q, entry->region.width + 2 * q,
                                   entry->region.height + 2 * q};
            if (!grown.contains({centre.x + dx, centre.y + dy}))
                continue;
            const ScreenRect page = pixelRect(observation.box, mosaicWidth, mosaicHeight, a + dx, b + dy);
            std::vector<ScreenRect> current;
            for (const auto& f : found)
                current.push_back(f.pageBox(f.observation.box));
            if (coverage(current, page) >= 0.5)
                continue;
            std::vector<Found> kept;
            for (auto& f : found) {
                const ScreenRect box = f.pageBox(f.observation.box);
                if (box.area() > 0 && box.intersected(page).area() > box.area() / 2)
                    continue;
                kept.push_back(std::move(f));
            }
            found = std::move(kept);
            found.push_back({std::move(observation), mosaicWidth, mosaicHeight, a + dx, b + dy});
        }

    std::vector<ScreenRect> finalBoxes;
    for (const auto& f : found)
        finalBoxes.push_back(f.pageBox(f.observation.box));
    std::vector<ScreenRect> unread;
    for (const auto& e : entries) {
        const ScreenRect region{e.region.x + a, e.region.y + b, e.region.width, e.region.height};
        if (region.area() <= 0 || coverage(finalBoxes, region) < 0.5)
            unread.push_back(region);
    }
    return unread;
}

}  // namespace

double coverage(const std::vector<ScreenRect>& list, const ScreenRect& rect) {
    const double area = rect.area();
    if (!(area > 0))
        return 0;
    double sum = 0;
    for (const auto& member : list)
        sum += member.intersected(rect).area();
    return std::min(1.0, sum / area);
}

Recognizer platformRecognizer() {
    return [](const graphics::Image& image, const std::vector<std::string>& languages) {
        return vision::recognizeText(image, {languages});
    };
}

Reading read(const graphics::Image& image, const std::optional<ScreenRect>& region,
             const std::vector<std::string>& languages, bool withRecovery, const Recognizer& recognizer) {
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
    const graphics::Image crop = cropOf(image, chosen);

    std::vector<Found> found;
    if (auto observations = recognizer(crop, languages))
        for (auto& observation : *observations)
            found.push_back({std::move(observation), chosen.width, chosen.height, chosen.x, chosen.y});
    std::vector<ScreenRect> unread;
    if (withRecovery)
        unread = recoverMissed(found, crop, languages, chosen.x, chosen.y, recognizer);

    std::vector<ScreenTextLine> lines;
    for (const auto& f : found) {
        const ScreenRect box = f.pageBox(f.observation.box);
        if (!box.isFinite() || box.isEmpty())
            continue;
        lines.push_back(tightenWords(lineFrom(f), image));
    }
    return {readingOrder(std::move(lines)), std::move(unread)};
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
