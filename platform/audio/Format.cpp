#include "platform/audio/Format.h"

#include <cmath>
#include <utility>

namespace audio {

std::optional<Format> Format::standard(double sampleRate, uint32_t channels) {
    return make(SampleFormat::float32, sampleRate, channels, false);
}

std::optional<Format> Format::make(SampleFormat sample, double sampleRate, uint32_t channels, bool interleaved) {
    Format format{sample, sampleRate, channels, interleaved};
    if (!format.isValid()) return std::nullopt;
    return format;
}

bool Format::isValid() const {
    return std::isfinite(sampleRate) && sampleRate > 0 && sampleRate <= 1e6 && channels >= 1 && channels <= 64;
}

PCMBuffer::PCMBuffer(const Format& format, uint32_t frameCapacity) : m_format(format) {
    if (!format.isValid() || frameCapacity > maximumFrames) return;
    m_capacity = frameCapacity;
    size_t samples = size_t(frameCapacity) * format.channels;
    if (format.sample == SampleFormat::float32)
        m_floats.assign(samples, 0.0f);
    else
        m_integers.assign(samples, 0);
}

void PCMBuffer::setFrameLength(uint32_t frames) { m_length = frames < m_capacity ? frames : m_capacity; }

size_t PCMBuffer::channelOffset(uint32_t channel) const {
    return m_format.interleaved ? 0 : size_t(channel) * m_capacity;
}

float* PCMBuffer::floatChannel(uint32_t channel) {
    return const_cast<float*>(std::as_const(*this).floatChannel(channel));
}

const float* PCMBuffer::floatChannel(uint32_t channel) const {
    if (m_floats.empty() || channel >= m_format.channels || (m_format.interleaved && channel > 0)) return nullptr;
    return m_floats.data() + channelOffset(channel);
}

int16_t* PCMBuffer::int16Channel(uint32_t channel) {
    return const_cast<int16_t*>(std::as_const(*this).int16Channel(channel));
}

const int16_t* PCMBuffer::int16Channel(uint32_t channel) const {
    if (m_integers.empty() || channel >= m_format.channels || (m_format.interleaved && channel > 0)) return nullptr;
    return m_integers.data() + channelOffset(channel);
}

}  // namespace audio
