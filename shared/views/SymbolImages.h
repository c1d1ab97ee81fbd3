#pragma once
// Symbol images from the project's own catalogue of drawings (the one the machine icon uses), made
// once per name, size, weight and colour choice and kept for the life of the process. Main thread.
#include <QFont>
#include <QImage>

#include <string>

namespace brisel {

// A template image (black, its coverage as alpha: views tint it) unless `multicolor`; a null image,
// cached as such, for a name the catalogue has no drawing of. The drawings have one stroke width,
// so the weight only keys the cache.
QImage cachedSymbolImage(const std::string& name, bool multicolor, double pointSize, QFont::Weight weight);

// The image in one colour, keeping its alpha.
QImage tinted(const QImage& image, const QColor& colour);

}  // namespace brisel
