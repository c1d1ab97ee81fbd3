#include "hypervisor/usb/Fuzzing.h"

#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "hypervisor/usb/CameraFeed.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/USBCamera.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/USBTablet.h"
#include "platform/audio/SimulatedSystem.h"
#include "platform/dispatch/VirtualClock.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvane {

namespace {

// A camera feed that hands over one picture of the right size whenever the fuzzer asks.
class ManualFeed final : public CameraFeed {
public:
    void start(const CameraRequest& request, std::function<void(std::vector<uint8_t>)> onPicture) override {
        m_request = request;
        m_onPicture = std::move(onPicture);
    }
    void stop() override { m_onPicture = nullptr; }
    void deliver() {
        if (m_onPicture) m_onPicture(std::vector<uint8_t>(m_request.pictureBytes(), 0x80));
    }

private:
    CameraRequest m_request;
    std::function<void(std::vector<uint8_t>)> m_onPicture;
};

// The parts of one fuzz step: a selector, an 8-byte setup packet, OUT data.
struct Step {
    uint8_t selector, requestType, request;
    uint16_t value, index, length;
    std::span<const uint8_t> data;
};

// Cuts the next step off the input; false at the end.
bool nextStep(std::span<const uint8_t> input, size_t& offset, Step& step) {
    if (input.size() - offset < 9) return false;
    auto setup = input.subspan(offset + 1, 8);
    step = {input[offset], setup[0], setup[1], uint16_t(setup[2] | setup[3] << 8), uint16_t(setup[4] | setup[5] << 8),
            uint16_t(setup[6] | setup[7] << 8), {}};
    offset += 9;
    if (!(step.requestType & 0x80)) {
        step.data = input.subspan(offset, std::min<size_t>(step.length, input.size() - offset));
        offset += step.data.size();
    }
    return true;
}

}  // namespace

void fuzzDeviceRequests(std::span<const uint8_t> input) {
    // The camera's staleness rule reads the clock: keep it still.
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    static const std::filesystem::path medium = [] {
        auto path = std::filesystem::temp_directory_path() / ("korvane-fuzz-medium-" + std::to_string(getpid()));
        std::ofstream(path, std::ios::binary) << std::string(8192, '\0');
        return path;
    }();
    auto feed = std::make_shared<ManualFeed>();
    auto camera = std::make_shared<USBCamera>(feed);
    auto dongle = std::make_shared<USBBluetooth>(nullptr, std::array<uint8_t, 6>{}, BluetoothMode::lowEnergy);
    auto storage = std::make_shared<USBStorage>(medium, false, 4, "Brisel USB Disk");
    USBDevice* devices[] = {camera.get(), dongle.get(), storage.get()};
    size_t offset = 0;
    Step step;
    for (int count = 0; count < 1024 && nextStep(input, offset, step); ++count) {
        USBDevice& device = *devices[step.selector % 3];
        switch (step.selector >> 6) {
        case 0:
            if (auto answer = device.control(step.requestType, step.request, step.value, step.index, step.length,
                                             step.data);
                answer && answer->size() > 459)
                std::abort();  // the camera's configuration set is the longest answer
            break;
        case 1:
            if (auto data = device.receive(step.index & 0xF, step.length); data && data->size() > step.length)
                std::abort();
            break;
        case 2:
            device.transfer(step.index & 0xF, step.data, [](bool) {});
            feed->deliver();
            break;
        default:
            device.reset(step.value & 0x1F);
            break;
        }
    }
    dispatch::settle();
}

void fuzzHIDControl(std::span<const uint8_t> input) {
    USBKeyboard keyboard;
    USBTablet tablet;
    USBMouse mouse;
    HIDDevice* devices[] = {&keyboard, &tablet, &mouse};
    // Each step: a device selector, an 8-byte setup packet, then wLength OUT bytes (as many as
    // are left) for host-to-device requests.
    size_t offset = 0;
    for (int step = 0; step < 4096 && input.size() - offset >= 9; ++step) {
        const uint8_t selector = input[offset];
        auto setup = input.subspan(offset + 1, 8);
        offset += 9;
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
        const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        std::span<const uint8_t> data;
        if (!(requestType & 0x80)) {
            data = input.subspan(offset, std::min<size_t>(length, input.size() - offset));
            offset += data.size();
        }
        HIDDevice& device = *devices[selector % 3];
        switch (selector >> 6) {
        case 0: {
            auto answer = device.control(requestType, request, value, index, length, data);
            // Answers are small: descriptors and reports, never more than 255 bytes.
            if (answer && answer->size() > 255) std::abort();
            break;
        }
        case 1:
            if (auto report = device.receive(1, length); report && report->size() > 8) std::abort();
            break;
        case 2:
            keyboard.key(uint8_t(value), index & 1);
            tablet.move(double(int16_t(value)) / 1000, double(int16_t(index)) / 1000, uint8_t(length));
            mouse.move(int16_t(value) * 3, int16_t(index) * 3, uint8_t(length));
            break;
        default:
            device.reset(setup[0] & 1 ? 0 : 3);
            if (device.queuedReports() > HIDDevice::maximumReports) std::abort();
            break;
        }
    }
    // The state saved after all that restores into a fresh device.
    USBKeyboard restored;
    restored.restoreState(keyboard.saveState());
}

void fuzzAudioDevice(std::span<const uint8_t> input) {
    // The host's audio is simulated and its devices run on a clock that moves only when asked.
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto system = std::make_shared<audio::SimulatedSystem>(audio::SimulatedSystem::Settings{
        audio::SimulatedSystem::OutputDevice{44100, 441},
        audio::SimulatedSystem::InputDevice{44100, 2, audio::SimulatedSystem::Signal::tone}, true, 4096});
    audio::ScopedSystem scopedSystem(system);
    USBAudio both(true, true, true, true), speaker(true, false, true, false), microphone(false, true, false, true);
    USBAudio* devices[] = {&both, &speaker, &microphone};
    size_t offset = 0;
    Step step;
    for (int count = 0; count < 1024 && nextStep(input, offset, step); ++count) {
        USBAudio& device = *devices[(step.selector & 0x3F) % 3];
        switch (step.selector >> 6) {
        case 0:
            if (auto answer = device.control(step.requestType, step.request, step.value, step.index, step.length,
                                             step.data);
                answer && answer->size() > 184)
                std::abort();  // the configuration set with both functions is the longest answer
            break;
        case 1: {
            int length = int(step.length) - 0x100;  // negative lengths too
            if (auto data = device.receive(step.index & 0xF, length);
                data && (data->size() > 96 || int(data->size()) > std::max(length, 0)))
                std::abort();
            break;
        }
        case 2:
            device.transfer(step.index & 0xF, step.data, [](bool success) {
                if (!success) std::abort();
            });
            break;
        default:
            switch (step.value & 3) {
            case 0: {
                std::lock_guard guard(device.lock);
                device.setAllowed(step.index & 1, step.index & 2);
                break;
            }
            case 1: clock->advance(std::chrono::milliseconds(step.index & 0x3FF)); break;
            case 2: device.restoreState(device.saveState()); break;
            default:
                try {
                    device.restoreState(step.data);
                } catch (const std::exception&) {
                }
                break;
            }
        }
        USBAudio::Status status = device.status();
        if (status.volume < USBAudio::minimumVolume || status.volume > 0) std::abort();
        AudioOutput::Status output = device.output().status();
        if (output.count < 0 || output.count > AudioOutput::ringSamples) std::abort();
        AudioInput::Status input = device.input().status();
        if (input.count < 0 || input.count > AudioInput::ringSamples) std::abort();
    }
    for (USBAudio* device : devices) {
        device->stopOutput();
        device->stopInput();
    }
    dispatch::settle();
}

}  // namespace korvane
