#pragma once
// FFmpeg's command-line program as the peer of the decoding tests: clips it encodes, the MD5 of each
// picture it decodes, and the NAL units of an Annex B stream.
#include "platform/media/Codecs.h"
#include "platform/media/DecompressionSession.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace media::testing {

// A folder of the test's own, removed with everything in it however the test ends.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
    pclose(pipe);
    return output;
}

inline std::string md5Of(const media::PixelBuffer& picture) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (const auto& plane : picture.planes) EVP_DigestUpdate(context, plane.data(), plane.size());
    unsigned char digest[16];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// NAL units of an Annex B stream, without their start codes.
inline std::vector<std::vector<uint8_t>> units(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> found;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;
                found.emplace_back(stream.begin() + long(start), stream.begin() + long(end));
            }
            start = i + 3;
        }
    }
    if (start != std::string::npos) found.emplace_back(stream.begin() + long(start), stream.end());
    return found;
}

// A NAL unit as one sample: its 4-byte big-endian length, then the unit.
inline std::vector<uint8_t> lengthPrefixed(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> sample(4 + unit.size());
    for (int i = 0; i < 4; ++i) sample[size_t(i)] = uint8_t(unit.size() >> (24 - 8 * i));
    std::copy(unit.begin(), unit.end(), sample.begin() + 4);
    return sample;
}

// An H.264 clip of `frames` pictures (a key picture every third, no B pictures) made by ffmpeg,
// split into its parameter sets and its slices as samples, with the MD5 of each picture ffmpeg
// decodes from it in `pixelFormat`.
struct H264Clip {
    media::FormatDescription format{fourCC("avc1"), {}};
    std::vector<std::vector<uint8_t>> samples;
    std::vector<std::string> md5s;
    H264Clip(int width, int height, const std::string& pixelFormat, int frames = 6, const char* source = "testsrc") {
        TempFolder folder("h264-clip");
        const std::string path = (folder.path / "clip.h264").string();
        run("ffmpeg -v error -y -f lavfi -i " + std::string(source) + "=size=" + std::to_string(width) + "x" +
            std::to_string(height) + ":rate=10 -frames:v " + std::to_string(frames) +
            " -c:v libx264 -bf 0 -g 3 -pix_fmt yuv420p -f h264 '" + path + "'");
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
        std::istringstream lines(run("ffmpeg -v error -i '" + path + "' -pix_fmt " + pixelFormat + " -f framemd5 -"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(' ') + 1));
        for (auto& unit : units(stream)) {
            const int type = unit[0] & 0x1F;
            if (type == 7 || type == 8) {
                if (format.parameterSets.size() < 2) format.parameterSets.push_back(unit);
            } else if (type == 1 || type == 5) {
                samples.push_back(lengthPrefixed(unit));
            }
        }
    }
};

}  // namespace media::testing
