#pragma once
// Display sizes and the layout the guest agent is told: size clamping, the scale percentages
// offered to the guest, the arrangement of the displays side by side, and the agent's lines
// ("display w h percent" for agents without the "displays" feature, "displays <generation>
// <count> {w h percent x y}" otherwise).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

struct DisplayPlace {
    int64_t display = 0;
    int64_t x = 0, y = 0;
    int64_t width = 0, height = 0;
    bool operator==(const DisplayPlace&) const = default;
};

struct DisplaySize {
    int64_t width = 0, height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// The largest side a request may give; sides are bounded before they are multiplied, so no
// product of two sides can overflow.
inline constexpr int64_t largestDisplaySide = 1 << 20;
inline constexpr int64_t acceleratedPixelCap = 0xF00000;
inline constexpr int64_t basicPixelCap = 0x1000000;

// Width in 640...7680, lowered to a multiple of 8; height in 480...min(4320, cap ÷ width).
DisplaySize clampDisplaySize(int64_t width, int64_t height, int64_t pixelCap);
// Both sides scaled by √(cap ÷ pixels) (truncated) when the size has more pixels than cap; the
// factor (1 when nothing changed).
std::pair<DisplaySize, double> fitPixelCap(int64_t width, int64_t height, int64_t pixelCap);
// The offered percentage nearest to scale × 100; a tie goes to the smaller.
int64_t nearestPercent(double scale);
// Display 0 at (0, 0) with its size; reported places of asked displays taken relative to the
// reported origin of display 0; the other displays in index order to the right of the rest.
std::map<int64_t, DisplayPlace> arrangeDisplays(const std::map<int64_t, DisplaySize>& sizes,
                                                const std::map<int64_t, DisplayPlace>& reported);

// What the facade keeps of display requests and of the last layout sent, and the line to send.
struct DisplayLayoutState {
    struct MoreRequest {
        int64_t width = 0, height = 0;
        double scale = 1;
        std::optional<int64_t> refresh;
        bool operator==(const MoreRequest&) const = default;
    };
    struct AgentDisplay {
        int64_t width = 0, height = 0, percent = 100;
    };
    std::optional<AgentDisplay> agentDisplay;
    std::map<int64_t, MoreRequest> moreDisplayRequests;
    std::map<int64_t, DisplayPlace> reportedPlaces, askedPlaces;
    int64_t layouts = 0;
    std::optional<std::string> lastLayout;
    bool layoutWaitsForFeatures = false;

    // The agent line to send now, if any (without the newline); updates the layout bookkeeping.
    std::optional<std::string> displaysMessage(bool agentHasDisplaysFeature);
    // The places in force: the reported ones when they cover exactly the wanted displays.
    std::map<int64_t, DisplayPlace> displayPlaces() const;
};

}  // namespace korvane
