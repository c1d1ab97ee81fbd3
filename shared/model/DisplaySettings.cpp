#include "shared/model/DisplaySettings.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace brisel {

std::string_view machineViewText(MachineView view) { return view == MachineView::appsOnMac ? "appsOnMac" : "window"; }

std::optional<MachineView> machineViewFromText(std::string_view text) {
    if (text == "window") return MachineView::window;
    if (text == "appsOnMac") return MachineView::appsOnMac;
    return std::nullopt;
}

std::optional<RenderScale> renderScaleFromNumber(int64_t number) {
    for (RenderScale scale : allRenderScales)
        if (int64_t(scale) == number) return scale;
    return std::nullopt;
}

std::string renderScaleLabel(RenderScale scale) {
    switch (scale) {
    case RenderScale::full: return "Full";
    case RenderScale::threeQuarters: return "75%";
    case RenderScale::half: return "50%";
    }
    return "Full";
}

std::optional<FrameRateLimit> frameRateLimitFromNumber(int64_t number) {
    for (FrameRateLimit limit : allFrameRateLimits)
        if (int64_t(limit) == number) return limit;
    return std::nullopt;
}

int64_t frameInterval(FrameRateLimit limit, int64_t refreshRate) {
    if (limit == FrameRateLimit::off || refreshRate < 1) return 1;
    int64_t fps = int64_t(limit);
    return std::max<int64_t>(1, (refreshRate + fps - 1) / fps);
}

int64_t framesPerSecond(FrameRateLimit limit, int64_t refreshRate) {
    return refreshRate / frameInterval(limit, refreshRate);
}

std::vector<FrameRateLimit> frameRateChoices(int64_t refreshRate, FrameRateLimit selected) {
    std::vector<FrameRateLimit> list;
    auto interval = [&](FrameRateLimit limit) { return refreshRate < 1 ? 1 : frameInterval(limit, refreshRate); };
    for (FrameRateLimit limit : allFrameRateLimits) {
        if (limit == FrameRateLimit::off) {
            list.push_back(limit);
            continue;
        }
        auto same = std::find_if(list.begin(), list.end(), [&](FrameRateLimit entry) {
            return entry != FrameRateLimit::off && interval(entry) == interval(limit);
        });
        if (same == list.end()) {
            list.push_back(limit);
        } else if (limit == selected) {
            *same = limit;
        } else if (*same == selected) {
            // keep the selected entry
        } else {
            *same = limit;  // the new one has the smaller frames-per-second value
        }
    }
    return list;
}

std::string frameRateLabel(FrameRateLimit limit, int64_t refreshRate) {
    if (limit == FrameRateLimit::off) return "Off";
    return std::to_string(framesPerSecond(limit, refreshRate)) + " fps";
}

std::string FixedDisplay::text() const {
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(scale) + "x";
}

namespace {

std::string_view trimSpaces(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<int64_t> decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Pixels of one side, or nullopt when the product does not fit.
std::optional<int64_t> pixels(int64_t points, int64_t scale) {
    int64_t result = 0;
    if (__builtin_mul_overflow(points, scale, &result)) return std::nullopt;
    return result;
}

std::string pixelSize(int64_t pw, int64_t ph, const char* separator) {
    return std::to_string(pw) + separator + std::to_string(ph);
}

}  // namespace

std::optional<FixedDisplay> FixedDisplay::parse(std::string_view input) {
    std::string text(trimSpaces(input));
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (size_t at; (at = text.find("\xC3\x97")) != std::string::npos;) text.replace(at, 2, "x");
    auto atParts = split(text, '@');
    if (atParts.size() != 2) return std::nullopt;
    auto sizeParts = split(atParts[0], 'x');
    if (sizeParts.size() != 2) return std::nullopt;
    auto width = decimal(trimSpaces(sizeParts[0]));
    auto height = decimal(trimSpaces(sizeParts[1]));
    if (!width || !height) return std::nullopt;
    std::string_view scaleText = trimSpaces(atParts[1]);
    if (!scaleText.empty() && (scaleText.back() == 'x' || scaleText.back() == '%')) scaleText.remove_suffix(1);
    auto number = decimal(scaleText);
    if (!number) return std::nullopt;
    int64_t scale = 0;
    switch (*number) {
    case 1: case 100: scale = 1; break;
    case 2: case 200: scale = 2; break;
    default: return std::nullopt;
    }
    if (*width < 1 || *height < 1) return std::nullopt;
    return FixedDisplay{*width, *height, scale};
}

FixedDisplay::Check FixedDisplay::check(GuestOS guest, const FixedDisplay& display) {
    auto pw = pixels(display.width, display.scale);
    auto ph = pixels(display.height, display.scale);
    if (pw && ph && (*pw < 640 || *ph < 480)) return TooSmall{};
    if (!pw || !ph || *pw > 7680 || *ph > 4320) return TooBig{};
    if (guest == GuestOS::windows && *pw * *ph > 15728640) return TooManyPixelsForWindows{};
    if (guest != GuestOS::macOS && *pw % 8 != 0) {
        int64_t lower = *pw & ~int64_t(7);
        return WidthNotMultipleOf8{lower / display.scale, (lower + 8) / display.scale};
    }
    return Fits{};
}

std::optional<std::string> FixedDisplay::problem(GuestOS guest, const FixedDisplay& display) {
    Check outcome = check(guest, display);
    int64_t pw = pixels(display.width, display.scale).value_or(INT64_MAX);
    int64_t ph = pixels(display.height, display.scale).value_or(INT64_MAX);
    const std::string size = pixelSize(pw, ph, " \xC3\x97 ");
    if (std::holds_alternative<TooSmall>(outcome))
        return "That's " + size + " pixels. A VM's display needs at least 640 \xC3\x97 480 pixels.";
    if (std::holds_alternative<TooBig>(outcome))
        return "That's " + size + " pixels. A VM's display can have at most 7680 \xC3\x97 4320 pixels.";
    if (std::holds_alternative<TooManyPixelsForWindows>(outcome))
        return "That's " + size +
               " pixels, more than Windows' GPU can show. 5120 \xC3\x97 2880 pixels fit, such as 2560 \xC3\x97 1440 at 200%.";
    if (auto* width = std::get_if<WidthNotMultipleOf8>(&outcome))
        return "Its width needs to be a multiple of 8 pixels, such as " + std::to_string(width->smallerWidth) + " or " +
               std::to_string(width->largerWidth) + " at this scale.";
    return std::nullopt;
}

std::optional<std::string> FixedDisplay::toolProblem(GuestOS guest, const FixedDisplay& display) {
    Check outcome = check(guest, display);
    if (std::holds_alternative<Fits>(outcome)) return std::nullopt;
    int64_t pw = pixels(display.width, display.scale).value_or(INT64_MAX);
    int64_t ph = pixels(display.height, display.scale).value_or(INT64_MAX);
    std::string sentence = display.text() + " is " + pixelSize(pw, ph, "x") + " pixels";
    if (std::holds_alternative<TooSmall>(outcome))
        return sentence + ", and a VM's display has at least 640x480: such as 640x480@1x or 320x240@2x.";
    if (std::holds_alternative<TooBig>(outcome))
        return sentence + ", and a VM's display has at most 7680x4320: such as 7680x4320@1x or 3840x2160@2x.";
    if (std::holds_alternative<TooManyPixelsForWindows>(outcome))
        return sentence + ", more than Windows' GPU takes, 15728640 pixels in all: such as 5120x2880@1x or 2560x1440@2x.";
    const auto& width = std::get<WidthNotMultipleOf8>(outcome);
    return sentence + ", and a " + (guest == GuestOS::windows ? "Windows" : "Linux") +
           " VM's display is a multiple of 8 pixels across: such as " + FixedDisplay{width.smallerWidth, display.height, display.scale}.text() + " or " +
           FixedDisplay{width.largerWidth, display.height, display.scale}.text() + ".";
}

std::string FixedDisplay::scaleLabel(int64_t scale, bool windows) {
    return windows ? std::to_string(scale * 100) + "%" : std::to_string(scale) + "x";
}

FixedDisplay::ToolArgument FixedDisplay::toolArgument(std::string_view argumentJSON, GuestOS guest) {
    std::string text;
    nlohmann::json value;
    try {
        value = parseJSON(argumentJSON, "display");
    } catch (const FoundationError&) {
        // not JSON: answered below as a display that cannot be read
    }
    if (value.is_string()) text = std::string(trimSpaces(value.get<std::string>()));
    std::string lowered = text;
    for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "window") return Window{};
    auto display = parse(text);
    if (!display)
        return Problem{"display is window (it follows the VM's window, the default), or a size in points and a scale, "
                       "1x or 2x, such as 1440x900@2x."};
    if (auto sentence = toolProblem(guest, *display)) return Problem{*sentence};
    return *display;
}

}  // namespace brisel
