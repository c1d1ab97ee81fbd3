#pragma once
// JSON settings files of other programs, read and written back without losing what we don't read:
// members keep their order, duplicate keys survive, numbers keep their exact text. Strict JSON only,
// so a file we can't read is reported instead of being rewritten wrongly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

class JSONTree {
public:
    struct Member;
    using Object = std::vector<Member>;
    using Array = std::vector<JSONTree>;
    struct Number {
        std::string text;
        bool operator==(const Number&) const = default;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };

    // Defined below, once Member is complete.
    JSONTree();
    JSONTree(Object object);
    JSONTree(Array array);
    JSONTree(std::string text);
    JSONTree(const char* text);
    JSONTree(Number number);
    JSONTree(bool flag);
    JSONTree(Null);
    JSONTree(const JSONTree&);
    JSONTree(JSONTree&&) noexcept;
    JSONTree& operator=(const JSONTree&);
    JSONTree& operator=(JSONTree&&) noexcept;
    ~JSONTree();

    // One complete JSON value (a leading byte-order mark is skipped, white space may surround it);
    // nothing for anything else, including nesting past 256 levels.
    static std::optional<JSONTree> parse(std::span<const uint8_t> bytes);
    static std::optional<JSONTree> parse(std::string_view text) {
        return parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    }

    // Written with `indent` per level from `depth`; no line break after the last character.
    std::string text(std::string_view indent, size_t depth = 0) const;
    static std::string quoted(std::string_view text);
    // The indentation a document uses: the leading run of the first line after the first whose run
    // is followed by a double quote; nothing for a one-line document or text that isn't UTF-8.
    static std::optional<std::string> detectIndent(std::span<const uint8_t> bytes);

    // The last member with the key.
    const JSONTree* member(std::string_view key) const;
    // The last member with the key takes the value in its place and earlier ones go; else appended.
    void setMember(std::string_view key, JSONTree value);
    void removeMember(std::string_view key);
    // The texts of an array of strings only.
    std::optional<std::vector<std::string>> strings() const;

    const Object* object() const { return std::get_if<Object>(&m_value); }
    const Array* array() const { return std::get_if<Array>(&m_value); }
    const std::string* string() const { return std::get_if<std::string>(&m_value); }
    const Number* number() const { return std::get_if<Number>(&m_value); }
    const bool* boolean() const { return std::get_if<bool>(&m_value); }
    bool isNull() const { return std::holds_alternative<Null>(m_value); }

    bool operator==(const JSONTree& other) const;

private:
    std::variant<Object, Array, std::string, Number, bool, Null> m_value;
};

struct JSONTree::Member {
    std::string key;
    JSONTree value;
    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

inline JSONTree::JSONTree() : m_value(Null{}) {}
inline JSONTree::JSONTree(Object object) : m_value(std::move(object)) {}
inline JSONTree::JSONTree(Array array) : m_value(std::move(array)) {}
inline JSONTree::JSONTree(std::string text) : m_value(std::move(text)) {}
inline JSONTree::JSONTree(const char* text) : m_value(std::string(text)) {}
inline JSONTree::JSONTree(Number number) : m_value(std::move(number)) {}
inline JSONTree::JSONTree(bool flag) : m_value(flag) {}
inline JSONTree::JSONTree(Null) : m_value(Null{}) {}
inline JSONTree::JSONTree(const JSONTree&) = default;
inline JSONTree::JSONTree(JSONTree&&) noexcept = default;
inline JSONTree& JSONTree::operator=(const JSONTree&) = default;
inline JSONTree& JSONTree::operator=(JSONTree&&) noexcept = default;
inline JSONTree::~JSONTree() = default;

}  // namespace brisel
