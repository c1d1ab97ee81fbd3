#pragma once
// Sample formats and buffers of PCM audio as the host audio engine hands them around.
#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

enum class SampleFormat { float32, int16 };

struct Format {
    SampleFormat sample = SampleFormat::float32;
    double sampleRate = 0;
    uint32_t channels = 0;
    bool interleaved = false;

    // The engine's standard format: 32-bit float, one buffer per channel. Absent for a rate that
    // isn't a positive finite number or a channel count outside 1...64.
    static std::optional<Format> standard(double sampleRate, uint32_t channels);
    static std::optional<Format> make(SampleFormat sample, double sampleRate, uint32_t channels, bool interleaved);
    bool isValid() const;
    bool operator==(const Format&) const = default;
};

// Frames of one format: one buffer per channel, or one interleaved buffer.
class PCMBuffer {
public:
    // frameCapacity is bounded by maximumFrames; an invalid format or a larger capacity gives an
    // empty buffer that holds no frames (frameCapacity() 0).
    static constexpr uint32_t maximumFrames = 1u << 22;
    PCMBuffer(const Format& format, uint32_t frameCapacity);

    const Format& format() const { return m_format; }
    uint32_t frameCapacity() const { return m_capacity; }
    uint32_t frameLength() const { return m_length; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);

    // The samples of a channel (interleaved buffers: channel 0 holds every channel); null when the
    // buffer's samples are of the other type or the channel doesn't exist.
    float* floatChannel(uint32_t channel);
    const float* floatChannel(uint32_t channel) const;
    int16_t* int16Channel(uint32_t channel);
    const int16_t* int16Channel(uint32_t channel) const;

private:
    size_t channelOffset(uint32_t channel) const;

    Format m_format;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
    std::vector<float> m_floats;
    std::vector<int16_t> m_integers;
};

}  // namespace audio
