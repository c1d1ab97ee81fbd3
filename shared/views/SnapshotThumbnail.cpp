#include "shared/views/SnapshotThumbnail.h"

#include "shared/model/MachineSnapshots.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace brisel {

QImage thumbnail(const MachineSnapshot& snapshot, int maxPixelSize) {
    const auto url = snapshot.screenURL();
    if (!url || maxPixelSize <= 0) return {};
    QImageReader reader(QString::fromStdString(url->string()));
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.isValid() && std::max(full.width(), full.height()) > maxPixelSize) {
        const double scale = double(maxPixelSize) / std::max(full.width(), full.height());
        reader.setScaledSize(QSize(std::max(1, int(std::lround(full.width() * scale))),
                                   std::max(1, int(std::lround(full.height() * scale)))));
    }
    QImage image = reader.read();
    return image;
}

}  // namespace brisel
