#pragma once
// A snapshot's screen picture, scaled down to a thumbnail.
#include <QImage>

namespace brisel {

struct MachineSnapshot;

// The picture of the snapshot's screen, made from the full image, at most `maxPixelSize` pixels on its
// longer side (never enlarged); a null image when there is no picture or it cannot be read.
QImage thumbnail(const MachineSnapshot& snapshot, int maxPixelSize);

}  // namespace brisel
