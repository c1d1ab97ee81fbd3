#pragma once
// One client's element references "e1", "e2", …: elements shown in a screen tree, found again by later
// calls. An element that stays where it was keeps its number; numbers are never reused.
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace brisel {

struct ElementReferences {
    struct Box {
        double x = 0, y = 0, width = 0, height = 0;
    };
    struct Item {
        std::string role;
        std::string label;
        Box box;  // frame pixels
        std::pair<double, double> frameSize;
    };
    static constexpr size_t most = 4000;

    std::map<long long, Item> items;
    long long next = 1;

    std::string reference(const std::string& role, const std::string& label, Box box, std::pair<double, double> frameSize);
    // The element's name for messages and its centre in pixels of a frame of the given width; none
    // when the number isn't one this set holds.
    std::optional<std::pair<std::string, std::pair<double, double>>> resolve(long long number, double frameWidth) const;
    static std::string unknownText(long long number);
};

}  // namespace brisel
