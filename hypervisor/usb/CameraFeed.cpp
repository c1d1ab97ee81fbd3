#include "hypervisor/usb/CameraFeed.h"

namespace korvane {

CameraFeed::~CameraFeed() = default;

std::string_view cameraPixelFormatText(CameraPixelFormat format) {
    return format == CameraPixelFormat::nv12 ? "nv12" : "yuy2";
}

std::optional<CameraPixelFormat> cameraPixelFormat(std::string_view text) {
    if (text == "nv12") return CameraPixelFormat::nv12;
    if (text == "yuy2") return CameraPixelFormat::yuy2;
    return std::nullopt;
}

std::string CameraRequest::text() const {
    return std::string(cameraPixelFormatText(format)) + " " + std::to_string(width) + "\u00D7" +
           std::to_string(height) + " at " + std::to_string(framesPerSecond) + "/s";
}

size_t CameraRequest::pictureBytes() const {
    if (width <= 0 || height <= 0) return 0;
    size_t pixels = size_t(width) * size_t(height);
    return format == CameraPixelFormat::nv12 ? pixels * 3 / 2 : pixels * 2;
}

}  // namespace korvane
