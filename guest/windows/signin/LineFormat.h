#pragma once
// Formatting of the provider's port lines and log lines, and the base64 texts the port carries:
// written here because the provider links no C library.
#include "guest/windows/signin/Text.h"

#include <stdarg.h>

namespace signin {

// printf-style into `out` (at most size - 1 characters and a zero). Conversions: %s (narrow), %d,
// %u, %lu, %lX and %X with an optional zero-padded width (%08lX, %04X, %02X, %03d), and %p; the
// "l" forms take 32-bit values, as Windows' long is.
// Returns the length written; a longer result is cut.
size_t formatLine(char* out, size_t size, const char* format, ...);
size_t formatLineV(char* out, size_t size, const char* format, va_list arguments);

// Standard base64 with "=" padding.
bool encodeBase64(const char* bytes, size_t length, NarrowText& out);
// Reads until "=" or the end; a character outside the alphabet fails the whole text; leftover
// bits are dropped, so the padding is optional. `out` holds the bytes (and is wiped on failure).
bool decodeBase64(const char* text, size_t length, NarrowText& out);

}  // namespace signin
