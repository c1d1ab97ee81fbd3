#include "platform/vision/TextRectangleDetector.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vision {
namespace {

struct Box {
    int64_t x0, y0, x1, y1;  // inclusive
    int64_t width() const { return x1 - x0 + 1; }
    int64_t height() const { return y1 - y0 + 1; }
};

}  // namespace

std::optional<std::vector<NormalizedRect>> detectTextRectangles(const graphics::Image& image) {
    const int64_t w = image.width(), h = image.height();
    if (w <= 0 || h <= 0)
        return std::nullopt;
    const bool bgr = image.layout() == graphics::PixelLayout::bgrx;
    std::vector<uint8_t> gray(static_cast<size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* p = image.pixels() + y * image.stride() + 4 * x;
            const unsigned r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
            const auto v = static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
            gray[static_cast<size_t>(y * w + x)] = v;
        }
    // Marks are where the shade changes sharply: the outlines of letters, whatever the colours of
    // the text and of what it is drawn on (labels inside coloured buttons, light text on dark).
    std::vector<uint8_t> ink(gray.size(), 0);
    bool any = false;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const int v = gray[static_cast<size_t>(y * w + x)];
            const int right = x + 1 < w ? std::abs(gray[static_cast<size_t>(y * w + x + 1)] - v) : 0;
            const int down = y + 1 < h ? std::abs(gray[static_cast<size_t>((y + 1) * w + x)] - v) : 0;
            if (std::max(right, down) >= 40)
                ink[static_cast<size_t>(y * w + x)] = any = true;
        }
    if (!any)
        return std::vector<NormalizedRect>{};

    // Connected marks (eight neighbours).
    std::vector<Box> marks;
    std::vector<int64_t> stack;
    for (int64_t seed = 0; seed < w * h; ++seed) {
        if (!ink[static_cast<size_t>(seed)])
            continue;
        Box box{seed % w, seed / w, seed % w, seed / w};
        int64_t count = 0;
        ink[static_cast<size_t>(seed)] = 0;
        stack.push_back(seed);
        while (!stack.empty()) {
            const int64_t i = stack.back();
            stack.pop_back();
            const int64_t x = i % w, y = i / w;
            ++count;
            box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const int64_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h)
                        continue;
                    const auto n = static_cast<size_t>(ny * w + nx);
                    if (ink[n]) {
                        ink[n] = 0;
                        stack.push_back(static_cast<int64_t>(n));
                    }
                }
        }
        // Letters are neither ruling lines, nor the outlines of buttons and fields (hollow), nor panels.
        const bool rule = (box.height() <= 2 && box.width() > 8) || (box.width() <= 2 && box.height() > 8);
        const bool hollow = box.width() > 16 && box.height() > 16 &&
                            static_cast<double>(count) < 0.15 * static_cast<double>(box.width() * box.height());
        const bool panel = box.height() > 200 || box.width() > 400;
        if (!rule && !hollow && !panel)
            marks.push_back(box);
    }

    // Runs of marks that share a baseline band and stand closer than their height.
    std::sort(marks.begin(), marks.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
    std::vector<Box> runs;
    for (bool merged = true; merged;) {
        merged = false;
        runs.clear();
        for (const Box& mark : marks) {
            bool joined = false;
            for (Box& run : runs) {
                const int64_t overlap = std::min(run.y1, mark.y1) - std::max(run.y0, mark.y0) + 1;
                const int64_t gap = std::max(mark.x0 - run.x1, run.x0 - mark.x1);
                const int64_t tall = std::max(run.height(), mark.height());
                if (overlap * 2 > std::min(run.height(), mark.height()) && gap <= tall) {
                    run = {std::min(run.x0, mark.x0), std::min(run.y0, mark.y0), std::max(run.x1, mark.x1),
                           std::max(run.y1, mark.y1)};
                    joined = merged = true;
                    break;
                }
            }
            if (!joined)
                runs.push_back(mark);
        }
        if (merged)
            marks = runs;
    }
    std::sort(runs.begin(), runs.end(), [](const Box& a, const Box& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    std::vector<NormalizedRect> rects;
    const double W = static_cast<double>(w), H = static_cast<double>(h);
    for (const Box& run : runs) {
        // A lone speck is no text.
        if (run.height() < 4 || run.width() < 3)
            continue;
        rects.push_back({run.x0 / W, 1 - (run.y1 + 1) / H, run.width() / W, run.height() / H});
    }
    return rects;
}

}  // namespace vision
