#pragma once
// A host audio system without hardware: an output device that pulls from the engines' render
// callbacks on timers of the dispatch clock and records what they played, and an input device
// that pushes a tone or silence to the engines' taps the same way. Devices can be removed, added
// and changed at run time, which sends running engines their configuration-change notice, and the
// capture permission is a switch. Under a VirtualClock everything runs in virtual time.
#include "platform/audio/Engine.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace audio {

class SimulatedEngine;

class SimulatedSystem final : public System, public std::enable_shared_from_this<SimulatedSystem> {
public:
    struct OutputDevice {
        double sampleRate = 48000;
        uint32_t bufferFrames = 512;  // frames the device pulls per callback, at its own rate
        double speed = 1.0;           // how fast the device's clock runs against the dispatch clock
    };
    enum class Signal { silence, tone };
    struct InputDevice {
        double sampleRate = 48000;
        uint32_t channels = 1;
        Signal signal = Signal::silence;
        double toneFrequency = 440;
        float toneAmplitude = 0.25f;
    };
    struct Settings {
        std::optional<OutputDevice> output = OutputDevice{};
        std::optional<InputDevice> input = InputDevice{};
        bool captureAllowed = true;
        size_t playedLimit = 48000 * 2 * 10;  // samples of played sound kept (10 s of stereo)
    };

    SimulatedSystem();
    explicit SimulatedSystem(Settings settings);
    ~SimulatedSystem() override;

    std::shared_ptr<Engine> makeEngine() override;
    void requestCaptureAccess(std::function<void(bool granted)> answer) override;

    // A new device (or none) stops every running engine that uses that side, then every running
    // engine gets its configuration notice, as when the user picks another device.
    void setOutputDevice(std::optional<OutputDevice> device);
    void setInputDevice(std::optional<InputDevice> device);
    void setCaptureAllowed(bool allowed);

    // The most recent played sound, interleaved left and right, at most playedLimit samples.
    std::vector<float> played() const;
    void clearPlayed();
    uint64_t renderCalls() const;
    uint64_t captureRequests() const;
    size_t runningEngines() const;

private:
    friend class SimulatedEngine;
    std::optional<OutputDevice> outputDevice() const;
    std::optional<InputDevice> inputDevice() const;
    void recordPlayed(uint32_t frames, std::span<float* const> buffers);
    void interruptEngines(bool output);

    mutable std::mutex m_lock;
    Settings m_settings;
    std::deque<float> m_played;
    uint64_t m_renderCalls = 0;
    uint64_t m_captureRequests = 0;
    std::vector<std::weak_ptr<SimulatedEngine>> m_engines;
};

}  // namespace audio
