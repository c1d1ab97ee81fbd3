#include "hypervisor/platform/StateRecord.h"

#include "hypervisor/engine/EngineError.h"

#include <limits>
#include <plist/plist.h>

namespace korvane {

namespace {
plist_t node(const void* handle) { return const_cast<plist_t>(handle); }
}  // namespace

StateRecord::StateRecord() : m_dictionary(plist_new_dict()) {}
StateRecord::~StateRecord() {
    if (m_dictionary) plist_free(node(m_dictionary));
}
StateRecord::StateRecord(StateRecord&& other) noexcept
    : m_dictionary(other.m_dictionary), m_what(std::move(other.m_what)) {
    other.m_dictionary = nullptr;
}
StateRecord& StateRecord::operator=(StateRecord&& other) noexcept {
    if (this != &other) {
        if (m_dictionary) plist_free(node(m_dictionary));
        m_dictionary = other.m_dictionary;
        m_what = std::move(other.m_what);
        other.m_dictionary = nullptr;
    }
    return *this;
}

StateRecord StateRecord::decode(std::span<const uint8_t> data, const std::string& what) {
    plist_t parsed = nullptr;
    if (data.size() < std::numeric_limits<uint32_t>::max())
        plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &parsed);
    if (!parsed) throw EngineError::guest("The saved state of the " + what + " isn't a property list.");
    if (plist_get_node_type(parsed) != PLIST_DICT) {
        plist_free(parsed);
        throw EngineError::guest("The saved state of the " + what + " isn't a dictionary.");
    }
    StateRecord record;
    plist_free(node(record.m_dictionary));
    record.m_dictionary = parsed;
    record.m_what = what;
    return record;
}

std::vector<uint8_t> StateRecord::encode() const {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node(m_dictionary), &bytes, &length);
    if (!bytes) throw EngineError::guest("The device state couldn't be encoded.");
    std::vector<uint8_t> result(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return result;
}

void StateRecord::setUnsigned(const std::string& key, uint64_t value) {
    plist_dict_set_item(node(m_dictionary), key.c_str(), plist_new_uint(value));
}
void StateRecord::setSigned(const std::string& key, int64_t value) {
    // The property list stores integers as 64-bit patterns; the reader turns the pattern back.
    plist_dict_set_item(node(m_dictionary), key.c_str(), plist_new_uint(uint64_t(value)));
}
void StateRecord::setBool(const std::string& key, bool value) {
    plist_dict_set_item(node(m_dictionary), key.c_str(), plist_new_bool(value));
}
void StateRecord::setData(const std::string& key, std::span<const uint8_t> value) {
    plist_dict_set_item(node(m_dictionary), key.c_str(),
                        plist_new_data(reinterpret_cast<const char*>(value.data()), value.size()));
}
void StateRecord::setByteArray(const std::string& key, std::span<const uint8_t> value) {
    plist_t array = plist_new_array();
    for (uint8_t byte : value) plist_array_append_item(array, plist_new_uint(byte));
    plist_dict_set_item(node(m_dictionary), key.c_str(), array);
}

void StateRecord::fail(const std::string& key, const char* problem) const {
    throw EngineError::guest("The saved state of the " + m_what + " " + problem + " \"" + key + "\".");
}

void* StateRecord::required(const std::string& key, int type) const {
    plist_t item = plist_dict_get_item(node(m_dictionary), key.c_str());
    if (!item) fail(key, "lacks");
    if (plist_get_node_type(item) != plist_type(type)) fail(key, "has the wrong type for");
    return item;
}

uint64_t StateRecord::getUnsigned(const std::string& key) const {
    uint64_t value = 0;
    plist_get_uint_val(node(required(key, PLIST_UINT)), &value);
    return value;
}
uint32_t StateRecord::getUInt32(const std::string& key) const {
    uint64_t value = getUnsigned(key);
    if (value > std::numeric_limits<uint32_t>::max()) fail(key, "has a value too large for");
    return uint32_t(value);
}
int64_t StateRecord::getSigned(const std::string& key) const { return int64_t(getUnsigned(key)); }
bool StateRecord::getBool(const std::string& key) const {
    uint8_t value = 0;
    plist_get_bool_val(node(required(key, PLIST_BOOLEAN)), &value);
    return value != 0;
}
std::vector<uint8_t> StateRecord::getData(const std::string& key) const {
    char* bytes = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node(required(key, PLIST_DATA)), &bytes, &length);
    std::vector<uint8_t> result(bytes, bytes + length);
    free(bytes);
    return result;
}
std::vector<uint8_t> StateRecord::getByteArray(const std::string& key) const {
    plist_t array = node(required(key, PLIST_ARRAY));
    uint32_t count = plist_array_get_size(array);
    std::vector<uint8_t> result;
    result.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(array, i);
        uint64_t value = 0;
        if (plist_get_node_type(item) != PLIST_UINT) fail(key, "has a non-integer in");
        plist_get_uint_val(item, &value);
        if (value > 0xFF) fail(key, "has a value too large for a byte in");
        result.push_back(uint8_t(value));
    }
    return result;
}

}  // namespace korvane
