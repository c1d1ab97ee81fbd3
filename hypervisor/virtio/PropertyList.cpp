#include "hypervisor/virtio/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace korvane {

namespace {

[[noreturn]] void wrongType(const char* expected) {
    throw PropertyListError(std::string("the saved state holds a value that is not ") + expected);
}

plist_t toNode(const PropertyList& list) {
    struct Visitor {
        plist_t operator()(bool v) const { return plist_new_bool(v); }
        plist_t operator()(uint64_t v) const { return plist_new_uint(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const PropertyList::Data& v) const {
            return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        }
        plist_t operator()(const PropertyList::Array& v) const {
            plist_t node = plist_new_array();
            for (const auto& item : v) plist_array_append_item(node, toNode(item));
            return node;
        }
        plist_t operator()(const PropertyList::Dictionary& v) const {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : v) plist_dict_set_item(node, key.c_str(), toNode(item));
            return node;
        }
    };
    return std::visit(Visitor{}, list.value);
}

PropertyList fromNode(plist_t node, int depth) {
    if (depth > 64) throw PropertyListError("the saved state is nested too deeply");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return PropertyList(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return PropertyList(v);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string v = s ? s : "";
        std::free(s);
        return PropertyList(std::move(v));
    }
    case PLIST_DATA: {
        char* d = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &d, &length);
        PropertyList::Data v(reinterpret_cast<uint8_t*>(d), reinterpret_cast<uint8_t*>(d) + length);
        std::free(d);
        return PropertyList(std::move(v));
    }
    case PLIST_ARRAY: {
        PropertyList::Array v;
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) v.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
        return PropertyList(std::move(v));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary v;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            std::string k = key ? key : "";
            std::free(key);
            v.emplace(std::move(k), fromNode(item, depth + 1));
        }
        std::free(it);
        return PropertyList(std::move(v));
    }
    default:
        throw PropertyListError("the saved state holds a value of an unsupported type");
    }
}

}  // namespace

bool PropertyList::boolean() const {
    if (auto p = std::get_if<bool>(&value)) return *p;
    wrongType("a Boolean");
}
uint64_t PropertyList::integer() const {
    if (auto p = std::get_if<uint64_t>(&value)) return *p;
    wrongType("an integer");
}
uint64_t PropertyList::integer(uint64_t max) const {
    uint64_t v = integer();
    if (v > max) throw PropertyListError("the saved state holds an integer out of range");
    return v;
}
const std::string& PropertyList::string() const {
    if (auto p = std::get_if<std::string>(&value)) return *p;
    wrongType("a text");
}
const PropertyList::Data& PropertyList::data() const {
    if (auto p = std::get_if<Data>(&value)) return *p;
    wrongType("data");
}
const PropertyList::Array& PropertyList::array() const {
    if (auto p = std::get_if<Array>(&value)) return *p;
    wrongType("a list");
}
const PropertyList::Dictionary& PropertyList::dictionary() const {
    if (auto p = std::get_if<Dictionary>(&value)) return *p;
    wrongType("a dictionary");
}
PropertyList::Dictionary& PropertyList::dictionary() {
    if (auto p = std::get_if<Dictionary>(&value)) return *p;
    wrongType("a dictionary");
}
const PropertyList& PropertyList::at(const std::string& key) const {
    if (const PropertyList* p = find(key)) return *p;
    throw PropertyListError("the saved state lacks \"" + key + "\"");
}
const PropertyList* PropertyList::find(const std::string& key) const {
    const auto& d = dictionary();
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::vector<uint8_t> propertyListEncode(const PropertyList& list) {
    plist_t node = toNode(list);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    plist_free(node);
    if (!bytes) throw PropertyListError("the state could not be encoded as a property list");
    std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
    std::free(bytes);
    return out;
}

PropertyList propertyListDecode(std::span<const uint8_t> data) {
    if (data.size() < 8 || data.size() > UINT32_MAX) throw PropertyListError("the saved state is not a property list");
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &node);
    if (!node) throw PropertyListError("the saved state is not a property list");
    std::unique_ptr<void, void (*)(void*)> guard(node, [](void* n) { plist_free(static_cast<plist_t>(n)); });
    return fromNode(node, 0);
}

}  // namespace korvane
