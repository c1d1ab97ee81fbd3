#include "app/containers/qt/TintColor.h"

namespace brisel::ContainerGallery {

QColor tintColor(const Tint& tint, const QPalette& appearance) {
    // A window whose background is darker than mid-grey is the dark appearance.
    const bool dark = appearance.color(QPalette::Window).lightness() < 128;
    const uint32_t rgb = dark ? tint.dark : tint.light;
    return QColor::fromRgbF(float((rgb >> 16) & 0xFF) / 255.0f, float((rgb >> 8) & 0xFF) / 255.0f, float(rgb & 0xFF) / 255.0f, 1.0f);
}

}  // namespace brisel::ContainerGallery
