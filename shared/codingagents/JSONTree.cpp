#include "shared/codingagents/JSONTree.h"

#include "foundation/UTF8.h"

#include <cstdio>

namespace brisel {

namespace {

constexpr size_t depthLimit = 256;

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void appendUTF8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    std::optional<JSONTree> document() {
        if (m_bytes.size() >= 3 && m_bytes[0] == 0xEF && m_bytes[1] == 0xBB && m_bytes[2] == 0xBF) m_at = 3;
        auto root = value(0);
        if (!root) return std::nullopt;
        skipSpace();
        if (m_at != m_bytes.size()) return std::nullopt;
        return root;
    }

private:
    void skipSpace() {
        while (m_at < m_bytes.size() && isSpace(m_bytes[m_at])) ++m_at;
    }
    bool atEnd() const { return m_at >= m_bytes.size(); }
    uint8_t peek() const { return m_bytes[m_at]; }
    bool literal(std::string_view word) {
        if (m_bytes.size() - m_at < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (m_bytes[m_at + i] != uint8_t(word[i])) return false;
        m_at += word.size();
        return true;
    }

    std::optional<JSONTree> value(size_t depth) {
        if (depth >= depthLimit) return std::nullopt;
        skipSpace();
        if (atEnd()) return std::nullopt;
        switch (peek()) {
            case '"': {
                auto text = string();
                if (!text) return std::nullopt;
                return JSONTree(std::move(*text));
            }
            case '[': return array(depth);
            case '{': return object(depth);
            case 't': return literal("true") ? std::optional<JSONTree>(JSONTree(true)) : std::nullopt;
            case 'f': return literal("false") ? std::optional<JSONTree>(JSONTree(false)) : std::nullopt;
            case 'n': return literal("null") ? std::optional<JSONTree>(JSONTree(JSONTree::Null{})) : std::nullopt;
            default: return number();
        }
    }

    std::optional<JSONTree> object(size_t depth) {
        ++m_at;
        JSONTree::Object members;
        skipSpace();
        if (!atEnd() && peek() == '}') {
            ++m_at;
            return JSONTree(std::move(members));
        }
        for (;;) {
            skipSpace();
            if (atEnd() || peek() != '"') return std::nullopt;
            auto key = string();
            if (!key) return std::nullopt;
            skipSpace();
            if (atEnd() || peek() != ':') return std::nullopt;
            ++m_at;
            auto element = value(depth + 1);
            if (!element) return std::nullopt;
            members.push_back({std::move(*key), std::move(*element)});
            skipSpace();
            if (atEnd()) return std::nullopt;
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == '}') {
                ++m_at;
                return JSONTree(std::move(members));
            }
            return std::nullopt;
        }
    }

    std::optional<JSONTree> array(size_t depth) {
        ++m_at;
        JSONTree::Array elements;
        skipSpace();
        if (!atEnd() && peek() == ']') {
            ++m_at;
            return JSONTree(std::move(elements));
        }
        for (;;) {
            auto element = value(depth + 1);
            if (!element) return std::nullopt;
            elements.push_back(std::move(*element));
            skipSpace();
            if (atEnd()) return std::nullopt;
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == ']') {
                ++m_at;
                return JSONTree(std::move(elements));
            }
            return std::nullopt;
        }
    }

    std::optional<uint32_t> hex4() {
        if (m_bytes.size() - m_at < 4) return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t c = m_bytes[m_at++];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + uint32_t(digit);
        }
        return value;
    }

    std::optional<std::string> string() {
        ++m_at;
        std::string out;
        for (;;) {
            if (atEnd()) return std::nullopt;
            uint8_t c = m_bytes[m_at++];
            if (c == '"') break;
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (atEnd()) return std::nullopt;
            uint8_t e = m_bytes[m_at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
                    uint32_t code = *unit;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (m_bytes.size() - m_at < 2 || m_bytes[m_at] != '\\' || m_bytes[m_at + 1] != 'u') return std::nullopt;
                        m_at += 2;
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    appendUTF8(out, code);
                    break;
                }
                default: return std::nullopt;
            }
        }
        if (!isValidUTF8(out)) return std::nullopt;
        return out;
    }

    std::optional<JSONTree> number() {
        const size_t start = m_at;
        auto digit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
        if (!atEnd() && peek() == '-') ++m_at;
        if (!atEnd() && peek() == '0') {
            ++m_at;
        } else if (digit()) {
            while (digit()) ++m_at;
        } else {
            return std::nullopt;
        }
        if (!atEnd() && peek() == '.') {
            ++m_at;
            if (!digit()) return std::nullopt;
            while (digit()) ++m_at;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++m_at;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++m_at;
            if (!digit()) return std::nullopt;
            while (digit()) ++m_at;
        }
        return JSONTree(JSONTree::Number{std::string(reinterpret_cast<const char*>(m_bytes.data()) + start, m_at - start)});
    }

    std::span<const uint8_t> m_bytes;
    size_t m_at = 0;
};

std::string repeated(std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

}  // namespace

std::optional<JSONTree> JSONTree::parse(std::span<const uint8_t> bytes) { return Reader(bytes).document(); }

std::string JSONTree::quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string JSONTree::text(std::string_view indent, size_t depth) const {
    if (const Object* members = object()) {
        if (members->empty()) return "{}";
        std::string out = "{\n";
        for (size_t i = 0; i < members->size(); ++i) {
            if (i) out += ",\n";
            out += repeated(indent, depth + 1) + quoted((*members)[i].key) + ": " + (*members)[i].value.text(indent, depth + 1);
        }
        return out + "\n" + repeated(indent, depth) + "}";
    }
    if (const Array* elements = array()) {
        if (elements->empty()) return "[]";
        std::string out = "[\n";
        for (size_t i = 0; i < elements->size(); ++i) {
            if (i) out += ",\n";
            out += repeated(indent, depth + 1) + (*elements)[i].text(indent, depth + 1);
        }
        return out + "\n" + repeated(indent, depth) + "]";
    }
    if (const std::string* s = string()) return quoted(*s);
    if (const Number* n = number()) return n->text;
    if (const bool* b = boolean()) return *b ? "true" : "false";
    return "null";
}

std::optional<std::string> JSONTree::detectIndent(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUTF8(text)) return std::nullopt;
    std::vector<std::string_view> lines;
    size_t start = 0;
    auto cut = [&](size_t end, size_t breakLength) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + breakLength;
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t breakLength = 0;
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') breakLength = 2;
        else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') breakLength = 1;
        else if (text.compare(i, 2, "\xC2\x85") == 0) breakLength = 2;
        else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) breakLength = 3;
        if (breakLength) {
            cut(i, breakLength);
            i += breakLength;
        } else {
            ++i;
        }
    }
    cut(text.size(), 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t run = lines[i].find_first_not_of(" \t");
        if (run != 0 && run != std::string_view::npos && lines[i][run] == '"') return std::string(lines[i].substr(0, run));
    }
    return std::nullopt;
}

const JSONTree* JSONTree::member(std::string_view key) const {
    const Object* members = object();
    if (!members) return nullptr;
    for (auto it = members->rbegin(); it != members->rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

void JSONTree::setMember(std::string_view key, JSONTree value) {
    Object* members = std::get_if<Object>(&m_value);
    if (!members) return;
    auto last = members->end();
    for (auto it = members->begin(); it != members->end(); ++it)
        if (it->key == key) last = it;
    if (last == members->end()) {
        members->push_back({std::string(key), std::move(value)});
        return;
    }
    last->value = std::move(value);
    const size_t keep = size_t(last - members->begin());
    Object kept;
    for (size_t i = 0; i < members->size(); ++i)
        if ((*members)[i].key != key || i == keep) kept.push_back(std::move((*members)[i]));
    *members = std::move(kept);
}

void JSONTree::removeMember(std::string_view key) {
    Object* members = std::get_if<Object>(&m_value);
    if (!members) return;
    std::erase_if(*members, [&](const Member& member) { return member.key == key; });
}

std::optional<std::vector<std::string>> JSONTree::strings() const {
    const Array* elements = array();
    if (!elements) return std::nullopt;
    std::vector<std::string> out;
    for (const JSONTree& element : *elements) {
        const std::string* text = element.string();
        if (!text) return std::nullopt;
        out.push_back(*text);
    }
    return out;
}

bool JSONTree::operator==(const JSONTree& other) const { return m_value == other.m_value; }

}  // namespace brisel
