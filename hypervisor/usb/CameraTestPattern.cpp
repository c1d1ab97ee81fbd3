#include "hypervisor/usb/CameraTestPattern.h"

#include "platform/dispatch/TimerSource.h"

#include <algorithm>
#include <array>
#include <vector>

namespace korvane {
namespace {

struct YUV {
    uint8_t y, u, v;
};

constexpr std::array<YUV, 8> bars{{{180, 128, 128},
                                   {162, 44, 142},
                                   {131, 156, 44},
                                   {112, 72, 58},
                                   {84, 184, 198},
                                   {65, 100, 212},
                                   {35, 212, 114},
                                   {16, 128, 128}}};
constexpr YUV white{235, 128, 128};

}  // namespace

CameraTestPattern::CameraTestPattern() : m_queue("Korvane camera pattern") {}

CameraTestPattern::~CameraTestPattern() = default;

void CameraTestPattern::start(const CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) {
    m_queue.async([weak = weak_from_this(), request, onPicture = std::move(onPicture)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->m_timer) self->m_timer->cancel();
        self->m_timer = std::make_unique<dispatch::TimerSource>(self->m_queue);
        self->m_timer->setEventHandler([weak, request, onPicture] {
            if (auto pattern = weak.lock()) pattern->tick(request, onPicture);
        });
        auto period = dispatch::Duration(1'000'000'000 / std::max(request.framesPerSecond, 1));
        self->m_timer->schedule(dispatch::Duration::zero(), period, dispatch::Duration::zero());
        self->m_timer->resume();
    });
}

void CameraTestPattern::stop() {
    m_queue.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->m_timer) return;
        self->m_timer->cancel();
        self->m_timer.reset();
    });
}

int64_t CameraTestPattern::frameNumber() {
    return m_queue.sync([this] { return m_frameNumber; });
}

void CameraTestPattern::tick(const CameraRequest& request, const std::function<void(std::vector<uint8_t>)>& onPicture) {
    std::vector<uint8_t> picture = draw(request.format, request.width, request.height, m_frameNumber);
    ++m_frameNumber;
    if (onPicture) onPicture(std::move(picture));
}

std::vector<uint8_t> CameraTestPattern::draw(CameraPixelFormat format, int width, int height, int64_t n) {
    CameraRequest request{format, width, height, 0};
    std::vector<uint8_t> picture(request.pictureBytes(), 0);
    const int W = std::max(width, 0) & ~1, H = std::max(height, 0) & ~1;
    if (W < 2 || H < 2) return picture;
    const int box = (H / 4) & ~1;
    const int span = std::max(W - box, 2);
    const int shift = int((4 * (n % W) + W) % W);
    const int boxX = int((8 * (n % span) + 8 * int64_t(span)) % span);
    const int boxTop = ((H - box) / 2) & ~1;

    // Two kinds of row: ordinary rows of bars, and box rows with the white square over them.
    std::vector<YUV> ordinary(static_cast<size_t>(W));
    std::vector<YUV> boxed;
    for (int x = 0; x < W; ++x) ordinary[size_t(x)] = bars[size_t((x + shift) % W) * 8 / size_t(W)];
    boxed = ordinary;
    for (int x = boxX; x < std::min(boxX + box, W); ++x) boxed[size_t(x)] = white;
    auto row = [&](int y) -> const std::vector<YUV>& {
        return y >= boxTop && y < boxTop + box ? boxed : ordinary;
    };
    const size_t w = size_t(width);
    if (format == CameraPixelFormat::nv12) {
        for (int y = 0; y < H; ++y) {
            const std::vector<YUV>& colours = row(y);
            uint8_t* luma = &picture[size_t(y) * w];
            for (int x = 0; x < W; ++x) luma[x] = colours[size_t(x)].y;
        }
        const size_t chroma = w * size_t(height);
        for (int j = 0; j < height / 2; ++j) {
            const std::vector<YUV>& colours = row(2 * j);
            uint8_t* pairs = &picture[chroma + size_t(j) * w];
            for (int x = 0; x + 1 < W; x += 2) {
                pairs[x] = colours[size_t(x)].u;
                pairs[x + 1] = colours[size_t(x)].v;
            }
        }
    } else {
        for (int y = 0; y < H; ++y) {
            const std::vector<YUV>& colours = row(y);
            uint8_t* pair = &picture[size_t(y) * w * 2];
            for (int x = 0; x + 1 < W; x += 2, pair += 4) {
                const YUV& left = colours[size_t(x)];
                pair[0] = left.y;
                pair[1] = left.u;
                pair[2] = colours[size_t(x) + 1].y;
                pair[3] = left.v;
            }
        }
    }
    return picture;
}

}  // namespace korvane
