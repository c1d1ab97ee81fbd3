#include "hypervisor/usb/USBAudio.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/device/StateRecord.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {


// Requests of the standard and Audio-Class sets that this device answers.
enum Request : uint8_t {
    GET_STATUS = 0x00,
    CLEAR_FEATURE = 0x01,
    SET_FEATURE = 0x03,
    SET_ADDRESS = 0x05,
    GET_DESCRIPTOR = 0x06,
    GET_CONFIGURATION = 0x08,
    SET_CONFIGURATION = 0x09,
    GET_INTERFACE = 0x0A,
    SET_INTERFACE = 0x0B,
};
enum ClassRequest : uint8_t { SET_CUR = 0x01, GET_CUR = 0x81, GET_MIN = 0x82, GET_MAX = 0x83, GET_RES = 0x84 };
constexpr uint8_t featureUnit = 2;
constexpr uint8_t muteControl = 1, volumeControl = 2;

Bytes makeDeviceDescriptor(bool hasMicrophone) {
    return {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x27, 0x06, uint8_t(hasMicrophone ? 0x06 : 0x05),
            0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
}

void append(Bytes& bytes, std::initializer_list<uint8_t> more) { bytes.insert(bytes.end(), more); }

void appendStreamingInterface(Bytes& bytes, uint8_t interface, uint8_t terminal, uint8_t channels,
                              std::initializer_list<uint8_t> endpoint) {
    append(bytes, {0x09, 0x04, interface, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00});
    append(bytes, {0x09, 0x04, interface, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00});
    append(bytes, {0x07, 0x24, 0x01, terminal, 0x01, 0x01, 0x00});
    append(bytes, {0x0B, 0x24, 0x02, 0x01, channels, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00});
    append(bytes, endpoint);
    append(bytes, {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
}

Bytes makeConfigurationDescriptor(bool hasSpeaker, bool hasMicrophone) {
    const uint8_t functions = uint8_t(hasSpeaker) + uint8_t(hasMicrophone);
    const uint8_t microphoneInterface = hasSpeaker ? 2 : 1;
    Bytes bytes{0x09, 0x02, 0x00, 0x00, uint8_t(1 + functions), 0x01, 0x00, 0xC0, 0x32};
    append(bytes, {0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
    const uint16_t headerLength = uint16_t(8 + functions + (hasSpeaker ? 31 : 0) + (hasMicrophone ? 21 : 0));
    append(bytes, {uint8_t(8 + functions), 0x24, 0x01, 0x00, 0x01, uint8_t(headerLength), uint8_t(headerLength >> 8),
                   functions});
    if (hasSpeaker) bytes.push_back(1);
    if (hasMicrophone) bytes.push_back(microphoneInterface);
    if (hasSpeaker) {
        append(bytes, {0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00});
        append(bytes, {0x0A, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00});
        append(bytes, {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x00});
    }
    if (hasMicrophone) {
        append(bytes, {0x0C, 0x24, 0x02, 0x04, 0x01, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
        append(bytes, {0x09, 0x24, 0x03, 0x05, 0x01, 0x01, 0x00, 0x04, 0x00});
    }
    if (hasSpeaker) appendStreamingInterface(bytes, 1, 0x01, 2, {0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00});
    if (hasMicrophone)
        appendStreamingInterface(bytes, microphoneInterface, 0x05, 1,
                                 {0x09, 0x05, 0x82, 0x05, 0x60, 0x00, 0x01, 0x00, 0x00});
    bytes[2] = uint8_t(bytes.size());
    bytes[3] = uint8_t(bytes.size() >> 8);
    return bytes;
}

Bytes little16(int16_t value) { return {uint8_t(uint16_t(value)), uint8_t(uint16_t(value) >> 8)}; }

[[noreturn]] void damaged(const std::string& problem) {
    throw EngineError::guest("The saved state of the USB audio device " + problem + ".");
}


}  // namespace

USBAudio::USBAudio(bool hasSpeaker, bool hasMicrophone, bool speakerAllowed, bool microphoneAllowed)
    : hasSpeaker(hasSpeaker),
      hasMicrophone(hasMicrophone),
      m_output(AudioOutput::make()),
      m_input(AudioInput::make()),
      m_speakerAllowed(speakerAllowed),
      m_microphoneAllowed(microphoneAllowed),
      m_deviceDescriptor(makeDeviceDescriptor(hasMicrophone)),
      m_configurationDescriptor(makeConfigurationDescriptor(hasSpeaker, hasMicrophone)) {}

USBAudio::~USBAudio() = default;

std::optional<Bytes> USBAudio::stringDescriptor(uint8_t index) const {
    switch (index) {
    case 0: return Bytes{0x04, 0x03, 0x09, 0x04};
    case 1: return usbStringDescriptor("Brisel");
    case 2: return usbStringDescriptor(hasMicrophone ? "Brisel Audio" : "Brisel Speakers");
    case 3: return usbStringDescriptor("brisel-audio");
    default: return std::nullopt;
    }
}

std::optional<Bytes> USBAudio::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                       uint16_t, std::span<const uint8_t> data) {
    std::lock_guard guard(lock);
    switch (requestType) {
    case 0x80:
    case 0x81:
        if (request == GET_DESCRIPTOR) {
            switch (value >> 8) {
            case 1: return m_deviceDescriptor;
            case 2: return m_configurationDescriptor;
            case 3: return stringDescriptor(uint8_t(value));
            default: return std::nullopt;
            }
        }
        if (request == GET_STATUS) return requestType == 0x80 ? Bytes{0x01, 0x00} : Bytes{0x00, 0x00};
        if (requestType == 0x80 && request == GET_CONFIGURATION) return Bytes{m_configuration};
        if (requestType == 0x81 && request == GET_INTERFACE) {
            int interface = index & 0xFF;
            bool on = (interface == speakerInterface() && m_streaming) ||
                      (interface == microphoneInterface() && m_recording);
            return Bytes{uint8_t(on ? 1 : 0)};
        }
        return std::nullopt;
    case 0x82:
        if (request == GET_STATUS) return Bytes{0x00, 0x00};
        return std::nullopt;
    case 0x00:
        if (request == SET_CONFIGURATION) {
            m_configuration = uint8_t(value);
            if (m_streaming) {
                m_streaming = false;
                writeTrace("audio", "stream stopped");
                m_output->stop();
            }
            if (m_recording && hasMicrophone) {
                m_recording = false;
                writeTrace("audio", "microphone stopped");
                m_input->stop();
            }
            return Bytes{};
        }
        if (request == CLEAR_FEATURE || request == SET_FEATURE || request == SET_ADDRESS) return Bytes{};
        return std::nullopt;
    case 0x01:
        if (request == SET_INTERFACE) {
            int interface = index & 0xFF;
            bool on = value == 1;
            if (interface == speakerInterface())
                setStreaming(on);
            else if (interface == microphoneInterface())
                setRecording(on);
            return Bytes{};
        }
        return std::nullopt;
    case 0x02:
        if (request == CLEAR_FEATURE || request == SET_FEATURE) return Bytes{};
        return std::nullopt;
    default:
        return classRequest(requestType, request, value, index, data);
    }
}

// Audio-Class requests to the feature unit (0x21, 0xA1) and to the endpoints (0x22, 0xA2).
std::optional<Bytes> USBAudio::classRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                            std::span<const uint8_t> data) {
    const uint8_t entity = uint8_t(index >> 8), selector = uint8_t(value >> 8);
    switch (requestType) {
    case 0x21:
        if (request != SET_CUR) return std::nullopt;
        if (entity != featureUnit) return Bytes{};
        if (selector == muteControl) {
            if (!data.empty()) m_muted = data[0] != 0;
            updateGain();
            return Bytes{};
        }
        if (selector == volumeControl) {
            if (data.size() < 2) return std::nullopt;
            int16_t volume = int16_t(uint16_t(data[0] | data[1] << 8));
            m_volume = std::clamp<int16_t>(volume, minimumVolume, 0);
            updateGain();
            return Bytes{};
        }
        return std::nullopt;
    case 0x22:
        if (request == SET_CUR) return Bytes{};
        return std::nullopt;
    case 0xA1:
        if (request < GET_CUR || request > GET_RES || entity != featureUnit) return std::nullopt;
        if (selector == volumeControl) {
            switch (request) {
            case GET_CUR: return little16(m_volume);
            case GET_MIN: return little16(minimumVolume);
            case GET_MAX: return little16(0);
            default: return little16(256);
            }
        }
        if (selector == muteControl) return Bytes{uint8_t(m_muted ? 1 : 0)};
        return std::nullopt;
    case 0xA2:
        if (request == GET_CUR) return Bytes{0x80, 0xBB, 0x00};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Bytes> USBAudio::receive(int endpoint, int length) {
    bool allowed;
    {
        std::lock_guard guard(lock);
        if (endpoint != microphoneEndpoint || !m_recording) return std::nullopt;
        allowed = m_microphoneAllowed;
    }
    const int n = std::clamp(length, 0, largestMicrophonePacket);
    if (!allowed) return Bytes(size_t(n), 0);
    int16_t samples[largestMicrophonePacket / 2];
    const size_t count = size_t(n / 2);
    m_input->read({samples, count});
    Bytes bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        bytes[2 * i] = uint8_t(uint16_t(samples[i]));
        bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    return bytes;
}

void USBAudio::send(int, std::span<const uint8_t> data) {
    {
        std::lock_guard guard(lock);
        if (!m_speakerAllowed) return;
    }
    m_output->write(data);
}

void USBAudio::transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) {
    send(endpoint, data);
    if (completion) completion(true);
}

void USBAudio::setAllowed(bool speaker, bool microphone) {
    if (speaker != m_speakerAllowed) {
        m_speakerAllowed = speaker;
        if (m_streaming) speaker ? m_output->start() : m_output->stop();
    }
    if (microphone != m_microphoneAllowed) {
        m_microphoneAllowed = microphone;
        if (m_recording) microphone ? m_input->start() : m_input->stop();
    }
}

void USBAudio::stopOutput() { m_output->shutdown(); }

void USBAudio::stopInput() { m_input->shutdown(); }

void USBAudio::setStreaming(bool on) {
    if (m_streaming == on) return;
    m_streaming = on;
    writeTrace("audio", on ? "stream started" : "stream stopped");
    if (on && m_speakerAllowed)
        m_output->start();
    else
        m_output->stop();
}

void USBAudio::setRecording(bool on) {
    if (m_recording == on || !hasMicrophone) return;
    m_recording = on;
    writeTrace("audio", on ? "microphone started" : "microphone stopped");
    if (on && m_microphoneAllowed)
        m_input->start();
    else
        m_input->stop();
}

void USBAudio::updateGain() {
    float gain = 0;
    if (!m_muted && m_volume != minimumVolume) gain = float(std::pow(10.0, double(m_volume) / 256.0 / 20.0));
    m_output->setGain(gain);
}

USBAudio::Status USBAudio::status() {
    std::lock_guard guard(lock);
    return {m_configuration, m_streaming, m_recording, m_muted, m_volume, m_speakerAllowed, m_microphoneAllowed};
}

namespace {
// Records from before the microphone lack "recording".
struct SavedAudio {
    uint8_t configuration = 0;
    bool streaming = false, muted = false, recording = false;
    int16_t volume = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("configuration", configuration);
        c.field("streaming", streaming);
        c.field("muted", muted);
        c.field("volume", volume);
        c.fieldOr("recording", recording);
    }
};
}  // namespace

std::vector<uint8_t> USBAudio::saveState() {
    SavedAudio saved;
    {
        std::lock_guard guard(lock);
        saved.configuration = m_configuration;
        saved.streaming = m_streaming;
        saved.muted = m_muted;
        saved.volume = m_volume;
        saved.recording = m_recording;
    }
    return saveRecord(saved);
}

void USBAudio::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedAudio>(data, "USB audio device");
    if (saved.volume < minimumVolume || saved.volume > 0) damaged("has no volume of -15360 to 0");
    std::lock_guard guard(lock);
    m_configuration = saved.configuration;
    m_muted = saved.muted;
    m_volume = saved.volume;
    updateGain();
    setStreaming(saved.streaming);
    setRecording(saved.recording);
}

}  // namespace korvane
