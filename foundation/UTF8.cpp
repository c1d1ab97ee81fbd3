#include "foundation/UTF8.h"

namespace brisel {

size_t utf8SequenceLength(std::string_view text, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[at];
    const size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((p[at + k] & 0xC0) != 0x80) return 0;
    if (length == 3 && ((c == 0xE0 && p[at + 1] < 0xA0) || (c == 0xED && p[at + 1] >= 0xA0))) return 0;
    if (length == 4 && ((c == 0xF0 && p[at + 1] < 0x90) || (c == 0xF4 && p[at + 1] >= 0x90))) return 0;
    return length;
}

bool isValidUTF8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace brisel
