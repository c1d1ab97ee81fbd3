#include "platform/camera/Camera.h"

#include "hypervisor/usb/CameraTestPattern.h"

namespace camera {

std::vector<Device> devices() { return {Device{simulatedCameraID, "Brisel Test Camera"}}; }

std::optional<Device> defaultDevice() { return devices().front(); }

std::unique_ptr<Capture> Capture::start(const std::string& uniqueID, const korvane::CameraRequest& request,
                                        std::function<void(std::vector<uint8_t>)> onPicture) {
    if (uniqueID != simulatedCameraID) return nullptr;
    auto pattern = std::make_shared<korvane::CameraTestPattern>();
    pattern->start(request, std::move(onPicture));
    return std::unique_ptr<Capture>(new Capture(pattern));
}

Capture::~Capture() { m_feed->stop(); }

}  // namespace camera
