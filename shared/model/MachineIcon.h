#pragma once
// A machine's own icon, drawn rather than loaded: a rounded square in a colour of the guest system,
// with a shadow below it and a white symbol of our own drawing on it.
#include "shared/model/GuestOS.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisel {

// Pixels in RGBA order, 8 bits per sample, not premultiplied, rows top to bottom.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    Bitmap(int w, int h) : width(w), height(h), rgba(size_t(w) * size_t(h) * 4, 0) {}
    const uint8_t* pixel(int x, int y) const { return &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

namespace MachineIcon {

double hue(GuestOS guest);
std::string cacheKey(GuestOS guest, const std::string& symbol);
// Whether we have a drawing for the symbol name.
bool knowsSymbol(const std::string& symbol);

// Draws the icon into the square of `side` pixels at (x, y) of `target` (top-left origin).
void draw(GuestOS guest, const std::string& symbol, Bitmap& target, int x, int y, int side);

// A side × side bitmap of the icon, or nullptr when it cannot be made. Full-size (1024) renderings
// are kept for the life of the process and handed out again.
std::shared_ptr<const Bitmap> image(GuestOS guest, const std::string& symbol, int side);

// The symbol alone, black with its coverage as alpha, filling a side × side square (a template that
// views tint); nullptr for a symbol we have no drawing of.
std::shared_ptr<const Bitmap> symbolImage(const std::string& symbol, int side);

}  // namespace MachineIcon

}  // namespace brisel
