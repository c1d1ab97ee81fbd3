#pragma once
// A gallery card's colour in the window's appearance: the dark tint in a dark appearance, the light
// one otherwise.
#include "app/containers/ContainerGallery.h"

#include <QColor>
#include <QPalette>

namespace brisel::ContainerGallery {

QColor tintColor(const Tint& tint, const QPalette& appearance);

}  // namespace brisel::ContainerGallery
