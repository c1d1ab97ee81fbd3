#pragma once
// Minimal models of the GPU, the xHCI controller and the USB audio device, with only what the
// machine calls on them. They stand in until those devices' own modules exist, and are not put on
// the PCI bus: the guest sees neither a GPU nor a USB controller yet.
#include <mutex>

namespace korvane {

class XHCIController {
public:
    std::recursive_mutex lock;
    void setIsochronousPaused(bool paused) { m_isochronousPaused = paused; }
    void stop() { m_stopped = true; }
    bool stopped() const { return m_stopped; }
    bool trace = false;

private:
    bool m_isochronousPaused = false;
    bool m_stopped = false;
};

class USBAudio {
public:
    USBAudio(bool hasSpeaker, bool hasMicrophone, bool speakerAllowed, bool microphoneAllowed)
        : hasSpeaker(hasSpeaker), hasMicrophone(hasMicrophone), m_speakerAllowed(speakerAllowed),
          m_microphoneAllowed(microphoneAllowed) {}
    std::mutex lock;
    const bool hasSpeaker, hasMicrophone;
    void setAllowed(bool speaker, bool microphone) {
        m_speakerAllowed = speaker;
        m_microphoneAllowed = microphone;
    }
    void stopOutput() { m_outputStopped = true; }
    void stopInput() { m_inputStopped = true; }

private:
    bool m_speakerAllowed, m_microphoneAllowed;
    bool m_outputStopped = false, m_inputStopped = false;
};

class VirtioGPU {
public:
    bool trace = false;
    // Tears down the accelerated 3D side; there is none without a renderer.
    void shutDown3D() {}
};

}  // namespace korvane
