#pragma once
// A simulated host audio system and a virtual clock for the audio tests, and small helpers.
#include "hypervisor/usb/USBDevice.h"
#include "platform/audio/SimulatedSystem.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane {

class AudioTest : public testing::Test {
protected:
    AudioTest() { unsetenv("KORVANE_MIC_TONE"); }

    // Runs the dispatch work that is due, and everything it starts, without moving the clock.
    void settle() { dispatch::settle(); }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    std::shared_ptr<audio::SimulatedSystem> system = std::make_shared<audio::SimulatedSystem>();
    audio::ScopedSystem scopedSystem{system};
};

// Little-endian 16-bit PCM of the samples.
inline Bytes pcm(const std::vector<int16_t>& samples) {
    Bytes bytes;
    for (int16_t sample : samples) {
        bytes.push_back(uint8_t(uint16_t(sample)));
        bytes.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    return bytes;
}

inline std::vector<int16_t> samples(const Bytes& bytes) {
    std::vector<int16_t> result;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) result.push_back(int16_t(uint16_t(bytes[i] | bytes[i + 1] << 8)));
    return result;
}

inline int countLines(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace korvane
