#pragma once
// The USB sound device: speaker and microphone, each present or not and allowed or not.
#include <mutex>

namespace korvane {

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

}  // namespace korvane
