#pragma once
// The machine's USB Audio Class 1.0 device: a speaker (48 kHz, 16-bit stereo playback) and a
// microphone (48 kHz, 16-bit mono capture), each present or not, on one full-speed device. It
// answers the standard and Audio-Class requests, keeps the master mute and volume of its feature
// unit, and turns the host's output and input on and off as the guest selects the streaming
// interfaces' alternate settings, as far as the host allows sound to leave or enter.
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/usb/AudioInput.h"
#include "hypervisor/usb/AudioOutput.h"
#include "hypervisor/usb/USBDevice.h"

#include <memory>
#include <mutex>

namespace korvane {

class USBAudio final : public USBDevice, public Snapshotting {
public:
    static constexpr int16_t minimumVolume = -15360;  // -60 dB in 1/256 dB
    static constexpr int microphoneEndpoint = 2;
    static constexpr int largestMicrophonePacket = 96;  // 1 ms of mono at 48 kHz

    // Nothing starts until the guest selects an alternate setting.
    USBAudio(bool hasSpeaker, bool hasMicrophone, bool speakerAllowed, bool microphoneAllowed);
    ~USBAudio() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    // 1 ms of microphone samples from the IN endpoint while recording.
    std::optional<Bytes> receive(int endpoint, int length) override;
    // Speaker samples of the OUT endpoint, while the host allows them out.
    void send(int endpoint, std::span<const uint8_t> data) override;
    void transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) override;
    int speed() const override { return 1; }
    // The configuration, the streams and the settings survive a port reset: nothing to drop.
    void reset(int) override {}

    // Called with `lock` held. A permission that changes while its function streams starts or
    // stops the host side at once.
    void setAllowed(bool speaker, bool microphone);
    // Machine tear-down: shuts the host output and input down for good.
    void stopOutput();
    void stopInput();

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    const Bytes& deviceDescriptor() const { return m_deviceDescriptor; }
    const Bytes& configurationDescriptor() const { return m_configurationDescriptor; }
    AudioOutput& output() { return *m_output; }
    AudioInput& input() { return *m_input; }

    struct Status {
        uint8_t configuration;
        bool streaming, recording, muted;
        int16_t volume;
        bool speakerAllowed, microphoneAllowed;
    };
    Status status();

    std::mutex lock;  // guards every field that changes; taken before the output's or input's lock
    const bool hasSpeaker, hasMicrophone;

private:
    std::optional<Bytes> classRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                      std::span<const uint8_t> data);
    std::optional<Bytes> stringDescriptor(uint8_t index) const;
    int speakerInterface() const { return hasSpeaker ? 1 : 255; }
    int microphoneInterface() const { return hasMicrophone ? (hasSpeaker ? 2 : 1) : 255; }
    void setStreaming(bool on);
    void setRecording(bool on);
    void updateGain();

    uint8_t m_configuration = 0;
    bool m_streaming = false;
    bool m_muted = false;
    int16_t m_volume = 0;
    std::shared_ptr<AudioOutput> m_output;
    std::shared_ptr<AudioInput> m_input;
    bool m_recording = false;
    bool m_speakerAllowed, m_microphoneAllowed;
    const Bytes m_deviceDescriptor;
    const Bytes m_configurationDescriptor;
};

}  // namespace korvane
