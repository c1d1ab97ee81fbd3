#include "foundation/Base64.h"

#include "foundation/FoundationError.h"

#include <array>

namespace brisel {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[uint8_t(alphabet[i])] = int8_t(i);
    return table;
}
constexpr auto decodeTable = makeDecodeTable();

}

std::string base64Encode(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t group = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::string base64Encode(std::string_view bytes) {
    return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> base64Decode(std::string_view text) {
    // Padding, when present, must complete the last group of four.
    size_t length = text.size();
    if (length % 4 == 0 && length > 0 && text[length - 1] == '=') {
        --length;
        if (text[length - 1] == '=') --length;
    }
    if (length % 4 == 1) throw FoundationError("The text is not valid base64: its length is wrong.");

    std::vector<uint8_t> bytes;
    bytes.reserve(length / 4 * 3 + 2);
    uint32_t group = 0;
    int filled = 0;
    for (size_t i = 0; i < length; ++i) {
        int8_t value = decodeTable[uint8_t(text[i])];
        if (value < 0) {
            throw FoundationError("The text is not valid base64: it has " + std::string(text[i] == '=' ? "misplaced padding" : "a character outside the alphabet")
                                  + " at position " + std::to_string(i) + ".");
        }
        group = group << 6 | uint32_t(value);
        if (++filled == 4) {
            bytes.push_back(uint8_t(group >> 16));
            bytes.push_back(uint8_t(group >> 8));
            bytes.push_back(uint8_t(group));
            group = 0;
            filled = 0;
        }
    }
    if (filled == 2) {
        bytes.push_back(uint8_t(group >> 4));
    } else if (filled == 3) {
        bytes.push_back(uint8_t(group >> 10));
        bytes.push_back(uint8_t(group >> 2));
    }
    return bytes;
}

}
