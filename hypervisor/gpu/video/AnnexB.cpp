#include "hypervisor/gpu/video/AnnexB.h"

#include <cstring>

std::vector<std::span<const uint8_t>> vt_video_split_annexb(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    const size_t length = stream.size();
    if (length == 0) return units;
    if (length < 3) {
        units.push_back(stream);
        return units;
    }
    bool started = false;
    size_t unitStart = 0;
    for (size_t i = 0; i + 2 < length;) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
            ++i;
            continue;
        }
        if (started) {
            size_t end = i;
            while (end > unitStart && stream[end - 1] == 0) --end;
            if (end > unitStart) units.push_back(stream.subspan(unitStart, end - unitStart));
        }
        started = true;
        unitStart = i + 3;
        if (i + 5 >= length) break;
        i += 3;
    }
    if (!started) {
        units.push_back(stream);
    } else if (unitStart < length) {
        units.push_back(stream.subspan(unitStart));
    }
    return units;
}

std::vector<uint8_t> vt_video_unescape(std::span<const uint8_t> input, uint64_t limit) {
    const size_t count = input.size() < limit ? input.size() : size_t(limit);
    std::vector<uint8_t> out(count);
    uint8_t* to = out.data();
    const uint8_t* from = input.data();
    // Runs without a zero byte are copied whole; only zeros and the byte after them are looked at.
    int zeros = 0;
    for (size_t i = 0; i < count;) {
        const uint8_t byte = from[i];
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            ++i;
            continue;
        }
        if (byte == 0) {
            *to++ = 0;
            ++zeros;
            ++i;
            continue;
        }
        const void* zero = std::memchr(from + i, 0, count - i);
        const size_t end = zero ? size_t(static_cast<const uint8_t*>(zero) - from) : count;
        std::memcpy(to, from + i, end - i);
        to += end - i;
        i = end;
        zeros = 0;
    }
    out.resize(size_t(to - out.data()));
    return out;
}
