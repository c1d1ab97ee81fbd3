#include "machine/agents/ElementReferences.h"

#include <cmath>

namespace brisel {

std::string ElementReferences::reference(const std::string& role, const std::string& label, Box box,
                                         std::pair<double, double> frameSize) {
    double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    for (auto& [number, item] : items) {
        if (item.role != role || item.label != label) continue;
        double ix = item.box.x + item.box.width / 2, iy = item.box.y + item.box.height / 2;
        if (std::fabs(ix - cx) < 8 && std::fabs(iy - cy) < 8) {
            item.box = box;
            item.frameSize = frameSize;
            return "e" + std::to_string(number);
        }
    }
    long long number = next++;
    items[number] = Item{role, label, box, frameSize};
    if (items.size() > most) {
        auto end = items.begin();
        std::advance(end, 1000);
        items.erase(items.begin(), end);  // the map is sorted: the oldest thousand
    }
    return "e" + std::to_string(number);
}

std::optional<std::pair<std::string, std::pair<double, double>>> ElementReferences::resolve(long long number,
                                                                                             double frameWidth) const {
    auto found = items.find(number);
    if (found == items.end()) return std::nullopt;
    const Item& item = found->second;
    double factor = item.frameSize.first > 0 ? frameWidth / item.frameSize.first : 1;
    return std::pair(item.label.empty() ? item.role : item.label,
                     std::pair((item.box.x + item.box.width / 2) * factor, (item.box.y + item.box.height / 2) * factor));
}

std::string ElementReferences::unknownText(long long number) {
    return "e" + std::to_string(number) +
           " isn't a reference Brisel gave this connection. brisel_tree lists the screen's elements with references.";
}

}  // namespace brisel
