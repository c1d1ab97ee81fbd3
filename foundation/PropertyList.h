#pragma once
// Property lists as plain C++ values: read from any format the library understands (binary, XML),
// written as binary or XML. libplist stays inside PropertyList.cpp.
#include "foundation/FoundationError.h"
#include "foundation/ISO8601.h"

#include <sys/types.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;
    // Bytes of a data value, as distinct from a string.
    struct Data {
        std::vector<uint8_t> bytes;
        bool operator==(const Data&) const = default;
    };
    enum class Kind { integer, real, boolean, string, data, date, array, dictionary };
    enum class Format { binary, xml };

    // Bad input, a value of another kind than asked for, or a value that cannot be written.
    class Failure : public FoundationError {
    public:
        using FoundationError::FoundationError;
        ~Failure() override;
    };

    // The largest document decode() accepts by default, and how deeply containers may nest.
    static constexpr size_t defaultSizeLimit = 16u << 20;
    static constexpr int maximumDepth = 512;

    // An empty dictionary.
    PropertyList();
    PropertyList(bool value);
    // Integers are 64-bit signed, as in the binary format; unsigned 64-bit values would not round-trip.
    // The library does not tell a stored 2^64-1 from -1, so values above 2^63-1 read as negative.
    template <std::integral T>
        requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8))
    PropertyList(T value) : m_value(int64_t(value)) {}
    PropertyList(double value);
    PropertyList(std::string value);
    PropertyList(std::string_view value);
    PropertyList(const char* value);
    PropertyList(Data value);
    PropertyList(Date value);
    PropertyList(Array value);
    PropertyList(Dictionary value);

    Kind kind() const;
    bool is(Kind kind) const { return this->kind() == kind; }

    // Each throws Failure when the value is of another kind.
    int64_t integer() const;
    double real() const;
    bool boolean() const;
    const std::string& string() const;
    const Data& data() const;
    Date date() const;
    const Array& array() const;
    Array& array();
    const Dictionary& dictionary() const;
    Dictionary& dictionary();

    // The entry for `key` of a dictionary, or nullptr when it has none (Failure when not a dictionary).
    const PropertyList* find(std::string_view key) const;
    // The entry for `key`, added as an empty dictionary when missing (Failure when not a dictionary).
    PropertyList& operator[](std::string_view key);

    bool operator==(const PropertyList& other) const;

    // Strings and keys must be UTF-8 without NUL bytes; dates must lie between 1933 and 2069 (the
    // library keeps seconds since 2001 in 32 bits). Failure otherwise.
    std::vector<uint8_t> encode(Format format = Format::binary) const;
    void writeFile(const std::filesystem::path& path, Format format = Format::binary, mode_t mode = 0644) const;

    // Any format; input larger than `limit`, malformed, nested deeper than maximumDepth or holding
    // kinds this model lacks (UIDs) fails with a sentence.
    static PropertyList decode(std::span<const uint8_t> bytes, size_t limit = defaultSizeLimit);
    static PropertyList decode(std::string_view bytes, size_t limit = defaultSizeLimit);
    static PropertyList readFile(const std::filesystem::path& path, size_t limit = defaultSizeLimit);

private:
    std::variant<int64_t, double, bool, std::string, Data, Date, Array, Dictionary> m_value;
};

std::string_view kindName(PropertyList::Kind kind);

}
