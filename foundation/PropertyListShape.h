#pragma once
// A cheap look at a property list's structure before the library builds it: the library recurses
// without bound (deep nesting overflows the stack) and copies every shared object of a binary list
// again for each reference (a few hundred bytes can expand to billions of nodes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brisel {

struct PropertyListShapeLimits {
    int maximumDepth;
    size_t maximumNodes;
};

// nullopt when the document stays within the limits (or is not of a kind this check understands, in
// which case the library rejects it); otherwise the sentence that explains the refusal.
std::optional<std::string> checkPropertyListShape(std::span<const uint8_t> bytes, PropertyListShapeLimits limits);

}
