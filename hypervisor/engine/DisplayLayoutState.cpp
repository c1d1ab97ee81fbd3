#include "hypervisor/engine/DisplayLayoutState.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace korvane {

namespace {
constexpr int64_t percentages[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
int64_t bounded(int64_t side) { return std::clamp<int64_t>(side, 0, largestDisplaySide); }
}  // namespace

std::pair<DisplaySize, double> fitPixelCap(int64_t width, int64_t height, int64_t pixelCap) {
    int64_t w = bounded(width), h = bounded(height);
    int64_t pixels = w * h;
    if (pixels <= pixelCap) return {{w, h}, 1.0};
    double f = std::sqrt(double(pixelCap) / double(pixels));
    return {{int64_t(double(w) * f), int64_t(double(h) * f)}, f};
}

int64_t nearestPercent(double scale) {
    double wanted = scale * 100;
    int64_t pick = percentages[0];
    for (int64_t candidate : percentages)
        if (std::fabs(double(candidate) - wanted) < std::fabs(double(pick) - wanted)) pick = candidate;
    return pick;
}

std::optional<std::string> DisplayLayoutState::displaysMessage(bool agentHasDisplaysFeature) {
    if (!agentDisplay || layoutWaitsForFeatures) return std::nullopt;
    if (!agentHasDisplaysFeature)
        return "display " + std::to_string(agentDisplay->width) + " " + std::to_string(agentDisplay->height) + " " +
               std::to_string(agentDisplay->percent);
    std::map<int64_t, DisplaySize> sizes{{0, {agentDisplay->width, agentDisplay->height}}};
    std::map<int64_t, int64_t> percents{{0, agentDisplay->percent}};
    for (const auto& [index, request] : moreDisplayRequests) {
        sizes[index] = clampDisplaySize(request.width, request.height, acceleratedPixelCap);
        percents[index] = nearestPercent(request.scale);
    }
    auto places = arrangeDisplays(sizes, reportedPlaces);
    int64_t count = places.empty() ? 1 : places.rbegin()->first + 1;
    std::string layout = std::to_string(count);
    for (int64_t i = 0; i < count; ++i) {
        auto place = places.find(i);
        if (place == places.end()) {
            layout += " 0 0 0 0 0";
            continue;
        }
        auto percent = percents.find(i);
        layout += " " + std::to_string(place->second.width) + " " + std::to_string(place->second.height) + " " +
                  std::to_string(percent == percents.end() ? 100 : percent->second) + " " + std::to_string(place->second.x) +
                  " " + std::to_string(place->second.y);
    }
    if (lastLayout == layout) return std::nullopt;
    lastLayout = layout;
    askedPlaces = places;
    ++layouts;
    return "displays " + std::to_string(layouts) + " " + layout;
}

std::map<int64_t, DisplayPlace> DisplayLayoutState::displayPlaces() const {
    std::set<int64_t> wanted{0};
    for (const auto& [index, request] : moreDisplayRequests) wanted.insert(index);
    auto restricted = [&](const std::map<int64_t, DisplayPlace>& places) {
        std::map<int64_t, DisplayPlace> result;
        for (const auto& [index, place] : places)
            if (wanted.contains(index)) result[index] = place;
        return result;
    };
    auto reported = restricted(reportedPlaces);
    if (reported.size() == wanted.size()) return reported;
    return restricted(askedPlaces);
}

}  // namespace korvane
