#pragma once
// A guest's 3D command stream written word by word, as a guest driver would write it.
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::test {

class VirglStream {
public:
    enum : uint32_t { CreateObject = 1, SetFramebufferState = 5, Clear = 7 };
    enum : uint32_t { ObjectSurface = 8 };
    static constexpr uint32_t clearColour0 = 1u << 2;

    VirglStream& surface(uint32_t handle, uint32_t resource, uint32_t format) {
        return command(CreateObject, ObjectSurface, {handle, resource, format, 0, 0});
    }
    VirglStream& framebuffer(uint32_t colourSurface) { return command(SetFramebufferState, 0, {1, 0, colourSurface}); }
    VirglStream& clear(float r, float g, float b, float a) {
        double depth = 1.0;
        uint32_t depthWords[2];
        std::memcpy(depthWords, &depth, sizeof depth);
        return command(Clear, 0, {clearColour0, bits(r), bits(g), bits(b), bits(a), depthWords[0], depthWords[1], 0});
    }

    std::vector<uint32_t> words;

private:
    static uint32_t bits(float value) {
        uint32_t word;
        std::memcpy(&word, &value, sizeof word);
        return word;
    }
    VirglStream& command(uint32_t code, uint32_t object, std::initializer_list<uint32_t> payload) {
        words.push_back(code | object << 8 | uint32_t(payload.size()) << 16);
        words.insert(words.end(), payload);
        return *this;
    }
};

}  // namespace korvane::test
