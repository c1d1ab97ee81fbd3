#pragma once
// Feeds the host's default input to the guest's microphone. Buffers the host pushes (in its own
// format) are converted to 48 kHz mono 16-bit and appended to a one-second ring; the guest's 1 ms
// reads are served once the ring holds 10 ms more than the largest buffer seen, and the oldest
// samples are trimmed when the fill grows past that. With KORVANE_MIC_TONE set, a 440 Hz test tone
// stands in for the host's input and no permission is asked.
//
// Engine and tone work runs on the serial queue "Korvane microphone"; a generation number makes
// late work of an older start do nothing.
#include "hypervisor/usb/AudioRestarts.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace audio {
class Converter;
class Engine;
class PCMBuffer;
}  // namespace audio

namespace korvane {

class AudioInput : public std::enable_shared_from_this<AudioInput>, private AudioRestarts<AudioInput> {
public:
    static constexpr int ringSamples = 48000;  // 1 s of mono at 48 kHz

    // Reads KORVANE_MIC_TONE now.
    static std::shared_ptr<AudioInput> make();
    static std::shared_ptr<AudioInput> make(bool tone);
    ~AudioInput();

    // Clears the ring and brings up the host input (after asking for permission) or the tone.
    void start();
    // Stops the host input or the tone at once (on the queue); the ring keeps what it holds.
    void stop();
    // For good: later starts do nothing.
    void shutdown();

    // Fills `samples` from the ring: zeros until it is primed, and where it runs short.
    void read(std::span<int16_t> samples);
    // Converted host input (or tone) arrives here.
    void append(std::span<const int16_t> samples);

    struct Status {
        int count;
        bool primed;
        int largestChunk;
        uint64_t generation;
        bool isShutDown;
    };
    Status status();
    // Whether an engine or the tone timer runs now (asked on the queue; not from the queue itself).
    bool hasEngine();
    bool hasToneTimer();

    std::mutex lock;  // guards the ring, generation, isShutDown, primed and largestChunk

private:
    explicit AudioInput(bool tone);
    void startEngine(bool logging);
    void stopEngine();
    void end(bool forGood);  // stop and shutdown: the run's generation ends, the engine and tone stop
    friend class AudioRestarts<AudioInput>;
    void convert(const audio::PCMBuffer& buffer, audio::Converter& converter);
    void startTone();
    void toneTick();
    bool generationIs(uint64_t generation);

    std::array<int16_t, ringSamples> m_ring{};
    int m_readIndex = 0;
    int m_count = 0;
    uint64_t m_generation = 0;
    bool m_isShutDown = false;
    bool m_primed = false;
    int m_largestChunk = 0;
    const bool m_tone;

    dispatch::Queue m_queue;
    // Only the queue touches these.
    std::shared_ptr<audio::Engine> m_engine;
    std::shared_ptr<audio::Converter> m_converter;
    double m_tonePhase = 0;
    std::optional<dispatch::TimerSource> m_toneTimer;
};

}  // namespace korvane
