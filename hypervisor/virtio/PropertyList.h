#pragma once
// A small tree of property-list values and its binary encoding, for the devices' saved states.
// Decoding checks types explicitly: a wrong type or a missing key fails the record.
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

class PropertyListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PropertyList {
    using Data = std::vector<uint8_t>;
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;
    std::variant<bool, uint64_t, std::string, Data, Array, Dictionary> value;

    PropertyList() : value(Dictionary{}) {}
    PropertyList(bool v) : value(v) {}
    PropertyList(uint64_t v) : value(v) {}
    PropertyList(std::string v) : value(std::move(v)) {}
    PropertyList(Data v) : value(std::move(v)) {}
    PropertyList(Array v) : value(std::move(v)) {}
    PropertyList(Dictionary v) : value(std::move(v)) {}

    // Typed access; each throws PropertyListError naming what was expected.
    bool boolean() const;
    uint64_t integer() const;
    // An integer that must fit max (the record's field width).
    uint64_t integer(uint64_t max) const;
    const std::string& string() const;
    const Data& data() const;
    const Array& array() const;
    const Dictionary& dictionary() const;
    Dictionary& dictionary();
    // The value under key of a dictionary: required or optional.
    const PropertyList& at(const std::string& key) const;
    const PropertyList* find(const std::string& key) const;
};

// Binary property-list coding. decode throws PropertyListError on malformed data.
std::vector<uint8_t> propertyListEncode(const PropertyList& list);
PropertyList propertyListDecode(std::span<const uint8_t> data);

}  // namespace korvane
