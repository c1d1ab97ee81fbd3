#pragma once
// One frame of a guest screen: a shared pixel surface the guest display draws into, or an image.
#include "platform/dispatch/Clock.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/SharedSurface.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace brisel {

struct GuestScreenFrame {
    using Contents = std::variant<std::shared_ptr<graphics::SharedSurface>, graphics::Image>;

    Contents contents;
    int64_t width = 0;   // pixels of the guest display the frame shows
    int64_t height = 0;
    uint64_t number = 0;  // the source's counter: grows with each new frame
    bool isDrawn = false;  // drawn by the guest's 3D driver
    dispatch::ContinuousTime arrived{};

    // The 32-bit words (blue in the low byte, alpha or padding in the high one) of `row` at `xs`; none
    // when the row or an x lies outside the frame or its contents. Image pixels come as a surface's
    // would: premultiplied, with full alpha for opaque images.
    std::optional<std::vector<uint32_t>> pixels(int64_t row, std::span<const int64_t> xs) const;
};

}  // namespace brisel
