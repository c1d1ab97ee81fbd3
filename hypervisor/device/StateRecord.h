#pragma once
// A device's saved-state record: a dictionary with fixed keys, encoded as a binary property list
// by the foundation's PropertyList. Decoding checks every key's presence, type and range and fails
// with a clear EngineError.
//
// Devices describe their saved fields once, in a state type with a code member that names each key
// and the value it travels in:
//
//     struct Saved {
//         uint32_t control = 0;
//         std::vector<uint8_t> input;
//         template <class Coder> void code(Coder& c) { c.field("control", control); c.field("input", input); }
//     };
//
// saveRecord(state) writes the keys; restoreRecord<Saved>(bytes, "UART") reads all of them into a
// new value and throws before the device has changed anything. Unsigned fields travel as the 64-bit
// integers of the format (the bit pattern of 64-bit fields kept); narrower fields are range-checked.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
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

    bool has(const std::string& key) const;

    void setUnsigned(const std::string& key, uint64_t value);
    void setSigned(const std::string& key, int64_t value);
    void setBool(const std::string& key, bool value);
    void setString(const std::string& key, const std::string& value);
    void setData(const std::string& key, std::span<const uint8_t> value);
    // A list of integers written as an array (a byte list too, where the record always had one).
    void setByteArray(const std::string& key, std::span<const uint8_t> value);
    void setUnsignedArray(const std::string& key, std::span<const uint64_t> value);
    void setSignedArray(const std::string& key, std::span<const int64_t> value);
    void setRealArray(const std::string& key, std::span<const double> value);
    // A list of lists of integers, such as one tuple of numbers per display.
    void setSignedArrays(const std::string& key, const std::vector<std::vector<int64_t>>& value);
    void setStringArray(const std::string& key, const std::vector<std::string>& value);
    void setDataArray(const std::string& key, const std::vector<std::vector<uint8_t>>& value);
    void setRecord(const std::string& key, StateRecord value);
    void setRecordArray(const std::string& key, std::vector<StateRecord> value);

    uint64_t getUnsigned(const std::string& key) const;  // any 64-bit pattern
    uint64_t getUnsigned(const std::string& key, uint64_t maximum) const;
    uint32_t getUInt32(const std::string& key) const;  // must fit 32 bits
    int64_t getSigned(const std::string& key) const;
    bool getBool(const std::string& key) const;
    std::string getString(const std::string& key) const;
    std::vector<uint8_t> getData(const std::string& key) const;
    std::vector<uint8_t> getByteArray(const std::string& key) const;
    std::vector<uint64_t> getUnsignedArray(const std::string& key, uint64_t maximum) const;
    std::vector<int64_t> getSignedArray(const std::string& key) const;
    // Reals and integers both read as numbers; a number that isn't finite fails.
    std::vector<double> getRealArray(const std::string& key) const;
    std::vector<std::vector<int64_t>> getSignedArrays(const std::string& key) const;
    std::vector<std::string> getStringArray(const std::string& key) const;
    std::vector<std::vector<uint8_t>> getDataArray(const std::string& key) const;
    StateRecord getRecord(const std::string& key) const;
    std::vector<StateRecord> getRecordArray(const std::string& key) const;
    // The record's keys, in order.
    std::vector<std::string> keys() const;

    // Fails the record with the message "The saved state of the <what> <problem> "<key>"."
    [[noreturn]] void fail(const std::string& key, const char* problem) const;

private:
    const brisel::PropertyList& required(const std::string& key, int kind) const;  // present, of that kind
    StateRecord nested(const brisel::PropertyList& value, const std::string& key) const;
    std::unique_ptr<brisel::PropertyList> m_dictionary;
    std::string m_what;
};

// How a saved field travels, besides its C++ type: a byte list as data (the default) or as an
// array of integers, as each device's saved files always had it.
struct AsByteArray {
    std::vector<uint8_t>& bytes;
};

class StateWriter;

template <class T>
concept SavedState = requires(T& state, StateWriter& writer) { state.code(writer); };

// Writes each field the state's code names into a record.
class StateWriter {
public:
    explicit StateWriter(StateRecord& record) : m_record(record) {}

    template <class T>
    void field(const std::string& key, const T& value, uint64_t = 0) {
        if constexpr (std::is_same_v<T, bool>) {
            m_record.setBool(key, value);
        } else if constexpr (std::is_enum_v<T>) {
            field(key, std::underlying_type_t<T>(value));
        } else if constexpr (std::unsigned_integral<T>) {
            m_record.setUnsigned(key, value);
        } else if constexpr (std::signed_integral<T>) {
            m_record.setSigned(key, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            m_record.setString(key, value);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            m_record.setData(key, value);
        } else if constexpr (requires { typename T::value_type; } && !SavedState<T>) {
            listField(key, value);
        } else {
            m_record.setRecord(key, record(value));
        }
    }
    void field(const std::string& key, const AsByteArray& value) { m_record.setByteArray(key, value.bytes); }
    // A field that older records may lack; the writer always writes it.
    template <class T>
    void fieldOr(const std::string& key, const T& value) {
        field(key, value);
    }
    // A field only some records hold.
    template <class T>
    void optionalField(const std::string& key, const std::optional<T>& value) {
        if (value) field(key, *value);
    }

    template <SavedState State>
    static StateRecord record(const State& state) {
        StateRecord nested;
        StateWriter writer(nested);
        const_cast<State&>(state).code(writer);  // writers only read
        return nested;
    }

private:
    template <class List>
    void listField(const std::string& key, const List& list) {
        using Item = typename List::value_type;
        if constexpr (requires { typename Item::first_type; }) {
            // A map by number or name: a dictionary with a field for each entry.
            StateRecord entries;
            StateWriter writer(entries);
            for (const auto& [name, value] : list) writer.field(nameOf(name), value);
            m_record.setRecord(key, std::move(entries));
        } else if constexpr (std::unsigned_integral<Item>) {
            std::vector<uint64_t> values(list.begin(), list.end());
            m_record.setUnsignedArray(key, values);
        } else if constexpr (std::signed_integral<Item>) {
            std::vector<int64_t> values(list.begin(), list.end());
            m_record.setSignedArray(key, values);
        } else if constexpr (std::is_same_v<Item, double>) {
            m_record.setRealArray(key, std::vector<double>(list.begin(), list.end()));
        } else if constexpr (std::is_same_v<Item, std::vector<int64_t>>) {
            m_record.setSignedArrays(key, std::vector<std::vector<int64_t>>(list.begin(), list.end()));
        } else if constexpr (std::is_same_v<Item, std::string>) {
            m_record.setStringArray(key, std::vector<std::string>(list.begin(), list.end()));
        } else if constexpr (std::is_same_v<Item, std::vector<uint8_t>>) {
            m_record.setDataArray(key, std::vector<std::vector<uint8_t>>(list.begin(), list.end()));
        } else {
            std::vector<StateRecord> records;
            for (const Item& item : list) records.push_back(record(item));
            m_record.setRecordArray(key, std::move(records));
        }
    }
    template <class Name>
    static std::string nameOf(const Name& name) {
        if constexpr (std::is_same_v<Name, std::string>) return name;
        else return std::to_string(name);
    }
    StateRecord& m_record;
};

// Reads each field the state's code names from a record, checking presence, type and range.
class StateReader {
public:
    explicit StateReader(const StateRecord& record) : m_record(record) {}

    // maximum narrows an unsigned field's range below its type's.
    template <class T>
    void field(const std::string& key, T& value, uint64_t maximum = 0) {
        if constexpr (std::is_same_v<T, bool>) {
            value = m_record.getBool(key);
        } else if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> raw{};
            field(key, raw, maximum);
            value = T(raw);
        } else if constexpr (std::unsigned_integral<T>) {
            uint64_t limit = std::numeric_limits<T>::max();
            value = T(m_record.getUnsigned(key, maximum ? std::min<uint64_t>(maximum, limit) : limit));
        } else if constexpr (std::signed_integral<T>) {
            int64_t read = m_record.getSigned(key);
            if (read < std::numeric_limits<T>::min() || read > std::numeric_limits<T>::max())
                m_record.fail(key, "has a value out of range for");
            value = T(read);
        } else if constexpr (std::is_same_v<T, std::string>) {
            value = m_record.getString(key);
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            value = m_record.getData(key);
        } else if constexpr (requires { typename T::value_type; } && !SavedState<T>) {
            listField(key, value, maximum);
        } else {
            value = state<T>(m_record.getRecord(key));
        }
    }
    void field(const std::string& key, const AsByteArray& value) { value.bytes = m_record.getByteArray(key); }
    // A field that older records may lack: then the value stays as it was (its default).
    template <class T>
    void fieldOr(const std::string& key, T& value) {
        if (m_record.has(key)) field(key, value);
    }
    template <class T>
    void optionalField(const std::string& key, std::optional<T>& value) {
        value.reset();
        if (!m_record.has(key)) return;
        T read{};
        field(key, read);
        value = std::move(read);
    }

    template <SavedState State>
    static State state(const StateRecord& record) {
        State state{};
        StateReader reader(record);
        state.code(reader);
        return state;
    }

private:
    template <class List>
    void listField(const std::string& key, List& list, uint64_t maximum) {
        using Item = typename List::value_type;
        list.clear();
        if constexpr (requires { typename Item::first_type; }) {
            using Name = std::remove_const_t<typename Item::first_type>;
            StateRecord entries = m_record.getRecord(key);
            StateReader reader(entries);
            for (const std::string& name : entries.keys()) {
                typename Item::second_type value{};
                reader.field(name, value, maximum);
                list.emplace(nameFrom<Name>(name, key), std::move(value));
            }
        } else if constexpr (std::unsigned_integral<Item>) {
            uint64_t limit = std::numeric_limits<Item>::max();
            for (uint64_t v : m_record.getUnsignedArray(key, maximum ? std::min<uint64_t>(maximum, limit) : limit))
                list.insert(list.end(), Item(v));
        } else if constexpr (std::signed_integral<Item>) {
            for (int64_t v : m_record.getSignedArray(key)) {
                if (v < std::numeric_limits<Item>::min() || v > std::numeric_limits<Item>::max())
                    m_record.fail(key, "has a value out of range in");
                list.insert(list.end(), Item(v));
            }
        } else if constexpr (std::is_same_v<Item, double>) {
            for (double v : m_record.getRealArray(key)) list.insert(list.end(), v);
        } else if constexpr (std::is_same_v<Item, std::vector<int64_t>>) {
            for (auto& item : m_record.getSignedArrays(key)) list.insert(list.end(), std::move(item));
        } else if constexpr (std::is_same_v<Item, std::string>) {
            for (std::string& item : m_record.getStringArray(key)) list.insert(list.end(), std::move(item));
        } else if constexpr (std::is_same_v<Item, std::vector<uint8_t>>) {
            for (auto& item : m_record.getDataArray(key)) list.insert(list.end(), std::move(item));
        } else {
            for (const StateRecord& record : m_record.getRecordArray(key)) list.insert(list.end(), state<Item>(record));
        }
    }
    // A name of a dictionary of records: itself, or a number of the map's key type in decimal.
    template <class Name>
    Name nameFrom(const std::string& name, const std::string& key) const {
        if constexpr (std::is_same_v<Name, std::string>) {
            return name;
        } else {
            uint64_t number = 0;
            if (name.empty() || name.size() > 19) m_record.fail(key, "has a name that is not a number in");
            for (char c : name) {
                if (c < '0' || c > '9') m_record.fail(key, "has a name that is not a number in");
                number = number * 10 + uint64_t(c - '0');
            }
            if (number > std::numeric_limits<Name>::max()) m_record.fail(key, "has a number out of range in");
            return Name(number);
        }
    }
    const StateRecord& m_record;
};

// The record of a state, encoded.
template <SavedState State>
std::vector<uint8_t> saveRecord(const State& state) {
    return StateWriter::record(state).encode();
}

// A state read whole from an encoded record of the device named `what`; throws EngineError.
template <SavedState State>
State restoreRecord(std::span<const uint8_t> data, const std::string& what) {
    return StateReader::state<State>(StateRecord::decode(data, what));
}

}  // namespace korvane
