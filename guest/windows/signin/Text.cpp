#include "guest/windows/signin/Text.h"

namespace signin {

void wipe(void* memory, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

size_t wideLength(LPCWSTR text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

size_t narrowLength(const char* text) {
    size_t n = 0;
    while (text && text[n]) ++n;
    return n;
}

bool wideEqual(LPCWSTR a, LPCWSTR b) {
    const size_t n = wideLength(a);
    if (n != wideLength(b)) return false;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

template <class Char>
bool Text<Char>::reserve(size_t length) {
    if (length + 1 <= m_capacity) return true;
    size_t capacity = m_capacity ? m_capacity : 16;
    while (capacity < length + 1) capacity *= 2;
    Char* chars = static_cast<Char*>(HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(Char)));
    if (!chars) return false;
    for (size_t i = 0; i < m_length; ++i) chars[i] = m_chars[i];
    chars[m_length] = 0;
    if (m_chars) {
        wipe(m_chars, m_capacity * sizeof(Char));
        HeapFree(GetProcessHeap(), 0, m_chars);
    }
    m_chars = chars;
    m_capacity = capacity;
    return true;
}

template <class Char>
bool Text<Char>::assign(const Char* chars, size_t length) {
    if (m_chars) {
        wipe(m_chars, m_capacity * sizeof(Char));
        m_length = 0;
    }
    return append(chars, length);
}

template <class Char>
bool Text<Char>::append(const Char* chars, size_t length) {
    if (!reserve(m_length + length)) return false;
    for (size_t i = 0; i < length; ++i) m_chars[m_length + i] = chars[i];
    m_length += length;
    m_chars[m_length] = 0;
    return true;
}

template <class Char>
void Text<Char>::clear() {
    if (m_chars) {
        wipe(m_chars, m_capacity * sizeof(Char));
        HeapFree(GetProcessHeap(), 0, m_chars);
    }
    m_chars = nullptr;
    m_length = m_capacity = 0;
}

template <class Char>
void Text<Char>::erase(size_t count) {
    if (count >= m_length) {
        if (m_chars) wipe(m_chars, m_capacity * sizeof(Char));
        m_length = 0;
        return;
    }
    for (size_t i = 0; i + count < m_length; ++i) m_chars[i] = m_chars[i + count];
    wipe(m_chars + (m_length - count), (m_capacity - (m_length - count)) * sizeof(Char));
    m_length -= count;
}

template <class Char>
bool Text<Char>::equals(const Char* chars, size_t length) const {
    if (length != m_length) return false;
    for (size_t i = 0; i < length; ++i)
        if (m_chars[i] != chars[i]) return false;
    return true;
}

template <class Char>
bool Text<Char>::equals(const Text& other) const {
    return equals(other.data(), other.length());
}

template class Text<char>;
template class Text<WCHAR>;

bool fromUTF8(const char* text, size_t length, WideText& out) {
    out.clear();
    if (length == 0) return true;
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text, int(length), nullptr, 0);
    if (needed <= 0) return false;
    WCHAR* buffer = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, size_t(needed) * sizeof(WCHAR)));
    if (!buffer) return false;
    const int made = MultiByteToWideChar(CP_UTF8, 0, text, int(length), buffer, needed);
    const bool ok = made > 0 && out.assign(buffer, size_t(made));
    wipe(buffer, size_t(needed) * sizeof(WCHAR));
    HeapFree(GetProcessHeap(), 0, buffer);
    return ok;
}

bool toUTF8(LPCWSTR text, size_t length, NarrowText& out) {
    out.clear();
    if (length == 0) return true;
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return false;
    char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size_t(needed)));
    if (!buffer) return false;
    const int made = WideCharToMultiByte(CP_UTF8, 0, text, int(length), buffer, needed, nullptr, nullptr);
    const bool ok = made > 0 && out.assign(buffer, size_t(made));
    wipe(buffer, size_t(needed));
    HeapFree(GetProcessHeap(), 0, buffer);
    return ok;
}

HRESULT duplicate(LPCWSTR text, LPWSTR* copy) { return SHStrDupW(text, copy); }

}  // namespace signin
