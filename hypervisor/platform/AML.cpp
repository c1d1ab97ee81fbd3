#include "hypervisor/platform/AML.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>

namespace korvane::AML {

void internalError(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

namespace {
void appendLittle(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
}  // namespace

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) append(out, part);
    return out;
}

Bytes nameSeg(const std::string& name) {
    if (name.size() > 4) internalError("AML name segment longer than 4 bytes");
    Bytes out(name.begin(), name.end());
    out.resize(4, '_');
    return out;
}

Bytes namePath(const std::string& path) {
    Bytes out;
    std::string rest = path;
    if (!rest.empty() && rest[0] == '\\') {
        out.push_back(0x5C);
        rest.erase(0, 1);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t dot = rest.find('.', start);
        if (dot == std::string::npos) dot = rest.size();
        if (dot > start) parts.push_back(rest.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() == 2) {
        out.push_back(0x2E);
    } else if (parts.size() != 1) {
        if (parts.size() > 255) internalError("AML name path with more than 255 segments");
        out.push_back(0x2F);
        out.push_back(uint8_t(parts.size()));
    }
    for (const auto& part : parts) append(out, nameSeg(part));
    return out;
}

Bytes pkgLength(uint64_t n) {
    if (n <= 62) return {uint8_t(n + 1)};
    if (n <= 4093) {
        uint64_t c = n + 2;
        return {uint8_t(0x40 | (c & 0xF)), uint8_t(c >> 4)};
    }
    if (n <= 1048572) {
        uint64_t c = n + 3;
        return {uint8_t(0x80 | (c & 0xF)), uint8_t(c >> 4), uint8_t(c >> 12)};
    }
    if (n <= 0x0FFFFFFB) {
        uint64_t c = n + 4;
        return {uint8_t(0xC0 | (c & 0xF)), uint8_t(c >> 4), uint8_t(c >> 12), uint8_t(c >> 20)};
    }
    internalError("AML package too large");
}

Bytes integer(uint64_t value) {
    if (value == 0) return {0x00};
    if (value == 1) return {0x01};
    Bytes out;
    if (value <= 0xFF) {
        out.push_back(0x0A);
        appendLittle(out, value, 1);
    } else if (value <= 0xFFFF) {
        out.push_back(0x0B);
        appendLittle(out, value, 2);
    } else if (value <= 0xFFFFFFFF) {
        out.push_back(0x0C);
        appendLittle(out, value, 4);
    } else {
        out.push_back(0x0E);
        appendLittle(out, value, 8);
    }
    return out;
}

Bytes string(const std::string& text) {
    Bytes out;
    out.reserve(text.size() + 2);
    out.push_back(0x0D);
    for (char c : text) out.push_back(uint8_t(c));
    out.push_back(0);
    return out;
}

Bytes name(const std::string& name, const Bytes& value) { return cat({{0x08}, nameSeg(name), value}); }

Bytes device(const std::string& name, const Bytes& children) {
    return cat({{0x5B, 0x82}, pkgLength(4 + children.size()), nameSeg(name), children});
}

Bytes scope(const std::string& path, const Bytes& content) {
    Bytes encodedPath = namePath(path);
    return cat({{0x10}, pkgLength(encodedPath.size() + content.size()), encodedPath, content});
}

Bytes method(const std::string& name, uint8_t flags, const Bytes& body) {
    return cat({{0x14}, pkgLength(4 + 1 + body.size()), nameSeg(name), {flags}, body});
}

Bytes buffer(const Bytes& bytes) {
    Bytes count = integer(bytes.size());
    return cat({{0x11}, pkgLength(count.size() + bytes.size()), count, bytes});
}

Bytes package(const std::vector<Bytes>& elements) {
    if (elements.size() > 255) internalError("AML package with more than 255 elements");
    Bytes content{uint8_t(elements.size())};
    for (const auto& element : elements) append(content, element);
    return cat({{0x12}, pkgLength(content.size()), content});
}

Bytes ifThen(const Bytes& predicate, const Bytes& body) {
    return cat({{0xA0}, pkgLength(predicate.size() + body.size()), predicate, body});
}

Bytes eisaId(const std::string& id) {
    if (id.size() < 3) internalError("EISA ID shorter than 3 characters");
    uint32_t letters[3];
    for (int i = 0; i < 3; ++i) {
        auto c = uint8_t(id[i]);
        if (c <= 0x3F) internalError("EISA ID without three leading letters");
        letters[i] = c & 0x1F;
    }
    uint32_t number = 0;
    std::string digits = id.substr(3);
    char* end = nullptr;
    unsigned long parsed = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, 16);
    if (!digits.empty() && end && *end == '\0' && std::isxdigit(uint8_t(digits[0]))) number = uint32_t(parsed);
    uint32_t v = letters[0] << 26 | letters[1] << 21 | letters[2] << 16 | number;
    return {0x0C, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes toUUID(const std::string& uuid) {
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex.push_back(c);
    Bytes raw;
    for (size_t i = 0; i < hex.size(); i += 2) {
        std::string pair = hex.substr(i, 2);
        char* end = nullptr;
        unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        bool parsed = end && *end == '\0' && std::isxdigit(uint8_t(pair[0]));
        raw.push_back(parsed ? uint8_t(value) : 0);
    }
    if (raw.size() < 8) internalError("UUID with fewer than 8 bytes");
    Bytes out{raw[3], raw[2], raw[1], raw[0], raw[5], raw[4], raw[7], raw[6]};
    out.insert(out.end(), raw.begin() + 8, raw.end());
    return buffer(out);
}

Bytes operationRegion(const std::string& name, uint64_t offset, uint64_t length) {
    return cat({{0x5B, 0x80}, nameSeg(name), {0x00}, integer(offset), integer(length)});
}

Bytes field(const std::string& region, const Bytes& elements) {
    Bytes path = namePath(region);
    return cat({{0x5B, 0x81}, pkgLength(path.size() + 1 + elements.size()), path, {0x03}, elements});
}

Bytes fieldElement(const std::optional<std::string>& name, unsigned bitWidth) {
    if (bitWidth >= 64) internalError("AML field wider than 63 bits");
    return cat({name ? nameSeg(*name) : Bytes{0x00}, {uint8_t(bitWidth)}});
}

Bytes index(const std::string& path, uint64_t n) { return cat({{0x88}, namePath(path), integer(n), {0x00}}); }

Bytes copyFieldsAndReturn(const std::string& packageName, const std::vector<std::pair<uint64_t, std::string>>& pairs) {
    Bytes out;
    for (const auto& [position, fieldName] : pairs) append(out, cat({{0x70}, namePath(fieldName), index(packageName, position)}));
    append(out, cat({{0xA4}, namePath(packageName)}));
    return out;
}

Bytes memory32Fixed(uint64_t base, uint64_t length) {
    if (base > 0xFFFFFFFF || length > 0xFFFFFFFF) internalError("32-bit memory range at or above 4 GiB");
    Bytes out{0x86, 0x09, 0x00, 0x01};
    appendLittle(out, base, 4);
    appendLittle(out, length, 4);
    return out;
}

Bytes extendedInterrupt(uint8_t flags, uint32_t interrupt) {
    Bytes out{0x89, 0x06, 0x00, flags, 0x01};
    appendLittle(out, interrupt, 4);
    return out;
}

namespace {
Bytes addressSpace(Bytes head, int fieldBytes, uint64_t minimum, uint64_t maximum, uint64_t length) {
    for (uint64_t value : {uint64_t(0), minimum, maximum, uint64_t(0), length}) appendLittle(head, value, fieldBytes);
    return head;
}
}  // namespace

Bytes wordBusNumber(uint64_t minimum, uint64_t maximum) {
    if (maximum < minimum || maximum > 0xFFFF || maximum - minimum + 1 > 0xFFFF)
        internalError("bus number range does not fit 16 bits");
    return addressSpace({0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00}, 2, minimum, maximum, maximum - minimum + 1);
}

Bytes dwordMemory(uint64_t minimum, uint64_t maximum) {
    if (maximum < minimum || maximum > 0xFFFFFFFF || maximum - minimum + 1 > 0xFFFFFFFF)
        internalError("32-bit memory window does not fit 32 bits");
    return addressSpace({0x87, 0x17, 0x00, 0x00, 0x0C, 0x01}, 4, minimum, maximum, maximum - minimum + 1);
}

Bytes qwordMemory(uint64_t minimum, uint64_t maximum) {
    if (maximum < minimum || maximum - minimum == UINT64_MAX) internalError("64-bit memory window wraps");
    return addressSpace({0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x01}, 8, minimum, maximum, maximum - minimum + 1);
}

Bytes resourceTemplate(const Bytes& descriptors) { return buffer(cat({descriptors, {0x79, 0x00}})); }

Bytes returnValue(const Bytes& value) { return cat({{0xA4}, value}); }
Bytes lEqual(const Bytes& a, const Bytes& b) { return cat({{0x93}, a, b}); }
Bytes notify(const std::string& path, const Bytes& value) { return cat({{0x86}, namePath(path), value}); }

}  // namespace korvane::AML
