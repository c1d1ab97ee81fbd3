#pragma once
// The host's cameras, in place of the Mac's capture devices. This host has no camera the system
// offers here (V4L2 is not built): one simulated camera draws the Korvane USB camera's test pattern
// (moving colour bars and a square) in the format and at the rate a capture asks for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hypervisor/usb/CameraFeed.h"

namespace camera {

struct Device {
    std::string uniqueID;
    std::string localizedName;
    bool operator==(const Device&) const = default;
};

inline constexpr const char* simulatedCameraID = "brisel-test-pattern";

std::vector<Device> devices();
std::optional<Device> defaultDevice();

// A running capture; pictures arrive on a queue of the capture's until it is destroyed.
class Capture {
public:
    // None when there is no camera with that identifier.
    static std::unique_ptr<Capture> start(const std::string& uniqueID, const korvane::CameraRequest& request,
                                          std::function<void(std::vector<uint8_t>)> onPicture);
    ~Capture();

private:
    explicit Capture(std::shared_ptr<korvane::CameraFeed> feed) : m_feed(std::move(feed)) {}
    std::shared_ptr<korvane::CameraFeed> m_feed;
};

}  // namespace camera
