#include "hypervisor/virtio/UTF8.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace korvane {

std::string repairUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        size_t length = 0;
        uint32_t minimum = 0, cp = 0;
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, cp = c & 0x07;
        }
        size_t j = 1;
        if (length) {
            for (; j < length && i + j < n && (p[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
        }
        if (length && j == length && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(reinterpret_cast<const char*>(p + i), length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += length ? j : 1;
        }
    }
    return out;
}

std::string firstCharacters(std::string_view text, size_t count) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
    std::unique_ptr<UText, UText* (*)(UText*)> textGuard(utext, utext_close);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, void (*)(UBreakIterator*)> breakGuard(breaks, ubrk_close);
    if (U_FAILURE(status)) return std::string(text.substr(0, count));
    ubrk_setUText(breaks, utext, &status);
    if (U_FAILURE(status)) return std::string(text.substr(0, count));
    int32_t end = ubrk_first(breaks);
    for (size_t i = 0; i < count; ++i) {
        int32_t next = ubrk_next(breaks);
        if (next == UBRK_DONE) return std::string(text);
        end = next;
    }
    // Offsets of a UTF-8 text are byte offsets.
    return std::string(text.substr(0, size_t(end)));
}

}  // namespace korvane
