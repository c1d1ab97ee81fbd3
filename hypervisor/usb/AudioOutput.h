#pragma once
// Plays the guest's speaker stream on the host's default output. The guest's USB frames write
// 1 ms packets into a ring; the host engine's render callback pulls buffers of its own size out
// of it. Playing begins once the ring holds 10 ms more than the largest pull seen, and one stereo
// frame is dropped or repeated now and then to follow the drift between the two clocks.
//
// Engine work (start, stop, restart after a device change) runs on the serial queue "Korvane
// audio"; a generation number makes queued or delayed work of an older start or stop do nothing.
#include "hypervisor/usb/AudioRestarts.h"
#include "platform/dispatch/Queue.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace audio {
class Engine;
}

namespace korvane {

class AudioOutput : public std::enable_shared_from_this<AudioOutput>, private AudioRestarts<AudioOutput> {
public:
    static constexpr int ringSamples = 24000;  // 250 ms of stereo at 48 kHz

    // Callbacks the host holds keep the output weakly, so it lives in a shared pointer.
    static std::shared_ptr<AudioOutput> make();
    ~AudioOutput();

    // Clears the ring and brings the host output up (if it isn't already) on the queue.
    void start();
    // Lets the host output go 2 s from now, unless a start comes first.
    void stop();
    // For good: later starts do nothing.
    void shutdown();

    // The guest's PCM: little-endian signed 16-bit, interleaved stereo. Dropped unless running.
    void write(std::span<const uint8_t> bytes);
    // The host's pull: `frames` per channel into one buffer per channel (left, right).
    void render(uint32_t frames, std::span<float* const> buffers);
    // The linear factor applied to samples as they are written.
    void setGain(float gain);

    struct Status {
        int count;
        bool running, playing;
        int largestTake, targetFill;
        double averageFill;
        float gain;
        uint64_t generation;
        bool isShutDown;
    };
    Status status();
    // Whether an engine exists now (asked on the queue; not from the queue itself).
    bool hasEngine();

    std::mutex lock;  // guards the ring and every field below it except the queue's own

private:
    AudioOutput();
    void startEngine(bool logging);
    void stopEngine();
    friend class AudioRestarts<AudioOutput>;

    std::array<float, ringSamples> m_ring{};
    int m_readIndex = 0;
    int m_count = 0;
    float m_gain = 1.0f;
    bool m_running = false;
    bool m_playing = false;
    int m_largestTake = 0;
    int m_targetFill = 0;
    double m_averageFill = 0;
    int m_rendersSinceSlip = 0;
    float m_lastFrame[2] = {0, 0};
    uint64_t m_generation = 0;
    bool m_isShutDown = false;

    dispatch::Queue m_queue;
    // Only the queue touches these two; the engine's configuration observer lives with it.
    std::shared_ptr<audio::Engine> m_engine;
};

}  // namespace korvane
