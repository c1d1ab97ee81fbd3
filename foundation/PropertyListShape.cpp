#include "foundation/PropertyListShape.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace brisel {

namespace {

uint64_t bigEndian(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

std::string tooDeep(int depth) {
    return "The property list is nested more deeply than " + std::to_string(depth) + " levels.";
}

std::string tooMany(size_t nodes) {
    return "The property list expands to more than " + std::to_string(nodes) + " values.";
}

const std::string damaged = "The binary property list is damaged.";

// Binary lists: walk the object graph from the top object through the offset table, computing for
// each container its height and expanded size once.
std::optional<std::string> checkBinary(std::span<const uint8_t> data, PropertyListShapeLimits limits) {
    constexpr size_t headerSize = 8, trailerSize = 32;
    if (data.size() < headerSize + trailerSize) return damaged;
    const uint8_t* trailer = data.data() + data.size() - trailerSize;
    const size_t offsetSize = trailer[6], referenceSize = trailer[7];
    const uint64_t objectCount = bigEndian(trailer + 8, 8);
    const uint64_t topObject = bigEndian(trailer + 16, 8);
    const uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const size_t objectsEnd = data.size() - trailerSize;
    if (offsetSize < 1 || offsetSize > 8 || referenceSize < 1 || referenceSize > 8) return damaged;
    if (objectCount == 0 || topObject >= objectCount || tableOffset < headerSize || tableOffset > objectsEnd)
        return damaged;
    if (objectCount > (objectsEnd - tableOffset) / offsetSize) return damaged;

    auto offsetOf = [&](uint64_t object) { return bigEndian(data.data() + tableOffset + object * offsetSize, offsetSize); };

    // Reads a container's element count and where its references start; false when it is a leaf.
    struct Container {
        uint64_t references = 0;
        size_t start = 0;
        uint64_t keys = 0;  // a dictionary's first references name its keys
    };
    auto container = [&](uint64_t object, Container& found, bool& bad) -> bool {
        uint64_t offset = offsetOf(object);
        if (offset < headerSize || offset >= tableOffset) {
            bad = true;
            return false;
        }
        uint8_t marker = data[offset];
        uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return false;
        uint64_t count = marker & 0x0F;
        size_t at = size_t(offset) + 1;
        if (count == 0x0F) {
            if (at >= tableOffset || (data[at] >> 4) != 0x1 || (data[at] & 0x0F) > 3) {
                bad = true;
                return false;
            }
            size_t width = size_t(1) << (data[at] & 0x0F);
            ++at;
            if (width > tableOffset - at) {
                bad = true;
                return false;
            }
            count = bigEndian(data.data() + at, width);
            at += width;
        }
        uint64_t references = kind == 0xD ? count * 2 : count;
        if (count > tableOffset || references > (tableOffset - at) / referenceSize) {
            bad = true;
            return false;
        }
        found = {references, at, kind == 0xD ? count : 0};
        return true;
    };

    // The library asserts (ending the process) unless every key is a string without NUL characters.
    auto checkKey = [&](uint64_t offset) -> std::optional<std::string> {
        if (offset < headerSize || offset >= tableOffset) return damaged;
        const uint8_t kind = data[offset] >> 4;
        if (kind != 0x5 && kind != 0x6) return "The binary property list has a dictionary key that is not a string.";
        uint64_t length = data[offset] & 0x0F;
        size_t at = size_t(offset) + 1;
        if (length == 0x0F) {
            if (at >= tableOffset || (data[at] >> 4) != 0x1 || (data[at] & 0x0F) > 3) return damaged;
            size_t width = size_t(1) << (data[at] & 0x0F);
            ++at;
            if (width > tableOffset - at) return damaged;
            length = bigEndian(data.data() + at, width);
            at += width;
        }
        const size_t unit = kind == 0x6 ? 2 : 1;
        if (length > (tableOffset - at) / unit) return damaged;
        for (size_t i = 0; i < length; ++i) {
            bool zero = unit == 1 ? data[at + i] == 0 : (data[at + 2 * i] == 0 && data[at + 2 * i + 1] == 0);
            if (zero) return "The binary property list has a dictionary key with a NUL character.";
        }
        return std::nullopt;
    };

    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> state(objectCount, unseen);
    std::vector<uint64_t> nodes(objectCount, 0);
    std::vector<int> height(objectCount, 0);
    struct Frame {
        uint64_t object;
        Container contents;
        uint64_t next = 0;
    };
    std::vector<Frame> stack;

    auto enter = [&](uint64_t object) -> std::optional<std::string> {
        Container contents;
        bool bad = false;
        if (!container(object, contents, bad)) {
            if (bad) return damaged;
            state[object] = done;
            nodes[object] = 1;
            height[object] = 0;
            return std::nullopt;
        }
        if (int(stack.size()) >= limits.maximumDepth) return tooDeep(limits.maximumDepth);
        state[object] = open;
        nodes[object] = 1;
        stack.push_back({object, contents});
        return std::nullopt;
    };

    if (auto problem = enter(topObject)) return problem;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.contents.references) {
            state[frame.object] = done;
            uint64_t finished = frame.object;
            stack.pop_back();
            if (!stack.empty()) {
                uint64_t parent = stack.back().object;
                nodes[parent] += nodes[finished];
                if (nodes[parent] > limits.maximumNodes) return tooMany(limits.maximumNodes);
                height[parent] = std::max(height[parent], height[finished] + 1);
            }
            continue;
        }
        uint64_t child = bigEndian(data.data() + frame.contents.start + frame.next * referenceSize, referenceSize);
        const bool isKey = frame.next < frame.contents.keys;
        ++frame.next;
        if (child >= objectCount) return damaged;
        if (isKey) {
            if (auto problem = checkKey(offsetOf(child))) return problem;
        }
        if (state[child] == open) return "The binary property list refers to itself in a loop.";
        if (state[child] == unseen) {
            uint64_t parent = frame.object;  // `frame` dies if enter() grows the stack
            if (auto problem = enter(child)) return problem;
            if (state[child] == open) continue;
            height[parent] = std::max(height[parent], 1);
            nodes[parent] += nodes[child];
            if (nodes[parent] > limits.maximumNodes) return tooMany(limits.maximumNodes);
            continue;
        }
        // Shared and already measured: counts again for every reference, as the library copies it.
        if (int(stack.size()) + height[child] > limits.maximumDepth) return tooDeep(limits.maximumDepth);
        nodes[frame.object] += nodes[child];
        if (nodes[frame.object] > limits.maximumNodes) return tooMany(limits.maximumNodes);
        height[frame.object] = std::max(height[frame.object], height[child] + 1);
    }
    if (height[topObject] > limits.maximumDepth) return tooDeep(limits.maximumDepth);
    return std::nullopt;
}

// XML lists: count how deeply <array> and <dict> elements nest, outside comments, CDATA sections and
// declarations. Nodes are bounded by the size of the text.
std::optional<std::string> checkXML(std::string_view text, PropertyListShapeLimits limits) {
    int depth = 0;
    size_t at = 0;
    auto nameEnds = [&](size_t position) {
        return position >= text.size() || text[position] == '>' || text[position] == '/' || text[position] == ' '
            || text[position] == '\t' || text[position] == '\r' || text[position] == '\n';
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            size_t end = text.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            size_t end = text.find("]]>", at + 9);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        bool closing = rest.starts_with("</");
        size_t nameAt = at + (closing ? 2 : 1);
        size_t nameLength = 0;
        if (text.compare(nameAt, 5, "array") == 0 && nameEnds(nameAt + 5)) nameLength = 5;
        else if (text.compare(nameAt, 4, "dict") == 0 && nameEnds(nameAt + 4)) nameLength = 4;
        size_t close = text.find('>', at);
        if (close == std::string_view::npos) return std::nullopt;
        if (nameLength > 0) {
            bool empty = text[close - 1] == '/';
            if (closing) {
                --depth;
            } else if (!empty && ++depth > limits.maximumDepth) {
                return tooDeep(limits.maximumDepth);
            }
        }
        at = close + 1;
    }
    return std::nullopt;
}

}

std::optional<std::string> checkPropertyListShape(std::span<const uint8_t> bytes, PropertyListShapeLimits limits) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) return checkBinary(bytes, limits);
    return checkXML(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

}
