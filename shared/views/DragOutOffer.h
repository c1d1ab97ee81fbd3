#pragma once
// What a guest offers to drag out: the drag's id, its total size and the top items, read from the
// guest's "drag-files" line ("drag-files <id> <bytes> <entries>", each entry "d" for a folder or "f"
// for anything else followed by the base64 of the item's UTF-8 name).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct DragOutOffer {
    struct Item {
        std::string name;
        bool isFolder = false;
        friend bool operator==(const Item&, const Item&) = default;
    };
    std::string id;
    uint64_t bytes = 0;
    std::vector<Item> items;
    friend bool operator==(const DragOutOffer&, const DragOutOffer&) = default;

    // None when the line does not parse. Names become file names on this side, so a name that is empty,
    // "." or "..", holds "/" or NUL, or is not UTF-8 fails the offer; so does an offer without items or a
    // line of 16 KiB or more.
    static std::optional<DragOutOffer> parse(std::string_view line);
};

void fuzzDragOutOffer(std::span<const uint8_t> input);

}  // namespace brisel
