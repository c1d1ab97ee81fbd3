#pragma once
// How a machine's screen is shown: window or apps on the Mac, the render scale, the frame-rate cap
// and an optional fixed display size.
#include "shared/model/GuestOS.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

enum class MachineView { window, appsOnMac };
std::string_view machineViewText(MachineView view);
std::optional<MachineView> machineViewFromText(std::string_view text);

enum class RenderScale { full = 100, threeQuarters = 75, half = 50 };
inline constexpr RenderScale allRenderScales[] = {RenderScale::full, RenderScale::threeQuarters, RenderScale::half};
std::optional<RenderScale> renderScaleFromNumber(int64_t number);
std::string renderScaleLabel(RenderScale scale);

enum class FrameRateLimit { off = 0, oneHundredTwenty = 120, sixty = 60, forty = 40, thirty = 30 };
inline constexpr FrameRateLimit allFrameRateLimits[] = {FrameRateLimit::off, FrameRateLimit::oneHundredTwenty,
                                                        FrameRateLimit::sixty, FrameRateLimit::forty,
                                                        FrameRateLimit::thirty};
std::optional<FrameRateLimit> frameRateLimitFromNumber(int64_t number);
int64_t frameInterval(FrameRateLimit limit, int64_t refreshRate);
int64_t framesPerSecond(FrameRateLimit limit, int64_t refreshRate);
std::vector<FrameRateLimit> frameRateChoices(int64_t refreshRate, FrameRateLimit selected);
std::string frameRateLabel(FrameRateLimit limit, int64_t refreshRate);

struct FixedDisplay {
    int64_t width = 0;   // points
    int64_t height = 0;  // points
    int64_t scale = 1;   // pixels per point, 1 or 2

    friend bool operator==(const FixedDisplay&, const FixedDisplay&) = default;

    struct Fits {
        friend bool operator==(const Fits&, const Fits&) = default;
    };
    struct TooSmall {
        friend bool operator==(const TooSmall&, const TooSmall&) = default;
    };
    struct TooBig {
        friend bool operator==(const TooBig&, const TooBig&) = default;
    };
    struct TooManyPixelsForWindows {
        friend bool operator==(const TooManyPixelsForWindows&, const TooManyPixelsForWindows&) = default;
    };
    // The nearest fitting widths in points; height and scale stay.
    struct WidthNotMultipleOf8 {
        int64_t smallerWidth = 0;
        int64_t largerWidth = 0;
        friend bool operator==(const WidthNotMultipleOf8&, const WidthNotMultipleOf8&) = default;
    };
    using Check = std::variant<Fits, TooSmall, TooBig, TooManyPixelsForWindows, WidthNotMultipleOf8>;

    // "1440x900@2x"
    std::string text() const;
    static std::optional<FixedDisplay> parse(std::string_view text);
    static Check check(GuestOS guest, const FixedDisplay& display);
    static std::optional<std::string> problem(GuestOS guest, const FixedDisplay& display);
    static std::optional<std::string> toolProblem(GuestOS guest, const FixedDisplay& display);
    static std::string scaleLabel(int64_t scale, bool windows);

    // What an agent tool's `display` argument means: no fixed display (window), a fixed display, or a
    // problem sentence. `argument` is JSON text of any value.
    struct Window {
        friend bool operator==(const Window&, const Window&) = default;
    };
    struct Problem {
        std::string sentence;
        friend bool operator==(const Problem&, const Problem&) = default;
    };
    using ToolArgument = std::variant<Window, FixedDisplay, Problem>;
    static ToolArgument toolArgument(std::string_view argumentJSON, GuestOS guest);
};

}  // namespace brisel
