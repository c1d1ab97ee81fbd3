#pragma once
// What the USB camera asks of whatever supplies its pictures (the Mac's camera, the test
// pattern): start with a request and a picture callback, and stop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// NV12: the luma plane, then half-height rows of interleaved U and V. YUY2: rows of Y0 U Y1 V.
enum class CameraPixelFormat { nv12, yuy2 };

std::string_view cameraPixelFormatText(CameraPixelFormat format);  // "nv12", "yuy2"
std::optional<CameraPixelFormat> cameraPixelFormat(std::string_view text);

struct CameraRequest {
    CameraPixelFormat format = CameraPixelFormat::nv12;
    int width = 0;
    int height = 0;
    int framesPerSecond = 0;
    bool operator==(const CameraRequest&) const = default;
    // "nv12 1280×720 at 30/s"
    std::string text() const;
    // The byte count of one picture in the request's layout.
    size_t pictureBytes() const;
};

class CameraFeed {
public:
    virtual ~CameraFeed();
    // Begins delivering pictures of the request's format and size at about its rate. Called only
    // while the feed is stopped, with the camera's lock held: the feed never calls `onPicture`
    // from inside start or stop. `onPicture` may be called on any thread, even after stop.
    virtual void start(const CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) = 0;
    virtual void stop() = 0;
};

}  // namespace korvane
