#include "platform/audio/SimulatedSystem.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

namespace {

dispatch::Duration period(uint32_t frames, double rate) {
    double nanoseconds = double(frames) / rate * 1e9;
    return dispatch::Duration(std::max<int64_t>(1, int64_t(std::llround(nanoseconds))));
}

}  // namespace

// One engine: a render timer while it plays, a capture timer while its tap runs.
class SimulatedEngine final : public Engine, public std::enable_shared_from_this<SimulatedEngine> {
public:
    explicit SimulatedEngine(std::weak_ptr<SimulatedSystem> system) : m_system(std::move(system)) {}
    ~SimulatedEngine() override { stop(); }

    void attachSource(const Format& format, RenderBlock render) override {
        std::lock_guard guard(m_lock);
        m_sourceFormat = format;
        m_render = std::move(render);
    }

    Format inputFormat() override {
        auto system = m_system.lock();
        auto device = system ? system->inputDevice() : std::nullopt;
        if (!device) return Format{SampleFormat::float32, 0, 0, false};
        return Format::standard(device->sampleRate, device->channels).value_or(Format{});
    }

    void installTap(uint32_t bufferFrames, TapBlock tap) override {
        std::lock_guard guard(m_lock);
        m_tapFrames = std::clamp<uint32_t>(bufferFrames, 16, 65536);
        m_tap = std::move(tap);
    }

    void removeTap() override {
        std::optional<dispatch::TimerSource> timer;
        {
            std::lock_guard guard(m_lock);
            timer = std::move(m_captureTimer);
            m_captureTimer.reset();
        }
        timer.reset();  // waits for a capture in progress, which still uses the tap
        std::lock_guard guard(m_lock);
        m_tap = nullptr;
    }

    void start() override {
        auto system = m_system.lock();
        if (!system) throw Error("The audio system is gone.");
        std::lock_guard guard(m_lock);
        if (m_running) return;
        if (!m_render && !m_tap) throw Error("The audio engine has nothing to play or record.");
        auto output = system->outputDevice();
        auto input = system->inputDevice();
        if (m_render && !output) throw Error("There is no sound output device.");
        if (m_tap && !input) throw Error("There is no sound input device.");
        std::weak_ptr<SimulatedEngine> weak = weak_from_this();
        if (m_render) {
            if (!m_sourceFormat.isValid() || m_sourceFormat.sample != SampleFormat::float32 || m_sourceFormat.interleaved)
                throw Error("The sound format isn't one the output device plays.");
            m_framesPerPull = double(output->bufferFrames) * m_sourceFormat.sampleRate / output->sampleRate;
            m_pullRemainder = 0;
            size_t most = size_t(std::ceil(m_framesPerPull)) + 1;
            m_channels.assign(m_sourceFormat.channels, std::vector<float>(most, 0.0f));
            m_pointers.clear();
            for (auto& channel : m_channels) m_pointers.push_back(channel.data());
            m_renderTimer.emplace(dispatch::Queue("audio render"));
            m_renderTimer->setEventHandler([weak] {
                if (auto self = weak.lock()) self->pull();
            });
            auto interval = period(output->bufferFrames, output->sampleRate * output->speed);
            m_renderTimer->schedule(interval, interval);
            m_renderTimer->resume();
        }
        if (m_tap) {
            m_input = *input;
            m_tonePhase = 0;
            m_captureTimer.emplace(dispatch::Queue("audio capture"));
            m_captureTimer->setEventHandler([weak] {
                if (auto self = weak.lock()) self->capture();
            });
            auto interval = period(m_tapFrames, input->sampleRate);
            m_captureTimer->schedule(interval, interval);
            m_captureTimer->resume();
        }
        m_running = true;
    }

    void stop() override {
        std::optional<dispatch::TimerSource> render, capture;
        {
            std::lock_guard guard(m_lock);
            render = std::move(m_renderTimer);
            capture = std::move(m_captureTimer);
            m_renderTimer.reset();
            m_captureTimer.reset();
            m_running = false;
        }
        // Destroying the timers waits for a callback in progress.
        render.reset();
        capture.reset();
    }

    bool isRunning() override {
        std::lock_guard guard(m_lock);
        return m_running;
    }

    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard guard(m_lock);
        m_configurationHandler = std::move(handler);
    }

    // The system took a device away or changed it: the engine stops, as a real one does.
    void interrupt(bool output) {
        bool uses;
        {
            std::lock_guard guard(m_lock);
            uses = m_running && (output ? bool(m_render) : bool(m_tap));
        }
        if (uses) stop();
    }

    void notifyConfigurationChange() {
        std::function<void()> handler;
        {
            std::lock_guard guard(m_lock);
            handler = m_configurationHandler;
        }
        if (handler) handler();
    }

private:

    // On the render queue: the device asks for its buffers.
    // Firings the clock merged are lost, as a late device drops them.
    void pull() {
        auto system = m_system.lock();
        {
            double wanted = m_framesPerPull + m_pullRemainder;
            uint32_t frames = uint32_t(wanted);
            m_pullRemainder = wanted - double(frames);
            frames = std::min<uint32_t>(frames, uint32_t(m_channels.empty() ? 0 : m_channels[0].size()));
            m_render(frames, m_pointers);
            if (system) system->recordPlayed(frames, m_pointers);
        }
    }

    // On the capture queue: the device hands over its buffers.
    void capture() {
        Format format = Format::standard(m_input.sampleRate, m_input.channels).value_or(Format{});
        {
            PCMBuffer buffer(format, m_tapFrames);
            buffer.setFrameLength(m_tapFrames);
            double step = 2 * std::numbers::pi * m_input.toneFrequency / m_input.sampleRate;
            for (uint32_t frame = 0; frame < m_tapFrames; ++frame) {
                float value = 0;
                if (m_input.signal == SimulatedSystem::Signal::tone) {
                    value = m_input.toneAmplitude * float(std::sin(m_tonePhase));
                    m_tonePhase = std::fmod(m_tonePhase + step, 2 * std::numbers::pi);
                }
                for (uint32_t c = 0; c < m_input.channels; ++c) buffer.floatChannel(c)[frame] = value;
            }
            m_tap(buffer);
        }
    }

    std::weak_ptr<SimulatedSystem> m_system;
    std::mutex m_lock;
    bool m_running = false;
    Format m_sourceFormat;
    RenderBlock m_render;
    TapBlock m_tap;
    uint32_t m_tapFrames = 1024;
    std::function<void()> m_configurationHandler;
    std::optional<dispatch::TimerSource> m_renderTimer, m_captureTimer;
    // Touched by the render queue only while the render timer exists.
    double m_framesPerPull = 0, m_pullRemainder = 0;
    std::vector<std::vector<float>> m_channels;
    std::vector<float*> m_pointers;
    // Touched by the capture queue only while the capture timer exists.
    SimulatedSystem::InputDevice m_input;
    double m_tonePhase = 0;
};

SimulatedSystem::SimulatedSystem() : SimulatedSystem(Settings{}) {}

SimulatedSystem::SimulatedSystem(Settings settings) : m_settings(std::move(settings)) {}

SimulatedSystem::~SimulatedSystem() = default;

std::shared_ptr<Engine> SimulatedSystem::makeEngine() {
    auto engine = std::make_shared<SimulatedEngine>(weak_from_this());
    std::lock_guard guard(m_lock);
    std::erase_if(m_engines, [](const std::weak_ptr<SimulatedEngine>& e) { return e.expired(); });
    m_engines.push_back(engine);
    return engine;
}

void SimulatedSystem::requestCaptureAccess(std::function<void(bool granted)> answer) {
    bool allowed;
    {
        std::lock_guard guard(m_lock);
        ++m_captureRequests;
        allowed = m_settings.captureAllowed;
    }
    dispatch::global().async([answer = std::move(answer), allowed] { answer(allowed); });
}

void SimulatedSystem::interruptEngines(bool output) {
    std::vector<std::shared_ptr<SimulatedEngine>> engines;
    {
        std::lock_guard guard(m_lock);
        for (auto& weak : m_engines)
            if (auto engine = weak.lock()) engines.push_back(engine);
    }
    std::vector<std::shared_ptr<SimulatedEngine>> affected;
    for (auto& engine : engines)
        if (engine->isRunning()) {
            engine->interrupt(output);
            affected.push_back(engine);
        }
    for (auto& engine : affected) engine->notifyConfigurationChange();
}

void SimulatedSystem::setOutputDevice(std::optional<OutputDevice> device) {
    {
        std::lock_guard guard(m_lock);
        m_settings.output = device;
    }
    interruptEngines(true);
}

void SimulatedSystem::setInputDevice(std::optional<InputDevice> device) {
    {
        std::lock_guard guard(m_lock);
        m_settings.input = device;
    }
    interruptEngines(false);
}

void SimulatedSystem::setCaptureAllowed(bool allowed) {
    std::lock_guard guard(m_lock);
    m_settings.captureAllowed = allowed;
}

std::optional<SimulatedSystem::OutputDevice> SimulatedSystem::outputDevice() const {
    std::lock_guard guard(m_lock);
    return m_settings.output;
}

std::optional<SimulatedSystem::InputDevice> SimulatedSystem::inputDevice() const {
    std::lock_guard guard(m_lock);
    return m_settings.input;
}

void SimulatedSystem::recordPlayed(uint32_t frames, std::span<float* const> buffers) {
    std::lock_guard guard(m_lock);
    ++m_renderCalls;
    if (m_settings.playedLimit == 0) return;
    for (uint32_t i = 0; i < frames; ++i) {
        m_played.push_back(buffers.size() > 0 ? buffers[0][i] : 0.0f);
        m_played.push_back(buffers.size() > 1 ? buffers[1][i] : 0.0f);
    }
    while (m_played.size() > m_settings.playedLimit) m_played.pop_front();
}

std::vector<float> SimulatedSystem::played() const {
    std::lock_guard guard(m_lock);
    return {m_played.begin(), m_played.end()};
}

void SimulatedSystem::clearPlayed() {
    std::lock_guard guard(m_lock);
    m_played.clear();
}

uint64_t SimulatedSystem::renderCalls() const {
    std::lock_guard guard(m_lock);
    return m_renderCalls;
}

uint64_t SimulatedSystem::captureRequests() const {
    std::lock_guard guard(m_lock);
    return m_captureRequests;
}

size_t SimulatedSystem::runningEngines() const {
    std::vector<std::shared_ptr<SimulatedEngine>> engines;
    {
        std::lock_guard guard(m_lock);
        for (auto& weak : m_engines)
            if (auto engine = weak.lock()) engines.push_back(engine);
    }
    return size_t(std::count_if(engines.begin(), engines.end(), [](auto& e) { return e->isRunning(); }));
}

}  // namespace audio
