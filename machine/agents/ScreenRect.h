#pragma once
// Rectangles on a guest's screen picture: pixels, origin top left, y growing downwards, floating
// point. Empty rectangles (no width or no height) intersect nothing.
#include <algorithm>
#include <cmath>

namespace brisel {

struct ScreenPoint {
    double x = 0, y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    double area() const { return width * height; }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool isFinite() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }

    // The smallest rectangle holding both; an empty one adds nothing.
    ScreenRect united(const ScreenRect& other) const {
        if (isEmpty())
            return other;
        if (other.isEmpty())
            return *this;
        const double x0 = std::min(x, other.x), y0 = std::min(y, other.y);
        return {x0, y0, std::max(maxX(), other.maxX()) - x0, std::max(maxY(), other.maxY()) - y0};
    }
    // The common part; empty (all zero) when they do not overlap.
    ScreenRect intersected(const ScreenRect& other) const {
        const double x0 = std::max(x, other.x), y0 = std::max(y, other.y);
        const double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
        if (!(x1 > x0) || !(y1 > y0))
            return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const ScreenRect& other) const { return !intersected(other).isEmpty(); }
    // Minimum edges belong to the rectangle, maximum edges do not.
    bool contains(ScreenPoint p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    ScreenPoint centre() const { return {midX(), midY()}; }
};

}  // namespace brisel
