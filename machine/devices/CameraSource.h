#pragma once
// The host's camera as a camera feed for a machine: the USB camera of a Korvane machine and the
// camera link of a guest both take their pictures from it. Capture runs only while the feed is
// started; the chosen camera can change meanwhile, which restarts capture with it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hypervisor/usb/CameraFeed.h"
#include "platform/dispatch/Queue.h"

namespace camera {
class Capture;
}

namespace brisel {

class CameraSource final : public korvane::CameraFeed, public std::enable_shared_from_this<CameraSource> {
public:
    // The chosen camera (none: the host's default camera).
    static std::shared_ptr<CameraSource> make(std::optional<std::string> camera);
    ~CameraSource() override;

    // Whether the guest uses the camera (main queue).
    std::function<void(bool)> onActivity;

    // On the source's queue: a different camera restarts a running capture with it.
    void onQueue(std::optional<std::string> camera);

    void start(const korvane::CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) override;
    void stop() override;

    bool isCapturing() const;

private:
    explicit CameraSource(std::optional<std::string> camera);
    void startCapture();

    dispatch::Queue m_queue{"Brisel camera"};
    std::optional<std::string> m_camera;
    std::optional<korvane::CameraRequest> m_request;
    std::function<void(std::vector<uint8_t>)> m_onPicture;
    std::unique_ptr<camera::Capture> m_capture;
};

}  // namespace brisel
