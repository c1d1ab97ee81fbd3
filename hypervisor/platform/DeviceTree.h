#pragma once
// Builds a flattened device tree blob (version 17) from a tree of nodes with ordered properties.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// The four bytes of a 32-bit value, most significant first.
std::array<uint8_t, 4> bigEndianBytes(uint32_t value);

class DeviceTree {
public:
    struct Property {
        std::string name;
        std::vector<uint8_t> value;
    };

    class Node {
    public:
        explicit Node(std::string name) : name(std::move(name)) {}
        void addTexts(const std::string& property, const std::vector<std::string>& texts);
        void addCells(const std::string& property, const std::vector<uint32_t>& cells);
        void add64(const std::string& property, const std::vector<uint64_t>& values);
        void addBytes(const std::string& property, std::vector<uint8_t> bytes = {});
        // Appends a child and returns it for filling.
        Node& addChild(std::string childName);

        std::string name;
        std::vector<Property> properties;
        std::vector<std::unique_ptr<Node>> children;
    };

    Node root{""};

    // The complete blob; throws EngineError when a size or offset would not fit in 32 bits.
    std::vector<uint8_t> blob() const;
};

}  // namespace korvane
