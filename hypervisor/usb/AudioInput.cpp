#include "hypervisor/usb/AudioInput.h"

#include "hypervisor/device/Trace.h"
#include "platform/audio/Converter.h"
#include "platform/audio/Engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace korvane {

namespace {
constexpr int ring = AudioInput::ringSamples;
constexpr int toneBlock = 4800;  // 100 ms
constexpr double toneStep = 0.05759586531581288;  // 440 Hz at 48 kHz, in radians per sample
constexpr double fullTurn = 6.283185307179586;
}  // namespace

std::shared_ptr<AudioInput> AudioInput::make() { return make(std::getenv("KORVANE_MIC_TONE") != nullptr); }

std::shared_ptr<AudioInput> AudioInput::make(bool tone) { return std::shared_ptr<AudioInput>(new AudioInput(tone)); }

AudioInput::AudioInput(bool tone) : m_tone(tone), m_queue("Korvane microphone") {}

AudioInput::~AudioInput() {
    m_toneTimer.reset();
    if (m_engine) {
        m_engine->setConfigurationChangeHandler(nullptr);
        m_engine->removeTap();
        m_engine->stop();
    }
}

bool AudioInput::generationIs(uint64_t generation) {
    std::lock_guard guard(lock);
    return m_generation == generation;
}

void AudioInput::start() {
    uint64_t generation;
    {
        std::lock_guard guard(lock);
        if (m_isShutDown) return;
        generation = ++m_generation;
        m_count = 0;
        m_primed = false;
        m_largestChunk = 0;
    }
    std::weak_ptr<AudioInput> weak = weak_from_this();
    if (m_tone) {
        m_queue.async([weak, generation] {
            auto self = weak.lock();
            if (self && self->generationIs(generation) && !self->m_toneTimer) self->startTone();
        });
        return;
    }
    dispatch::Queue queue = m_queue;
    audio::currentSystem()->requestCaptureAccess([weak, queue, generation](bool granted) {
        if (!granted) {
            writeTrace("audio", "no microphone: this Mac didn't allow it");
            return;
        }
        queue.async([weak, generation] {
            auto self = weak.lock();
            if (self && self->generationIs(generation) && !self->m_engine) self->startEngine(true);
        });
    });
}

void AudioInput::stop() { end(false); }

void AudioInput::shutdown() { end(true); }

void AudioInput::end(bool forGood) {
    {
        std::lock_guard guard(lock);
        if (forGood) m_isShutDown = true;
        ++m_generation;
    }
    std::weak_ptr<AudioInput> weak = weak_from_this();
    m_queue.async([weak] {
        if (auto self = weak.lock()) {
            self->stopEngine();
            self->m_toneTimer.reset();
        }
    });
}

void AudioInput::read(std::span<int16_t> samples) {
    std::fill(samples.begin(), samples.end(), int16_t(0));
    std::lock_guard guard(lock);
    if (!m_primed) {
        if (m_count < m_largestChunk + 960) return;
        m_primed = true;
    }
    int k = int(std::min<size_t>(samples.size(), size_t(m_count)));
    for (int i = 0; i < k; ++i) samples[size_t(i)] = m_ring[(m_readIndex + i) % ring];
    m_readIndex = (m_readIndex + k) % ring;
    m_count -= k;
    if (m_count == 0) m_primed = false;
}

void AudioInput::append(std::span<const int16_t> samples) {
    std::lock_guard guard(lock);
    m_largestChunk = int(std::min<size_t>(std::max<size_t>(size_t(m_largestChunk), samples.size()), 24000));
    for (int16_t sample : samples) {
        if (m_count == ring) {
            m_readIndex = (m_readIndex + 1) % ring;
            m_count = ring - 1;
        }
        m_ring[(m_readIndex + m_count) % ring] = sample;
        ++m_count;
    }
    if (m_count > 2 * m_largestChunk + 3360) {
        int keep = 2 * m_largestChunk + 960;
        m_readIndex = (m_readIndex + (m_count - keep)) % ring;
        m_count = keep;
    }
}

AudioInput::Status AudioInput::status() {
    std::lock_guard guard(lock);
    return {m_count, m_primed, m_largestChunk, m_generation, m_isShutDown};
}

bool AudioInput::hasEngine() {
    return m_queue.sync([this] { return m_engine != nullptr; });
}

bool AudioInput::hasToneTimer() {
    return m_queue.sync([this] { return m_toneTimer.has_value(); });
}

void AudioInput::startEngine(bool logging) {
    std::shared_ptr<audio::Engine> engine = audio::currentSystem()->makeEngine();
    audio::Format inputFormat = engine->inputFormat();
    auto target = audio::Format::make(audio::SampleFormat::int16, 48000, 1, true);
    std::shared_ptr<audio::Converter> converter;
    if (inputFormat.sampleRate > 0 && target) converter = audio::Converter::make(inputFormat, *target);
    if (!converter) {
        if (logging) writeTrace("audio", "no microphone input");
        return;
    }
    m_converter = converter;
    std::weak_ptr<AudioInput> weak = weak_from_this();
    // The tap keeps the converter it was made with, so dropping ours never races a conversion.
    engine->installTap(1024, [weak, converter](const audio::PCMBuffer& buffer) {
        if (auto self = weak.lock()) self->convert(buffer, *converter);
    });
    try {
        engine->start();
    } catch (const audio::Error& error) {
        engine->removeTap();
        if (logging) writeTrace("audio", "no microphone input: " + error.localizedDescription());
        return;
    }
    m_engine = engine;
    watchForChanges(*engine, "the Mac's input changed");
}

void AudioInput::stopEngine() {
    if (m_engine) {
        m_engine->setConfigurationChangeHandler(nullptr);
        m_engine->removeTap();
        m_engine->stop();
    }
    m_engine.reset();
    m_converter.reset();
}

// On the tap's thread.
void AudioInput::convert(const audio::PCMBuffer& buffer, audio::Converter& converter) {
    double rate = buffer.format().sampleRate;
    if (!(rate > 0)) return;
    double frames = std::floor(48000.0 * double(buffer.frameLength()) / rate) + 16;
    if (frames > double(audio::PCMBuffer::maximumFrames)) return;
    audio::PCMBuffer output(converter.outputFormat(), uint32_t(frames));
    if (output.frameCapacity() == 0) return;
    bool handedOver = false;
    audio::ConverterStatus status = converter.convert(output, [&](audio::InputStatus& answer) -> const audio::PCMBuffer* {
        if (handedOver) {
            answer = audio::InputStatus::noDataNow;
            return nullptr;
        }
        handedOver = true;
        answer = audio::InputStatus::haveData;
        return &buffer;
    });
    const int16_t* samples = output.int16Channel(0);
    if (status == audio::ConverterStatus::error || !samples) return;
    append({samples, output.frameLength()});
}

void AudioInput::startTone() {
    std::weak_ptr<AudioInput> weak = weak_from_this();
    m_toneTimer.emplace(m_queue);
    m_toneTimer->setEventHandler([weak] {
        if (auto self = weak.lock()) self->toneTick();
    });
    m_toneTimer->schedule(dispatch::now(), std::chrono::milliseconds(100), dispatch::Duration(0));
    m_toneTimer->resume();
}

// On the queue.
void AudioInput::toneTick() {
    std::array<int16_t, toneBlock> block;
    for (int16_t& sample : block) {
        sample = int16_t(8000.0 * std::sin(m_tonePhase));
        m_tonePhase += toneStep;
    }
    m_tonePhase = std::fmod(m_tonePhase, fullTurn);
    append(block);
}

}  // namespace korvane
