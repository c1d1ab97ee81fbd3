#include "platform/audio/Converter.h"

#include <algorithm>
#include <cmath>

namespace audio {

std::unique_ptr<Converter> Converter::make(const Format& from, const Format& to) {
    if (!from.isValid() || !to.isValid()) return nullptr;
    return std::unique_ptr<Converter>(new Converter(from, to));
}

Converter::Converter(const Format& from, const Format& to)
    : m_from(from), m_to(to), m_step(from.sampleRate / to.sampleRate) {}

float Converter::inputSample(const PCMBuffer& buffer, uint32_t frame, uint32_t channel) const {
    uint32_t channels = m_from.channels;
    if (m_from.sample == SampleFormat::float32) {
        if (m_from.interleaved) return buffer.floatChannel(0)[size_t(frame) * channels + channel];
        return buffer.floatChannel(channel)[frame];
    }
    int16_t value = m_from.interleaved ? buffer.int16Channel(0)[size_t(frame) * channels + channel]
                                       : buffer.int16Channel(channel)[frame];
    return float(value) / 32768.0f;
}

void Converter::take(const PCMBuffer& buffer) {
    uint32_t in = m_from.channels, out = m_to.channels;
    for (uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        if (out == 1) {
            float sum = 0;
            for (uint32_t c = 0; c < in; ++c) sum += inputSample(buffer, frame, c);
            m_pending.push_back(sum / float(in));
        } else {
            for (uint32_t c = 0; c < out; ++c) m_pending.push_back(inputSample(buffer, frame, std::min(c, in - 1)));
        }
    }
}

ConverterStatus Converter::convert(PCMBuffer& output, const InputBlock& input) {
    if (!(output.format() == m_to) || output.frameCapacity() == 0) return ConverterStatus::error;
    const uint32_t channels = m_to.channels;
    uint32_t written = 0;
    ConverterStatus status = ConverterStatus::haveData;
    while (written < output.frameCapacity()) {
        size_t frames = m_pending.size() / channels;
        size_t first = size_t(m_position);
        if (first + 1 >= frames) {
            InputStatus answer = InputStatus::noDataNow;
            const PCMBuffer* buffer = input(answer);
            if (answer == InputStatus::haveData && buffer) {
                if (!(buffer->format() == m_from)) return ConverterStatus::error;
                take(*buffer);
                if (buffer->frameLength() > 0) continue;
                answer = InputStatus::noDataNow;
            }
            status = answer == InputStatus::endOfStream ? ConverterStatus::endOfStream : ConverterStatus::inputRanDry;
            break;
        }
        float fraction = float(m_position - double(first));
        for (uint32_t c = 0; c < channels; ++c) {
            float a = m_pending[first * channels + c], b = m_pending[(first + 1) * channels + c];
            float value = a + (b - a) * fraction;
            size_t at = m_to.interleaved ? size_t(written) * channels + c : written;
            uint32_t buffer = m_to.interleaved ? 0 : c;
            if (m_to.sample == SampleFormat::float32) {
                output.floatChannel(buffer)[at] = value;
            } else {
                float scaled = std::clamp(std::nearbyint(value * 32768.0f), -32768.0f, 32767.0f);
                output.int16Channel(buffer)[at] = int16_t(scaled);
            }
        }
        ++written;
        m_position += m_step;
    }
    // Forget the frames the position has passed; keep the one it interpolates from.
    size_t passed = std::min(size_t(m_position), m_pending.size() / channels);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(passed * channels));
    m_position -= double(passed);
    output.setFrameLength(written);
    if (written > 0) return ConverterStatus::haveData;
    return status;
}

}  // namespace audio
