#pragma once
// What the screen tree takes from the act engine and screen reading: the frames agents' answers are
// based on, each client's screenshot width, the OS prompt recognised on a frame, and text
// normalisation for matching.
#include "foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace brisel {

struct ScreenFrameInfo {
    double width = 0;
    double height = 0;
    long long number = 0;
};

struct VMScreenReading {
    // The frame a client's answers are based on.
    std::function<std::optional<ScreenFrameInfo>(const UUID& client)> currentFrame;
    // The latest frame of a display's screen store, without capturing.
    std::function<std::optional<ScreenFrameInfo>(int display)> latestFrame;
    // The screenshot width the client chose; 1280 when none.
    std::function<std::optional<int>(const UUID& client)> screenshotWidth;
    // A prompt read off the frame: its one-line description and structured form.
    std::function<std::optional<std::pair<std::string, nlohmann::json>>(const ScreenFrameInfo& frame, int display,
                                                                        const UUID& client, double scale, int width,
                                                                        int height)>
        recognizePrompt;
    std::function<std::string(const std::string&)> normalizedText;
};

}  // namespace brisel
