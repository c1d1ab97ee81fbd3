#pragma once
// A device's saved-state record: a dictionary with fixed keys, encoded as a binary property list
// by the foundation's PropertyList. Decoding checks every key's presence and type and fails with a
// clear EngineError.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brisel {
class PropertyList;
}

namespace korvane {

class StateRecord {
public:
    StateRecord();
    ~StateRecord();
    StateRecord(StateRecord&&) noexcept;
    StateRecord& operator=(StateRecord&&) noexcept;

    // Reads a property list of any format; the top level must be a dictionary.
    static StateRecord decode(std::span<const uint8_t> data, const std::string& what);
    std::vector<uint8_t> encode() const;  // binary property list, format 1.0

    void setUnsigned(const std::string& key, uint64_t value);
    void setSigned(const std::string& key, int64_t value);
    void setBool(const std::string& key, bool value);
    void setData(const std::string& key, std::span<const uint8_t> value);
    // A byte list written as an array of integers.
    void setByteArray(const std::string& key, std::span<const uint8_t> value);

    uint64_t getUnsigned(const std::string& key) const;  // must fit 64 bits unsigned
    uint32_t getUInt32(const std::string& key) const;    // must fit 32 bits
    int64_t getSigned(const std::string& key) const;
    bool getBool(const std::string& key) const;
    std::vector<uint8_t> getData(const std::string& key) const;
    std::vector<uint8_t> getByteArray(const std::string& key) const;

private:
    const brisel::PropertyList& required(const std::string& key, int kind) const;  // present, of that kind
    [[noreturn]] void fail(const std::string& key, const char* problem) const;
    std::unique_ptr<brisel::PropertyList> m_dictionary;
    std::string m_what;
};

}  // namespace korvane
