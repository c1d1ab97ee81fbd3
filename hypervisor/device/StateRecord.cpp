#include "hypervisor/device/StateRecord.h"

#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"

#include <cmath>
#include <limits>
#include <optional>

namespace korvane {

using brisel::PropertyList;

StateRecord::StateRecord() : m_dictionary(std::make_unique<PropertyList>()) {}
StateRecord::~StateRecord() = default;
StateRecord::StateRecord(StateRecord&&) noexcept = default;
StateRecord& StateRecord::operator=(StateRecord&&) noexcept = default;

StateRecord StateRecord::decode(std::span<const uint8_t> data, const std::string& what) {
    std::optional<PropertyList> parsed;
    try {
        parsed = PropertyList::decode(data, std::numeric_limits<uint32_t>::max() - 1);
    } catch (const PropertyList::Failure&) {
        throw EngineError::guest("The saved state of the " + what + " isn't a property list.");
    }
    if (!parsed->is(PropertyList::Kind::dictionary))
        throw EngineError::guest("The saved state of the " + what + " isn't a dictionary.");
    StateRecord record;
    *record.m_dictionary = std::move(*parsed);
    record.m_what = what;
    return record;
}

std::vector<uint8_t> StateRecord::encode() const {
    try {
        return m_dictionary->encode(PropertyList::Format::binary);
    } catch (const PropertyList::Failure&) {
        throw EngineError::guest("The device state couldn't be encoded.");
    }
}

// Integers are stored as their 64-bit patterns; the readers turn the pattern back.
bool StateRecord::has(const std::string& key) const { return m_dictionary->find(key) != nullptr; }

void StateRecord::setUnsigned(const std::string& key, uint64_t value) { (*m_dictionary)[key] = int64_t(value); }
void StateRecord::setSigned(const std::string& key, int64_t value) { (*m_dictionary)[key] = value; }
void StateRecord::setBool(const std::string& key, bool value) { (*m_dictionary)[key] = value; }
void StateRecord::setData(const std::string& key, std::span<const uint8_t> value) {
    (*m_dictionary)[key] = PropertyList::Data{std::vector<uint8_t>(value.begin(), value.end())};
}
void StateRecord::setString(const std::string& key, const std::string& value) { (*m_dictionary)[key] = value; }
void StateRecord::setUnsignedArray(const std::string& key, std::span<const uint64_t> value) {
    PropertyList::Array array;
    array.reserve(value.size());
    for (uint64_t item : value) array.emplace_back(int64_t(item));
    (*m_dictionary)[key] = std::move(array);
}
void StateRecord::setSignedArray(const std::string& key, std::span<const int64_t> value) {
    (*m_dictionary)[key] = PropertyList::Array(value.begin(), value.end());
}
void StateRecord::setRealArray(const std::string& key, std::span<const double> value) {
    (*m_dictionary)[key] = PropertyList::Array(value.begin(), value.end());
}
void StateRecord::setSignedArrays(const std::string& key, const std::vector<std::vector<int64_t>>& value) {
    PropertyList::Array array;
    array.reserve(value.size());
    for (const auto& item : value) array.emplace_back(PropertyList::Array(item.begin(), item.end()));
    (*m_dictionary)[key] = std::move(array);
}
void StateRecord::setStringArray(const std::string& key, const std::vector<std::string>& value) {
    PropertyList::Array array;
    for (const std::string& item : value) array.emplace_back(item);
    (*m_dictionary)[key] = std::move(array);
}
void StateRecord::setDataArray(const std::string& key, const std::vector<std::vector<uint8_t>>& value) {
    PropertyList::Array array;
    for (const auto& item : value) array.emplace_back(PropertyList::Data{item});
    (*m_dictionary)[key] = std::move(array);
}
void StateRecord::setRecord(const std::string& key, StateRecord value) { (*m_dictionary)[key] = std::move(*value.m_dictionary); }
void StateRecord::setRecordArray(const std::string& key, std::vector<StateRecord> value) {
    PropertyList::Array array;
    array.reserve(value.size());
    for (StateRecord& item : value) array.push_back(std::move(*item.m_dictionary));
    (*m_dictionary)[key] = std::move(array);
}
void StateRecord::setByteArray(const std::string& key, std::span<const uint8_t> value) {
    PropertyList::Array array;
    array.reserve(value.size());
    for (uint8_t byte : value) array.emplace_back(byte);
    (*m_dictionary)[key] = std::move(array);
}

void StateRecord::fail(const std::string& key, const char* problem) const {
    throw EngineError::guest("The saved state of the " + m_what + " " + problem + " \"" + key + "\".");
}

const PropertyList& StateRecord::required(const std::string& key, int kind) const {
    const PropertyList* item = m_dictionary->find(key);
    if (!item) fail(key, "lacks");
    if (!item->is(PropertyList::Kind(kind))) fail(key, "has the wrong type for");
    return *item;
}

uint64_t StateRecord::getUnsigned(const std::string& key) const {
    return uint64_t(required(key, int(PropertyList::Kind::integer)).integer());
}
uint64_t StateRecord::getUnsigned(const std::string& key, uint64_t maximum) const {
    uint64_t value = getUnsigned(key);
    if (value > maximum) fail(key, "has a value too large for");
    return value;
}
uint32_t StateRecord::getUInt32(const std::string& key) const {
    uint64_t value = getUnsigned(key);
    if (value > std::numeric_limits<uint32_t>::max()) fail(key, "has a value too large for");
    return uint32_t(value);
}
int64_t StateRecord::getSigned(const std::string& key) const { return int64_t(getUnsigned(key)); }
bool StateRecord::getBool(const std::string& key) const {
    return required(key, int(PropertyList::Kind::boolean)).boolean();
}
std::string StateRecord::getString(const std::string& key) const {
    return required(key, int(PropertyList::Kind::string)).string();
}
std::vector<uint64_t> StateRecord::getUnsignedArray(const std::string& key, uint64_t maximum) const {
    const auto& array = required(key, int(PropertyList::Kind::array)).array();
    std::vector<uint64_t> result;
    result.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is(PropertyList::Kind::integer)) fail(key, "has a non-integer in");
        uint64_t value = uint64_t(item.integer());
        if (value > maximum) fail(key, "has a value out of range in");
        result.push_back(value);
    }
    return result;
}
std::vector<int64_t> StateRecord::getSignedArray(const std::string& key) const {
    const auto& array = required(key, int(PropertyList::Kind::array)).array();
    std::vector<int64_t> result;
    result.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is(PropertyList::Kind::integer)) fail(key, "has a non-integer in");
        result.push_back(item.integer());
    }
    return result;
}
std::vector<double> StateRecord::getRealArray(const std::string& key) const {
    const auto& array = required(key, int(PropertyList::Kind::array)).array();
    std::vector<double> result;
    result.reserve(array.size());
    for (const auto& item : array) {
        if (item.is(PropertyList::Kind::real)) result.push_back(item.real());
        else if (item.is(PropertyList::Kind::integer)) result.push_back(double(item.integer()));
        else fail(key, "has a non-number in");
        if (!std::isfinite(result.back())) fail(key, "has a number that is not finite in");
    }
    return result;
}
std::vector<std::vector<int64_t>> StateRecord::getSignedArrays(const std::string& key) const {
    const auto& array = required(key, int(PropertyList::Kind::array)).array();
    std::vector<std::vector<int64_t>> result;
    result.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is(PropertyList::Kind::array)) fail(key, "has a non-list in");
        std::vector<int64_t>& numbers = result.emplace_back();
        for (const auto& number : item.array()) {
            if (!number.is(PropertyList::Kind::integer)) fail(key, "has a non-integer in");
            numbers.push_back(number.integer());
        }
    }
    return result;
}
std::vector<std::string> StateRecord::getStringArray(const std::string& key) const {
    std::vector<std::string> result;
    for (const auto& item : required(key, int(PropertyList::Kind::array)).array()) {
        if (!item.is(PropertyList::Kind::string)) fail(key, "has a non-string in");
        result.push_back(item.string());
    }
    return result;
}
std::vector<std::vector<uint8_t>> StateRecord::getDataArray(const std::string& key) const {
    std::vector<std::vector<uint8_t>> result;
    for (const auto& item : required(key, int(PropertyList::Kind::array)).array()) {
        if (!item.is(PropertyList::Kind::data)) fail(key, "has something other than bytes in");
        result.push_back(item.data().bytes);
    }
    return result;
}
StateRecord StateRecord::nested(const PropertyList& value, const std::string& key) const {
    if (!value.is(PropertyList::Kind::dictionary)) fail(key, "has a value that isn't a record in");
    StateRecord record;
    *record.m_dictionary = value;
    record.m_what = m_what;
    return record;
}
StateRecord StateRecord::getRecord(const std::string& key) const {
    return nested(required(key, int(PropertyList::Kind::dictionary)), key);
}
std::vector<StateRecord> StateRecord::getRecordArray(const std::string& key) const {
    std::vector<StateRecord> records;
    for (const auto& item : required(key, int(PropertyList::Kind::array)).array()) records.push_back(nested(item, key));
    return records;
}
std::vector<std::string> StateRecord::keys() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : m_dictionary->dictionary()) names.push_back(name);
    return names;
}
std::vector<uint8_t> StateRecord::getData(const std::string& key) const {
    const auto& data = required(key, int(PropertyList::Kind::data)).data();
    return std::vector<uint8_t>(data.bytes.begin(), data.bytes.end());
}
std::vector<uint8_t> StateRecord::getByteArray(const std::string& key) const {
    const auto& array = required(key, int(PropertyList::Kind::array)).array();
    std::vector<uint8_t> result;
    result.reserve(array.size());
    for (const auto& item : array) {
        if (!item.is(PropertyList::Kind::integer)) fail(key, "has a non-integer in");
        uint64_t value = uint64_t(item.integer());
        if (value > 0xFF) fail(key, "has a value too large for a byte in");
        result.push_back(uint8_t(value));
    }
    return result;
}

}  // namespace korvane
