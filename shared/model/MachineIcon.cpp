#include "shared/model/MachineIcon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace brisel::MachineIcon {

namespace {

struct RGB {
    double r, g, b;
};

RGB fromHSB(double h, double s, double v) {
    double i = std::floor(h * 6.0);
    double f = h * 6.0 - i;
    double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
    switch (int(i) % 6) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

// A shape as a coverage function in icon units (0..1024 across, top-left origin).
using Shape = std::function<bool(double x, double y)>;

bool inRoundedRect(double x, double y, double left, double top, double size, double radius) {
    double right = left + size, bottom = top + size;
    if (x < left || x > right || y < top || y > bottom) return false;
    double cx = std::clamp(x, left + radius, right - radius);
    double cy = std::clamp(y, top + radius, bottom - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool inRect(double x, double y, double l, double t, double r, double b) { return x >= l && x <= r && y >= t && y <= b; }

bool inCircle(double x, double y, double cx, double cy, double radius) {
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Distance from a point to a segment: for strokes.
double segmentDistance(double x, double y, double x1, double y1, double x2, double y2) {
    double dx = x2 - x1, dy = y2 - y1;
    double t = std::clamp(((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    double px = x1 + t * dx - x, py = y1 + t * dy - y;
    return std::sqrt(px * px + py * py);
}

bool inFrame(double x, double y, double l, double t, double r, double b, double width) {
    return inRect(x, y, l, t, r, b) && !inRect(x, y, l + width, t + width, r - width, b - width);
}

// Our own symbols, drawn around (0, 0) within ±210 units (the 420-unit symbol size), white.
const std::map<std::string, Shape>& symbols() {
    static const std::map<std::string, Shape> table = {
        {"square.grid.2x2.fill",
         [](double x, double y) {
             for (double cx : {-95.0, 95.0})
                 for (double cy : {-95.0, 95.0})
                     if (inRoundedRect(x, y, cx - 80, cy - 80, 160, 18)) return true;
             return false;
         }},
        {"apple.terminal",
         [](double x, double y) {
             if (inFrame(x, y, -200, -160, 200, 160, 26)) return true;  // the window
             if (segmentDistance(x, y, -120, -60, -50, 0) < 16 || segmentDistance(x, y, -50, 0, -120, 60) < 16)
                 return true;                                           // the prompt's chevron
             return inRect(x, y, -20, 50, 100, 78);                     // the cursor
         }},
        {"shippingbox",
         [](double x, double y) {
             if (inFrame(x, y, -190, -150, 190, 170, 26)) return true;  // the box
             if (inRect(x, y, -190, -70, 190, -44)) return true;        // the lid's edge
             return inRect(x, y, -30, -150, 30, -44);                   // the tape
         }},
        {"apple.logo",
         [](double x, double y) {
             // A desktop computer: a screen on a stand.
             if (inFrame(x, y, -200, -170, 200, 100, 28)) return true;
             if (inRect(x, y, -25, 100, 25, 160)) return true;
             return inRoundedRect(x, y, -110, 150, 220, 12) && y <= 180;
         }},
        {"apple.meditate",
         [](double x, double y) {
             // A seated figure: head, body and folded legs.
             if (inCircle(x, y, 0, -130, 58)) return true;
             if (segmentDistance(x, y, 0, -50, 0, 60) < 40) return true;
             if (segmentDistance(x, y, -170, 150, 170, 150) < 34) return true;
             return segmentDistance(x, y, 0, -20, -150, 60) < 24 || segmentDistance(x, y, 0, -20, 150, 60) < 24;
         }},
    };
    return table;
}

// Coverage of a shape over one pixel, from 4 × 4 samples.
double coverage(const Shape& shape, double px, double py, double unitsPerPixel) {
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
            inside += shape((px + (sx + 0.5) / 4) * unitsPerPixel, (py + (sy + 0.5) / 4) * unitsPerPixel);
    return inside / 16.0;
}

// Source-over of a straight-alpha colour onto a straight-alpha pixel.
void blend(uint8_t* p, RGB colour, double alpha) {
    if (alpha <= 0) return;
    double da = p[3] / 255.0;
    double oa = alpha + da * (1 - alpha);
    auto mix = [&](double s, uint8_t d) {
        return oa > 0 ? (s * alpha + d / 255.0 * da * (1 - alpha)) / oa : 0.0;
    };
    p[0] = uint8_t(std::lround(std::clamp(mix(colour.r, p[0]), 0.0, 1.0) * 255));
    p[1] = uint8_t(std::lround(std::clamp(mix(colour.g, p[1]), 0.0, 1.0) * 255));
    p[2] = uint8_t(std::lround(std::clamp(mix(colour.b, p[2]), 0.0, 1.0) * 255));
    p[3] = uint8_t(std::lround(std::clamp(oa, 0.0, 1.0) * 255));
}

// Three box blurs approximate a Gaussian of the given radius.
void blur(std::vector<double>& mask, int side, double radius) {
    int box = std::max(1, int(std::lround(radius / 2)));
    std::vector<double> tmp(mask.size());
    for (int pass = 0; pass < 3; ++pass) {
        for (int horizontal = 0; horizontal < 2; ++horizontal) {
            for (int line = 0; line < side; ++line) {
                double sum = 0;
                auto at = [&](int i) -> double& {
                    return horizontal ? mask[size_t(line) * side + size_t(i)] : mask[size_t(i) * side + size_t(line)];
                };
                for (int i = -box; i <= box; ++i) sum += (i >= 0 && i < side) ? at(i) : 0;
                for (int i = 0; i < side; ++i) {
                    (horizontal ? tmp[size_t(line) * side + size_t(i)] : tmp[size_t(i) * side + size_t(line)]) =
                        sum / (2 * box + 1);
                    int out = i - box, in = i + box + 1;
                    if (out >= 0) sum -= at(out);
                    if (in < side) sum += at(in);
                }
            }
            mask.swap(tmp);
        }
    }
}

}  // namespace

double hue(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return 0.36;
    case GuestOS::windows: return 0.58;
    case GuestOS::linux: return 0.075;
    }
    return 0.36;
}

std::string cacheKey(GuestOS guest, const std::string& symbol) { return std::string(guestOSText(guest)) + " " + symbol; }

bool knowsSymbol(const std::string& symbol) { return symbols().count(symbol) != 0; }

void draw(GuestOS guest, const std::string& symbol, Bitmap& target, int x0, int y0, int side) {
    if (side <= 0) return;
    const double u = side / 1024.0;          // pixels per unit
    const double unitsPerPixel = 1024.0 / side;
    const double h = hue(guest);
    const RGB top = fromHSB(h, 0.55, 0.95), bottom = fromHSB(h, 0.75, 0.62);
    auto square = [](double x, double y) { return inRoundedRect(x, y, 100, 100, 824, 185); };

    // The shadow: the square's shape, 10 units lower, blurred by 20 units, black at 0.3.
    std::vector<double> mask(size_t(side) * size_t(side));
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px)
            mask[size_t(py) * side + size_t(px)] =
                coverage([&](double x, double y) { return square(x, y - 10); }, px, py, unitsPerPixel);
    blur(mask, side, 20 * u);

    auto put = [&](int px, int py, RGB colour, double alpha) {
        int x = x0 + px, y = y0 + py;
        if (x < 0 || y < 0 || x >= target.width || y >= target.height) return;
        blend(&target.rgba[(size_t(y) * size_t(target.width) + size_t(x)) * 4], colour, alpha);
    };
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px) put(px, py, {0, 0, 0}, 0.3 * mask[size_t(py) * side + size_t(px)]);

    // The square, with its gradient from top to bottom.
    for (int py = 0; py < side; ++py) {
        double t = std::clamp(((py + 0.5) * unitsPerPixel - 100) / 824, 0.0, 1.0);
        RGB colour{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t};
        for (int px = 0; px < side; ++px) put(px, py, colour, coverage(square, px, py, unitsPerPixel));
    }

    // The symbol, centred on the square's centre moved up by 12 units.
    auto found = symbols().find(symbol);
    if (found == symbols().end()) return;
    const Shape& shape = found->second;
    auto placed = [&](double x, double y) { return shape(x - 512, y - (512 - 12)); };
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px) put(px, py, {1, 1, 1}, coverage(placed, px, py, unitsPerPixel));
}

std::shared_ptr<const Bitmap> image(GuestOS guest, const std::string& symbol, int side) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Bitmap>> cache;
    if (side <= 0 || side > 8192) return nullptr;
    const std::string key = cacheKey(guest, symbol);
    if (side == 1024) {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto bitmap = std::make_shared<Bitmap>(side, side);
    draw(guest, symbol, *bitmap, 0, 0, side);
    if (side == 1024) {
        std::lock_guard lock(mutex);
        cache.emplace(key, bitmap);
    }
    return bitmap;
}

std::shared_ptr<const Bitmap> symbolImage(const std::string& symbol, int side) {
    auto found = symbols().find(symbol);
    if (found == symbols().end() || side <= 0 || side > 4096) return nullptr;
    const Shape& shape = found->second;
    // The drawings span ±210 units: the side covers those 420 units.
    const double unitsPerPixel = 420.0 / side;
    auto centred = [&](double x, double y) { return shape(x - 210, y - 210); };
    auto bitmap = std::make_shared<Bitmap>(side, side);
    for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px)
            bitmap->rgba[(size_t(py) * size_t(side) + size_t(px)) * 4 + 3] =
                uint8_t(std::lround(coverage(centred, px, py, unitsPerPixel) * 255));
    return bitmap;
}

}  // namespace brisel::MachineIcon
