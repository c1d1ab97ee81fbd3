#pragma once
// Strings of the sign-in provider without the C++ library (it runs inside LogonUI, where only
// Windows' own libraries are there): narrow and wide texts on the process heap that are
// overwritten with zeros before their memory is given back or reused, since some hold passwords.
#include "platform/windows/Win32.h"

namespace signin {

// Marks the placement form of new that builds an object in memory the provider allocated itself
// (no C++ library, so no <new>).
struct Place {};

}  // namespace signin

inline void* operator new(size_t, void* memory, signin::Place) noexcept { return memory; }
inline void operator delete(void*, void*, signin::Place) noexcept {}

namespace signin {

// Overwrites memory in a way the compiler can't drop as a dead store.
void wipe(void* memory, size_t size);

size_t wideLength(LPCWSTR text);
size_t narrowLength(const char* text);
bool wideEqual(LPCWSTR a, LPCWSTR b);

template <class Char>
class Text {
public:
    Text() = default;
    ~Text() { clear(); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    // Takes the other's characters; the other is left empty (nothing is copied, nothing to wipe).
    void take(Text& other) {
        clear();
        m_chars = other.m_chars;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        other.m_chars = nullptr;
        other.m_length = other.m_capacity = 0;
    }
    bool assign(const Char* chars, size_t length);
    bool assign(const Text& other) { return assign(other.data(), other.length()); }
    bool append(const Char* chars, size_t length);
    bool append(Char c) { return append(&c, 1); }
    // Wipes the characters and gives the memory back.
    void clear();
    // Removes the first `count` characters, wiping what moved.
    void erase(size_t count);

    const Char* data() const { return m_chars ? m_chars : empty(); }
    Char* data() { return m_chars; }
    size_t length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    bool equals(const Text& other) const;
    bool equals(const Char* chars, size_t length) const;

private:
    static const Char* empty() {
        static const Char none[1] = {0};
        return none;
    }
    bool reserve(size_t length);

    Char* m_chars = nullptr;  // zero-terminated when not null
    size_t m_length = 0, m_capacity = 0;
};

using NarrowText = Text<char>;
using WideText = Text<WCHAR>;

// UTF-8 to UTF-16 and back, through the system's converter.
bool fromUTF8(const char* text, size_t length, WideText& out);
bool toUTF8(LPCWSTR text, size_t length, NarrowText& out);

// A copy made with the heap for a COM caller (freed with CoTaskMemFree).
HRESULT duplicate(LPCWSTR text, LPWSTR* copy);

}  // namespace signin
