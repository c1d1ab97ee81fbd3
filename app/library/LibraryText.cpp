#include "app/library/LibraryText.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace brisel {

std::string curlyQuoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

std::string trimmedText(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string randomMACAddress() {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The system's random source failed.");
    bytes[0] = (bytes[0] & 0xFC) | 0x02;
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

}  // namespace brisel
