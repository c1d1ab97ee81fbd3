#include "hypervisor/usb/AudioOutput.h"

#include "hypervisor/device/Trace.h"
#include "platform/audio/Engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace korvane {

namespace {
constexpr int ring = AudioOutput::ringSamples;
}

std::shared_ptr<AudioOutput> AudioOutput::make() { return std::shared_ptr<AudioOutput>(new AudioOutput()); }

AudioOutput::AudioOutput() : m_queue("Korvane audio") {}

AudioOutput::~AudioOutput() {
    if (m_engine) {
        m_engine->setConfigurationChangeHandler(nullptr);
        m_engine->stop();
    }
}

void AudioOutput::start() {
    uint64_t generation;
    {
        std::lock_guard guard(lock);
        if (m_isShutDown) return;
        m_count = 0;
        m_playing = false;
        generation = ++m_generation;
    }
    std::weak_ptr<AudioOutput> weak = weak_from_this();
    m_queue.async([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            if (self->m_generation != generation) return;
        }
        if (!self->m_engine) self->startEngine(true);
    });
}

void AudioOutput::stop() {
    uint64_t generation;
    {
        std::lock_guard guard(lock);
        generation = ++m_generation;
    }
    std::weak_ptr<AudioOutput> weak = weak_from_this();
    m_queue.asyncAfter(std::chrono::seconds(2), [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock);
            if (self->m_generation != generation) return;
        }
        self->stopEngine();
        std::lock_guard guard(self->lock);
        self->m_running = false;
        self->m_count = 0;
    });
}

void AudioOutput::shutdown() {
    {
        std::lock_guard guard(lock);
        m_isShutDown = true;
        ++m_generation;
        m_running = false;
        m_count = 0;
    }
    std::weak_ptr<AudioOutput> weak = weak_from_this();
    m_queue.async([weak] {
        if (auto self = weak.lock()) self->stopEngine();
    });
}

void AudioOutput::write(std::span<const uint8_t> bytes) {
    const int k = int(std::min<size_t>(bytes.size() / 2, size_t(1) << 30));
    std::lock_guard guard(lock);
    if (!m_running) return;
    // Trim on overflow: keep 10 ms beyond the largest pull, in whole frames.
    int projected = m_count + k;
    int limit = std::min(m_largestTake + 5760, ring);
    if (projected > limit) {
        int drop = std::min(std::max(projected - (m_largestTake + 960), 0), m_count);
        if (drop % 2) --drop;
        m_readIndex = (m_readIndex + drop) % ring;
        m_count -= drop;
    }
    const float scale = m_gain / 32768.0f;
    for (int i = 0; i < k && m_count < ring; ++i) {
        int16_t sample = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
        m_ring[(m_readIndex + m_count) % ring] = float(sample) * scale;
        ++m_count;
    }
}

void AudioOutput::render(uint32_t frames, std::span<float* const> buffers) {
    std::lock_guard guard(lock);
    const int n = int(std::min<uint32_t>(frames, ring));
    m_largestTake = std::min(std::max(m_largestTake, 2 * n), ring / 2);
    if (!m_playing && m_count >= m_largestTake + 960) {
        m_playing = true;
        m_targetFill = m_count;
        m_averageFill = m_count;
        m_rendersSinceSlip = 0;
    }
    bool repeat = false;
    if (m_playing) {
        m_averageFill += (m_count - m_averageFill) / 64;
        m_rendersSinceSlip += 1;
        if (m_rendersSinceSlip >= 4) {
            if (m_averageFill > m_targetFill + 192 && m_count > 2 * n + 2) {
                m_readIndex = (m_readIndex + 2) % ring;
                m_count -= 2;
                m_averageFill -= 2;
                m_rendersSinceSlip = 0;
            } else if (m_averageFill < m_targetFill - 192) {
                repeat = true;
                m_averageFill += 2;
                m_rendersSinceSlip = 0;
            }
        }
    }
    float* left = buffers.size() > 0 ? buffers[0] : nullptr;
    float* right = buffers.size() > 1 ? buffers[1] : nullptr;
    for (uint32_t i = 0; i < frames; ++i) {
        float values[2];
        for (int channel = 0; channel < 2; ++channel) {
            if (repeat && i == 0) {
                values[channel] = m_lastFrame[channel];
            } else if (m_playing && m_count >= 1) {
                values[channel] = m_ring[m_readIndex];
                m_readIndex = (m_readIndex + 1) % ring;
                m_count -= 1;
                m_lastFrame[channel] = values[channel];
            } else {
                values[channel] = 0;
            }
        }
        if (left) left[i] = values[0];
        if (right) right[i] = values[1];
    }
    if (m_count == 0) m_playing = false;
}

void AudioOutput::setGain(float gain) {
    std::lock_guard guard(lock);
    m_gain = gain;
}

AudioOutput::Status AudioOutput::status() {
    std::lock_guard guard(lock);
    return {m_count,       m_running, m_playing,    m_largestTake, m_targetFill,
            m_averageFill, m_gain,    m_generation, m_isShutDown};
}

bool AudioOutput::hasEngine() {
    return m_queue.sync([this] { return m_engine != nullptr; });
}

void AudioOutput::startEngine(bool logging) {
    auto format = audio::Format::standard(48000, 2);
    if (!format) return;
    std::shared_ptr<audio::Engine> engine = audio::currentSystem()->makeEngine();
    std::weak_ptr<AudioOutput> weak = weak_from_this();
    engine->attachSource(*format, [weak](uint32_t frames, std::span<float* const> buffers) {
        if (auto self = weak.lock()) {
            self->render(frames, buffers);
            return;
        }
        for (float* buffer : buffers) std::memset(buffer, 0, frames * sizeof(float));
    });
    try {
        engine->start();
    } catch (const audio::Error& error) {
        if (logging) writeTrace("audio", "no sound output: " + error.localizedDescription());
        std::lock_guard guard(lock);
        m_running = false;
        m_count = 0;
        return;
    }
    m_engine = engine;
    {
        std::lock_guard guard(lock);
        m_running = true;
        m_largestTake = 0;
    }
    watchForChanges(*engine, "the Mac's output changed");
}

void AudioOutput::stopEngine() {
    if (!m_engine) return;
    m_engine->setConfigurationChangeHandler(nullptr);
    m_engine->stop();
    m_engine.reset();
}

}  // namespace korvane
