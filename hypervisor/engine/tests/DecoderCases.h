#pragma once
// The instruction words of DecoderCases.s, assembled at build time.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace korvane {

inline std::vector<uint32_t> assembledCases() {
    std::ifstream file(DECODER_CASES, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Indexes into assembledCases(), in the order of DecoderCases.s.
enum DecoderCase : size_t {
    ldpX1X2, ldpX1X2PreIndex16, stpW4W5SPPost, ldpswX6X7, ldpQ0Q1, strW1PreIndex4, ldrX3PostMinus16, ldrshW5,
    ldrsbX7Register, ldurW10, strQ2, ldrS3, strbWZR, dcCvac, dcZva, ldxr, ldar, ld1, ldadd,
};

}  // namespace korvane
