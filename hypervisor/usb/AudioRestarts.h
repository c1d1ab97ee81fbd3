#pragma once
// What the speaker and the microphone do alike when the host's audio device changes under a
// running engine: stop it and start it again at once, and while that fails, again every second for
// as long as the start it belongs to is the latest (a newer start or stop bumps the generation).
// Stream is AudioInput or AudioOutput; all of this runs on the stream's queue.
#include "hypervisor/device/Trace.h"
#include "platform/audio/Engine.h"
#include "platform/dispatch/Queue.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace korvane {

template <class Stream>
class AudioRestarts {
protected:
    // The engine just started: a change of the host's device comes back to deviceChanged().
    void watchForChanges(audio::Engine& engine, const char* change) {
        std::weak_ptr<Stream> weak = stream().weak_from_this();
        dispatch::Queue queue = stream().m_queue;
        engine.setConfigurationChangeHandler([weak, queue, change] {
            queue.async([weak, change] {
                if (auto self = weak.lock()) self->deviceChanged(change);
            });
        });
    }

    void deviceChanged(const char* change) {
        Stream& self = stream();
        if (!self.m_engine) return;
        writeTrace("audio", change);
        self.stopEngine();
        self.startEngine(true);
        if (self.m_engine) return;
        uint64_t generation;
        {
            std::lock_guard guard(self.lock);
            generation = self.m_generation;
        }
        retryLater(generation);
    }

    void retryLater(uint64_t generation) {
        std::weak_ptr<Stream> weak = stream().weak_from_this();
        stream().m_queue.asyncAfter(std::chrono::seconds(1), [weak, generation] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock);
                if (self->m_generation != generation) return;
            }
            if (self->m_engine) return;
            self->startEngine(false);
            if (!self->m_engine) self->retryLater(generation);
        });
    }

private:
    Stream& stream() { return static_cast<Stream&>(*this); }
};

}  // namespace korvane
