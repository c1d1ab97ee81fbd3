#pragma once
// PNG files of images: written for screenshots and last screens, read back for checks and tests.
#include "platform/graphics/Image.h"

#include <filesystem>
#include <optional>

namespace graphics {

// One-image PNG (RGB from bgrx, RGBA from rgba); false (and no half-written file left behind) when
// it cannot be written. The file replaces any file at the path atomically.
[[nodiscard]] bool writePNG(const Image& image, const std::filesystem::path& path);
// The file's one image as rgba, or nothing when it is not a readable PNG (or over 256 MiB of pixels).
std::optional<Image> readPNG(const std::filesystem::path& path);

}  // namespace graphics
