#pragma once
// What the facade keeps of display requests and of the layout the guest agent is told: the scale
// percentages offered to the guest and the agent's lines ("display w h percent" for agents without
// the "displays" feature, "displays <generation> <count> {w h percent x y}" otherwise).
#include "hypervisor/gpu/DisplayLayout.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

// Both sides scaled by √(cap ÷ pixels) (truncated) when the size has more pixels than cap; the
// factor (1 when nothing changed).
std::pair<DisplaySize, double> fitPixelCap(int64_t width, int64_t height, int64_t pixelCap);
// The offered percentage nearest to scale × 100; a tie goes to the smaller.
int64_t nearestPercent(double scale);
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
