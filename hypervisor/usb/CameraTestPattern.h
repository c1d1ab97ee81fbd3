#pragma once
// A camera feed that draws its own pictures: eight colour bars that move 4 pixels and a white
// square that moves 8 pixels per picture. Make it with std::make_shared: its timer holds it weakly.
#include "hypervisor/usb/CameraFeed.h"

#include "platform/dispatch/Queue.h"

#include <memory>

namespace dispatch {
class TimerSource;
}

namespace korvane {

class CameraTestPattern final : public CameraFeed, public std::enable_shared_from_this<CameraTestPattern> {
public:
    CameraTestPattern();
    ~CameraTestPattern() override;

    // Both only enqueue work on the pattern's queue and return at once.
    void start(const CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) override;
    void stop() override;

    // Pictures drawn since the pattern was made (never reset).
    int64_t frameNumber();

    // Picture `n` of the pattern in the request's layout.
    static std::vector<uint8_t> draw(CameraPixelFormat format, int width, int height, int64_t n);

private:
    void tick(const CameraRequest& request, const std::function<void(std::vector<uint8_t>)>& onPicture);

    dispatch::Queue m_queue;
    // Touched only on the queue.
    std::unique_ptr<dispatch::TimerSource> m_timer;
    int64_t m_frameNumber = 0;
};

}  // namespace korvane
