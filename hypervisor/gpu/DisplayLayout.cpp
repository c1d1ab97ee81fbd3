#include "hypervisor/gpu/DisplayLayout.h"

#include <algorithm>

namespace korvane {

DisplaySize clampDisplaySize(int64_t width, int64_t height, int64_t pixelCap) {
    int64_t w = std::max<int64_t>(640, std::min<int64_t>(width, 7680)) / 8 * 8;
    int64_t h = std::max<int64_t>(480, std::min({height, int64_t(4320), pixelCap / w}));
    return {w, h};
}

std::map<int64_t, DisplayPlace> arrangeDisplays(const std::map<int64_t, DisplaySize>& sizes,
                                                const std::map<int64_t, DisplayPlace>& reported) {
    std::map<int64_t, DisplayPlace> places;
    auto primary = sizes.find(0);
    if (primary == sizes.end()) return places;
    places[0] = {0, 0, 0, primary->second.width, primary->second.height};
    auto origin = reported.find(0);
    int64_t right = primary->second.width;
    for (const auto& [index, size] : sizes) {
        if (index == 0) continue;
        auto place = reported.find(index);
        if (origin != reported.end() && place != reported.end()) {
            places[index] = {index, place->second.x - origin->second.x, place->second.y - origin->second.y, size.width, size.height};
        } else {
            places[index] = {index, right, 0, size.width, size.height};
        }
        right = std::max(right, places[index].x + size.width);
    }
    return places;
}

}  // namespace korvane
