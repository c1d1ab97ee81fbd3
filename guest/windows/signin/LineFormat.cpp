#include "guest/windows/signin/LineFormat.h"

namespace signin {
namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Writer {
    char* out;
    size_t size;
    size_t length = 0;
    void put(char c) {
        if (length + 1 < size) out[length] = c;
        ++length;
    }
    void number(uint64_t value, unsigned base, bool upper, int width, char pad) {
        char digits[24];
        int n = 0;
        do {
            const unsigned digit = unsigned(value % base);
            digits[n++] = char(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10);
            value /= base;
        } while (value);
        for (int i = n; i < width; ++i) put(pad);
        while (n) put(digits[--n]);
    }
};

int decodeCharacter(char c) {
    for (int i = 0; i < 64; ++i)
        if (alphabet[i] == c) return i;
    return -1;
}

}  // namespace

size_t formatLineV(char* out, size_t size, const char* format, va_list arguments) {
    Writer writer{out, size};
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            writer.put(*f);
            continue;
        }
        ++f;
        if (*f == '%') {
            writer.put('%');
            continue;
        }
        char pad = ' ';
        if (*f == '0') {
            pad = '0';
            ++f;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        // Windows' long is 32 bits: "%lu" and "%lX" take DWORD, ULONG or NTSTATUS values in both builds.
        if (*f == 'l') ++f;
        switch (*f) {
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (!text) text = "(null)";
            while (*text) writer.put(*text++);
            break;
        }
        case 'd': {
            const long value = long(va_arg(arguments, int));
            if (value < 0) writer.put('-');
            writer.number(uint64_t(value < 0 ? -int64_t(value) : int64_t(value)), 10, false, width, pad);
            break;
        }
        case 'u':
            writer.number(va_arg(arguments, unsigned), 10, false, width, pad);
            break;
        case 'X':
        case 'x': {
            writer.number(va_arg(arguments, unsigned), 16, *f == 'X', width, pad);
            break;
        }
        case 'p':
            writer.number(uint64_t(uintptr_t(va_arg(arguments, void*))), 16, true, int(2 * sizeof(void*)), '0');
            break;
        case 0: --f; break;
        default: writer.put(*f); break;
        }
    }
    if (size) out[writer.length < size ? writer.length : size - 1] = 0;
    return writer.length < size ? writer.length : (size ? size - 1 : 0);
}

size_t formatLine(char* out, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const size_t length = formatLineV(out, size, format, arguments);
    va_end(arguments);
    return length;
}

bool encodeBase64(const char* bytes, size_t length, NarrowText& out) {
    out.clear();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; i += 3) {
        const unsigned v = unsigned(b[i]) << 16 | (i + 1 < length ? unsigned(b[i + 1]) << 8 : 0u) |
                           (i + 2 < length ? unsigned(b[i + 2]) : 0u);
        char group[4] = {alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
        const size_t used = length - i >= 3 ? 4 : length - i + 1;
        for (size_t k = used; k < 4; ++k) group[k] = '=';
        if (!out.append(group, 4)) return false;
    }
    return true;
}

bool decodeBase64(const char* text, size_t length, NarrowText& out) {
    out.clear();
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < length && text[i] != '='; ++i) {
        const int value = decodeCharacter(text[i]);
        if (value < 0) {
            out.clear();
            bits = 0;
            return false;
        }
        bits = (bits << 6 | unsigned(value)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            if (!out.append(char(bits >> count & 0xFF))) {
                out.clear();
                return false;
            }
        }
    }
    bits = 0;
    return true;
}

}  // namespace signin
