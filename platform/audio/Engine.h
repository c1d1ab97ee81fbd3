#pragma once
// The host audio engine as the sound devices use it: one source node that the output device pulls
// through a render callback, the input device's node with a tap that pushes buffers in the
// device's own format, a start that can fail, and a notice when the host's devices or their
// formats change. Engines come from the process's audio system, which also answers whether the
// user lets this program capture sound.
#include "platform/audio/Format.h"

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace audio {

// A failure of the host audio system, with a sentence for a person.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& description) : std::runtime_error(description) {}
    std::string localizedDescription() const { return what(); }
};

// Called on the engine's render thread with the frames wanted per channel and one buffer per
// channel of the source's format; it must fill them and must not block for long.
using RenderBlock = std::function<void(uint32_t frames, std::span<float* const> buffers)>;
// Called on the engine's capture thread with each buffer of the input device's format.
using TapBlock = std::function<void(const PCMBuffer& buffer)>;

class Engine {
public:
    virtual ~Engine();
    // Attaches a source node in `format` (the standard format) and connects it to the output
    // device's mixer. One source per engine; attaching again replaces it.
    virtual void attachSource(const Format& format, RenderBlock render) = 0;
    // The format of the input device's node on bus 0: a sample rate of 0 when there is no input.
    virtual Format inputFormat() = 0;
    // A tap on the input node's bus 0, delivering buffers of `bufferFrames` frames.
    virtual void installTap(uint32_t bufferFrames, TapBlock tap) = 0;
    virtual void removeTap() = 0;
    // Starts the devices the engine uses; throws Error when they can't run.
    virtual void start() = 0;
    // Stops the engine; once it returns, neither the render callback nor the tap runs again.
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    // The engine's configuration-change notice (any thread); an empty handler removes it.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

// The host's audio: where engines come from and who decides on capture.
class System {
public:
    virtual ~System();
    virtual std::shared_ptr<Engine> makeEngine() = 0;
    // Asks whether this program may capture sound; the answer comes once, on any thread.
    virtual void requestCaptureAccess(std::function<void(bool granted)> answer) = 0;
};

// The process's audio system: a simulated one unless another was installed.
std::shared_ptr<System> currentSystem();
void setSystem(std::shared_ptr<System> system);

// Installs a system for the life of the object and puts the previous one back afterwards.
class ScopedSystem {
public:
    explicit ScopedSystem(std::shared_ptr<System> system);
    ~ScopedSystem();
    ScopedSystem(const ScopedSystem&) = delete;
    ScopedSystem& operator=(const ScopedSystem&) = delete;

private:
    std::shared_ptr<System> m_previous;
};

}  // namespace audio
