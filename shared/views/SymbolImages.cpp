#include "shared/views/SymbolImages.h"

#include "shared/model/MachineIcon.h"

#include <QPainter>

#include <cmath>
#include <map>
#include <tuple>

namespace brisel {

QImage cachedSymbolImage(const std::string& name, bool multicolor, double pointSize, QFont::Weight weight) {
    using Key = std::tuple<std::string, bool, double, int>;
    static std::map<Key, QImage> cache;
    const Key key{name, multicolor, pointSize, int(weight)};
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    QImage image;
    const int side = int(std::lround(pointSize));
    if (auto bitmap = MachineIcon::symbolImage(name, side)) {
        image = QImage(bitmap->rgba.data(), bitmap->width, bitmap->height, bitmap->width * 4,
                       QImage::Format_RGBA8888)
                    .copy();
        // Our drawings have no colours of their own: a multicolour request shows them white.
        if (multicolor) image = tinted(image, Qt::white);
    }
    cache.emplace(key, image);
    return image;
}

QImage tinted(const QImage& image, const QColor& colour) {
    if (image.isNull()) return image;
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), colour);
    return result;
}

}  // namespace brisel
