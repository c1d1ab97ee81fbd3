#include "foundation/FuzzTargets.h"

#include "foundation/LineFramer.h"
#include "foundation/PropertyList.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace brisel {

void fuzzPropertyList(std::span<const uint8_t> input) {
    PropertyList value;
    try {
        value = PropertyList::decode(input, 1u << 20);
    } catch (const PropertyList::Failure&) {
        return;
    }
    // Whatever we read we can write again (or refuse clearly), and read back.
    for (auto format : {PropertyList::Format::binary, PropertyList::Format::xml}) {
        try {
            std::vector<uint8_t> encoded = value.encode(format);
            (void)PropertyList::decode(encoded);
        } catch (const PropertyList::Failure&) {
        }
    }
}

void fuzzLineFramer(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    // The first byte picks the limit, the second how the rest is cut into pieces.
    const size_t limit = input[0];
    const size_t piece = size_t(input[1]) + 1;
    input = input.subspan(2);
    LineFramer framer(limit);
    std::vector<std::string> lines;
    size_t delivered = 0;
    bool failed = false;
    for (size_t at = 0; at < input.size() && !failed; at += piece) {
        auto chunk = input.subspan(at, std::min(piece, input.size() - at));
        failed = !framer.feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), lines);
        if (framer.pendingSize() > limit) std::abort();
    }
    for (const auto& line : lines) {
        if (line.size() > limit || line.find('\n') != std::string::npos) std::abort();
        delivered += line.size() + 1;
    }
    if (delivered > input.size()) std::abort();
    if (failed != framer.hasFailed()) std::abort();
}

}
