#include "hypervisor/gpu/Fuzzing.h"

#include "hypervisor/gpu/DisplayLayout.h"
#include "hypervisor/gpu/RamFramebuffer.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace korvane {

namespace {

constexpr uint64_t ramBase = 0x40000000;

void putBigEndian(uint8_t* at, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value >>= 8) at[i] = uint8_t(value);
}
uint64_t bigEndian(const uint8_t* at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | at[i];
    return value;
}

// Reads every byte an image claims, so a sanitizer sees any that lie outside its memory.
unsigned touch(const graphics::Image& image) {
    unsigned sum = 0;
    for (int64_t row = 0; row < image.height(); ++row)
        for (int64_t i = 0; i < image.width() * 4; ++i) sum += image.pixels()[row * image.stride() + i];
    return sum;
}

}  // namespace

void fuzzRamFramebuffer(std::span<const uint8_t> input) {
    if (input.size() < 2) return;
    const uint8_t how = input[0];
    const size_t ramSize = (size_t(input[1]) + 1) * 256;
    input = input.subspan(2);

    uint8_t record[RamFramebuffer::recordSize] = {};
    const size_t given = std::min(input.size(), sizeof record);
    std::copy_n(input.begin(), given, record);
    input = input.subspan(given);
    if (how & 1) putBigEndian(record, ramBase - 64 + bigEndian(record, 8) % (ramSize + 128), 8);
    if (how & 2) {
        putBigEndian(record + 16, bigEndian(record + 16, 4) % 70, 4);
        putBigEndian(record + 20, bigEndian(record + 20, 4) % 70, 4);
        putBigEndian(record + 24, bigEndian(record + 24, 4) % 300, 4);
    }

    std::vector<uint8_t> ram(ramSize, 0);
    std::copy_n(input.begin(), std::min(input.size(), ram.size()), ram.begin());
    GuestMemory memory{ramBase, ram.size(), ram.data()};
    RamFramebuffer framebuffer(memory, nullptr);
    const size_t length = (how & 4) ? size_t(how >> 3) % sizeof record : sizeof record;
    framebuffer.setFromRecord(std::span<const uint8_t>(record, length));

    volatile unsigned sink = 0;
    sink = sink + framebuffer.refreshShadow();
    if (!ram.empty()) ram[ram.size() / 2] ^= 0xFF;
    sink = sink + framebuffer.refreshShadow();
    sink = sink + unsigned(framebuffer.contentHash().value_or(0));
    if (auto image = framebuffer.image()) sink = sink + touch(*image);
    if (auto image = framebuffer.copiedImage()) sink = sink + touch(*image);
}

void fuzzDisplayLayout(std::span<const uint8_t> input) {
    std::string_view line(reinterpret_cast<const char*>(input.data()), input.size());
    auto decoded = DisplayLayout::decodeLayout(line);
    if (!decoded) return;
    // Wanted sizes as the facade makes them (clamped), one per reported display, and display 0.
    std::map<int64_t, DisplaySize> sizes{{0, {1280, 800}}};
    for (const auto& [display, place] : decoded->places)
        sizes[display] = clampDisplaySize(place.width, place.height, basicPixelCap);
    auto places = DisplayLayout::arrange(sizes, decoded->places);
    volatile double sink = 0;
    for (const auto& [display, place] : decoded->places) {
        if (auto point = DisplayLayout::place(display, decoded->places, 0.5, 0.5)) sink = sink + point->first;
        if (auto point = DisplayLayout::place(display, places, 1, 1)) sink = sink + point->second;
    }
}

}  // namespace korvane
