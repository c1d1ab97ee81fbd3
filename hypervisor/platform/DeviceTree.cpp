#include "hypervisor/platform/DeviceTree.h"

#include "hypervisor/device/EngineError.h"

#include <limits>
#include <map>

namespace korvane {

std::array<uint8_t, 4> bigEndianBytes(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

void DeviceTree::Node::addTexts(const std::string& property, const std::vector<std::string>& texts) {
    std::vector<uint8_t> value;
    for (const auto& text : texts) {
        value.insert(value.end(), text.begin(), text.end());
        value.push_back(0);
    }
    properties.push_back({property, std::move(value)});
}

void DeviceTree::Node::addCells(const std::string& property, const std::vector<uint32_t>& cells) {
    std::vector<uint8_t> value;
    for (uint32_t cell : cells) {
        auto bytes = bigEndianBytes(cell);
        value.insert(value.end(), bytes.begin(), bytes.end());
    }
    properties.push_back({property, std::move(value)});
}

void DeviceTree::Node::add64(const std::string& property, const std::vector<uint64_t>& values) {
    std::vector<uint32_t> cells;
    for (uint64_t value : values) {
        cells.push_back(uint32_t(value >> 32));
        cells.push_back(uint32_t(value));
    }
    addCells(property, cells);
}

void DeviceTree::Node::addBytes(const std::string& property, std::vector<uint8_t> bytes) {
    properties.push_back({property, std::move(bytes)});
}

DeviceTree::Node& DeviceTree::Node::addChild(std::string childName) {
    children.push_back(std::make_unique<Node>(std::move(childName)));
    return *children.back();
}

namespace {

[[noreturn]] void tooLarge() { throw EngineError::guest("The device tree is too large for its 32-bit sizes."); }

uint32_t fit(uint64_t value) {
    if (value > std::numeric_limits<uint32_t>::max()) tooLarge();
    return uint32_t(value);
}

struct Writer {
    std::vector<uint8_t> structure;
    std::vector<uint8_t> strings;
    std::map<std::string, uint32_t> offsets;

    void token(uint32_t value) {
        auto bytes = bigEndianBytes(value);
        structure.insert(structure.end(), bytes.begin(), bytes.end());
    }
    void pad() {
        while (structure.size() % 4) structure.push_back(0);
    }
    uint32_t stringOffset(const std::string& name) {
        auto found = offsets.find(name);
        if (found != offsets.end()) return found->second;
        uint32_t offset = fit(strings.size());
        strings.insert(strings.end(), name.begin(), name.end());
        strings.push_back(0);
        offsets.emplace(name, offset);
        return offset;
    }
    void node(const DeviceTree::Node& node) {
        token(1);
        structure.insert(structure.end(), node.name.begin(), node.name.end());
        structure.push_back(0);
        pad();
        for (const auto& property : node.properties) {
            token(3);
            token(fit(property.value.size()));
            token(stringOffset(property.name));
            structure.insert(structure.end(), property.value.begin(), property.value.end());
            pad();
        }
        for (const auto& child : node.children) this->node(*child);
        token(2);
    }
};

}  // namespace

std::vector<uint8_t> DeviceTree::blob() const {
    Writer writer;
    writer.node(root);
    writer.token(9);
    uint64_t structureSize = writer.structure.size(), stringsSize = writer.strings.size();
    uint32_t total = fit(56 + structureSize + stringsSize);
    std::vector<uint8_t> out;
    out.reserve(total);
    for (uint32_t field : {0xD00DFEEDu, total, 56u, fit(56 + structureSize), 40u, 17u, 16u, 0u, fit(stringsSize),
                           fit(structureSize)}) {
        auto bytes = bigEndianBytes(field);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.resize(56, 0);  // the reservation block holds only its terminating entry
    out.insert(out.end(), writer.structure.begin(), writer.structure.end());
    out.insert(out.end(), writer.strings.begin(), writer.strings.end());
    return out;
}

}  // namespace korvane
