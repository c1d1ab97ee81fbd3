#include "foundation/PropertyList.h"

#include "foundation/AtomicFile.h"
#include "foundation/PropertyListShape.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace brisel {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the format's epoch.
constexpr int64_t appleEpoch = 978307200;

struct NodeDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

[[noreturn]] void failure(const std::string& sentence) {
    throw PropertyList::Failure(sentence);
}

bool isUTF8(std::string_view text) {
    size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        unsigned char lead = bytes[i];
        size_t length;
        uint32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string checkedText(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos)
        failure("A property list " + std::string(what) + " cannot hold a NUL character.");
    if (!isUTF8(text)) failure("A property list " + std::string(what) + " must be UTF-8 text.");
    return std::string(text);
}

plist_t toNode(const PropertyList& value, int depth) {
    if (depth > PropertyList::maximumDepth)
        failure("The property list is nested more deeply than " + std::to_string(PropertyList::maximumDepth) + " levels.");
    switch (value.kind()) {
    case PropertyList::Kind::integer: return plist_new_uint(uint64_t(value.integer()));
    case PropertyList::Kind::real: return plist_new_real(value.real());
    case PropertyList::Kind::boolean: return plist_new_bool(value.boolean() ? 1 : 0);
    case PropertyList::Kind::string: return plist_new_string(checkedText(value.string(), "string").c_str());
    case PropertyList::Kind::data: {
        const auto& bytes = value.data().bytes;
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case PropertyList::Kind::date: {
        const auto micro = std::chrono::floor<std::chrono::microseconds>(value.date()).time_since_epoch().count();
        const int64_t seconds = (micro >= 0 ? micro / 1'000'000 : -((-micro + 999'999) / 1'000'000)) - appleEpoch;
        const int64_t fraction = micro - (seconds + appleEpoch) * 1'000'000;
        if (seconds < INT32_MIN || seconds > INT32_MAX)
            failure("The date " + formatISO8601(value.date()) + " is outside the range a property list can hold.");
        return plist_new_date(int32_t(seconds), int32_t(fraction));
    }
    case PropertyList::Kind::array: {
        Node array(plist_new_array());
        for (const auto& element : value.array()) plist_array_append_item(array.get(), toNode(element, depth + 1));
        return array.release();
    }
    case PropertyList::Kind::dictionary: {
        Node dictionary(plist_new_dict());
        for (const auto& [key, element] : value.dictionary()) {
            std::string checkedKey = checkedText(key, "key");
            plist_dict_set_item(dictionary.get(), checkedKey.c_str(), toNode(element, depth + 1));
        }
        return dictionary.release();
    }
    }
    failure("The property list value is of an unknown kind.");
}

PropertyList fromNode(plist_t node, int depth) {
    if (depth > PropertyList::maximumDepth)
        failure("The property list is nested more deeply than " + std::to_string(PropertyList::maximumDepth) + " levels.");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PropertyList(value != 0);
    }
    case PLIST_UINT: {
        // The format stores signed 64-bit integers; the library hands them out as their bits.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return PropertyList(int64_t(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PropertyList(value);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // Read as strictly as written: text that could not be saved again is a damaged file.
        return PropertyList(checkedText(std::string_view(text ? text : "", text ? length : 0), "string"));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PropertyList::Data data;
        if (bytes) data.bytes.assign(bytes, bytes + length);
        return PropertyList(std::move(data));
    }
    case PLIST_DATE: {
        int32_t seconds = 0, micro = 0;
        plist_get_date_val(node, &seconds, &micro);
        return PropertyList(Date(std::chrono::seconds(int64_t(seconds) + appleEpoch) + std::chrono::microseconds(micro)));
    }
    case PLIST_ARRAY: {
        PropertyList::Array array;
        uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i) array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
        return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary dictionary;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownIterator(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            std::unique_ptr<char, decltype(&std::free)> ownKey(key, &std::free);
            if (!item) break;
            dictionary.insert_or_assign(checkedText(key ? key : "", "key"), fromNode(item, depth + 1));
        }
        return PropertyList(std::move(dictionary));
    }
    case PLIST_UID: failure("The property list holds a UID value, which is not supported.");
    default: failure("The property list holds a value of an unknown kind.");
    }
}

}

PropertyList::Failure::~Failure() = default;

PropertyList::PropertyList() : m_value(std::in_place_type<Dictionary>) {}
PropertyList::PropertyList(bool value) : m_value(std::in_place_type<bool>, value) {}
PropertyList::PropertyList(double value) : m_value(std::in_place_type<double>, value) {}
PropertyList::PropertyList(std::string value) : m_value(std::in_place_type<std::string>, std::move(value)) {}
PropertyList::PropertyList(std::string_view value) : m_value(std::in_place_type<std::string>, value) {}
PropertyList::PropertyList(const char* value) : m_value(std::in_place_type<std::string>, value) {}
PropertyList::PropertyList(Data value) : m_value(std::in_place_type<Data>, std::move(value)) {}
PropertyList::PropertyList(Date value) : m_value(std::in_place_type<Date>, value) {}
PropertyList::PropertyList(Array value) : m_value(std::in_place_type<Array>, std::move(value)) {}
PropertyList::PropertyList(Dictionary value) : m_value(std::in_place_type<Dictionary>, std::move(value)) {}

PropertyList::Kind PropertyList::kind() const {
    return Kind(m_value.index());
}

std::string_view kindName(PropertyList::Kind kind) {
    switch (kind) {
    case PropertyList::Kind::integer: return "an integer";
    case PropertyList::Kind::real: return "a real number";
    case PropertyList::Kind::boolean: return "a boolean";
    case PropertyList::Kind::string: return "a string";
    case PropertyList::Kind::data: return "data";
    case PropertyList::Kind::date: return "a date";
    case PropertyList::Kind::array: return "an array";
    case PropertyList::Kind::dictionary: return "a dictionary";
    }
    return "a value of an unknown kind";
}

namespace {

template <class T, class Variant>
auto& access(Variant& value, PropertyList::Kind wanted) {
    auto* found = std::get_if<T>(&value);
    if (!found)
        failure("The property list value is " + std::string(kindName(PropertyList::Kind(value.index()))) + ", not "
                + std::string(kindName(wanted)) + ".");
    return *found;
}

}

int64_t PropertyList::integer() const { return access<int64_t>(m_value, Kind::integer); }
double PropertyList::real() const { return access<double>(m_value, Kind::real); }
bool PropertyList::boolean() const { return access<bool>(m_value, Kind::boolean); }
const std::string& PropertyList::string() const { return access<std::string>(m_value, Kind::string); }
const PropertyList::Data& PropertyList::data() const { return access<Data>(m_value, Kind::data); }
Date PropertyList::date() const { return access<Date>(m_value, Kind::date); }
const PropertyList::Array& PropertyList::array() const { return access<Array>(m_value, Kind::array); }
PropertyList::Array& PropertyList::array() { return access<Array>(m_value, Kind::array); }
const PropertyList::Dictionary& PropertyList::dictionary() const { return access<Dictionary>(m_value, Kind::dictionary); }
PropertyList::Dictionary& PropertyList::dictionary() { return access<Dictionary>(m_value, Kind::dictionary); }

const PropertyList* PropertyList::find(std::string_view key) const {
    const Dictionary& entries = dictionary();
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

PropertyList& PropertyList::operator[](std::string_view key) {
    Dictionary& entries = dictionary();
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(std::string(key), PropertyList()).first;
    return it->second;
}

bool PropertyList::operator==(const PropertyList& other) const {
    return m_value == other.m_value;
}

std::vector<uint8_t> PropertyList::encode(Format format) const {
    Node root(toNode(*this, 0));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == Format::binary) {
        plist_to_bin(root.get(), &bytes, &length);
    } else {
        plist_to_xml(root.get(), &bytes, &length);
    }
    if (!bytes) failure("The property list could not be encoded.");
    std::vector<uint8_t> result(bytes, bytes + length);
    if (format == Format::binary) {
        plist_to_bin_free(bytes);
    } else {
        plist_to_xml_free(bytes);
    }
    return result;
}

void PropertyList::writeFile(const std::filesystem::path& path, Format format, mode_t mode) const {
    std::vector<uint8_t> bytes = encode(format);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

PropertyList PropertyList::decode(std::span<const uint8_t> bytes, size_t limit) {
    if (bytes.size() > limit || bytes.size() > UINT32_MAX)
        failure("The property list is larger than the " + std::to_string(limit) + " bytes allowed.");
    if (bytes.empty()) failure("The property list is empty.");
    // Every value of a well-formed list takes at least a byte, unless a binary list shares it; allow
    // sharing, but not the explosive kind.
    if (auto problem = checkPropertyListShape(bytes, {maximumDepth, bytes.size() + 65536})) failure(*problem);
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()), &root);
    if (!root) failure("The data is not a property list in a known format, or it is damaged.");
    Node owner(root);
    return fromNode(root, 0);
}

PropertyList PropertyList::decode(std::string_view bytes, size_t limit) {
    return decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), limit);
}

PropertyList PropertyList::readFile(const std::filesystem::path& path, size_t limit) {
    std::string bytes = readFileContents(path, limit);
    try {
        return decode(bytes, limit);
    } catch (const Failure& error) {
        throw Failure(curlyQuoted(path.string()) + ": " + error.what());
    }
}

}
