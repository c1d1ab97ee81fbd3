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
#include "hypervisor/usb/XHCIController.h"
#include "platform/audio/SimulatedSystem.h"
#include "platform/dispatch/VirtualClock.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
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

namespace korvane {
namespace {

std::filesystem::path fuzzMedium(const char* name, size_t bytes) {
    auto path = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\x33');
    return path;
}

}  // namespace

void fuzzStorageCommands(std::span<const uint8_t> input) {
    static const std::filesystem::path disk = fuzzMedium("korvane-fuzz-scsi-disk-", 64 * 512);
    static const std::filesystem::path dvd = fuzzMedium("korvane-fuzz-scsi-dvd-", 16 * 2048);
    USBStorage devices[] = {{disk, false, 4, "Brisel USB Disk"}, {dvd, true, 3, "Brisel DVD-ROM"}};
    // Each step: a selector byte, a 16-bit length, then that many bytes (as many as are left).
    size_t offset = 0;
    for (int count = 0; count < 512 && input.size() - offset >= 3; ++count) {
        const uint8_t selector = input[offset];
        const uint16_t length = uint16_t(input[offset + 1] | input[offset + 2] << 8);
        offset += 3;
        auto bytes = input.subspan(offset, std::min<size_t>(length, input.size() - offset));
        offset += bytes.size();
        USBStorage& device = devices[selector & 1];
        switch ((selector >> 1) % 4) {
        case 0: {
            // A command wrapper around the bytes (its length and direction from the selector).
            Bytes wrapper{0x55, 0x53, 0x42, 0x43, 1, 0, 0, 0, uint8_t(length), uint8_t(length >> 8), uint8_t(selector >> 7), 0,
                          uint8_t(selector & 0x80), 0, uint8_t(bytes.size())};
            wrapper.insert(wrapper.end(), bytes.begin(), bytes.end());
            wrapper.resize(std::max<size_t>(wrapper.size(), 31), 0);
            device.send(2, wrapper);
            break;
        }
        case 1: device.send(2, bytes); break;
        case 2:
            if (auto data = device.receive(1, length); data && data->size() > length) std::abort();
            break;
        default: {
            auto reply = device.runCommand(bytes, length);
            if (reply.data.size() > 2052 || reply.readLength > length) std::abort();
            if (selector & 0x80) device.restoreState(device.saveState());
            break;
        }
        }
    }
}

namespace {

// The fake guest RAM of the controller fuzzers and where the fixed structures lie in it.
constexpr uint64_t fuzzRAMBase = 0x40000000, fuzzRAMSize = 0x10000;
constexpr uint64_t fuzzContextArray = fuzzRAMBase + 0x100, fuzzSegmentTable = fuzzRAMBase + 0x200,
                   fuzzEventRing = fuzzRAMBase + 0x400, fuzzCommandRing = fuzzRAMBase + 0x800;

struct FuzzMachine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(fuzzRAMSize);
    std::shared_ptr<USBKeyboard> keyboard = std::make_shared<USBKeyboard>();
    std::shared_ptr<USBStorage> storage;
    std::unique_ptr<XHCIController> controller;
    uint64_t clock = 0;

    FuzzMachine() {
        static const std::filesystem::path medium = fuzzMedium("korvane-fuzz-xhci-disk-", 16 * 512);
        storage = std::make_shared<USBStorage>(medium, false, 4, "Brisel USB Disk");
        controller = std::make_unique<XHCIController>(GuestMemory{fuzzRAMBase, fuzzRAMSize, ram.data()},
                                                      std::vector<std::shared_ptr<USBDevice>>{keyboard, storage}, 2);
        controller->guestClock = [this] { return clock; };
        // A driver's usual start: contexts for every slot, one event segment, the command ring.
        auto put64 = [&](uint64_t at, uint64_t value) { std::memcpy(ram.data() + (at - fuzzRAMBase), &value, 8); };
        for (int slot = 1; slot <= 8; ++slot) put64(fuzzContextArray + 8 * uint64_t(slot), fuzzRAMBase + 0x1000 * uint64_t(slot));
        put64(fuzzSegmentTable, fuzzEventRing);
        put64(fuzzSegmentTable + 8, 32);
        controller->writeBAR(0, 0x70, 8, fuzzContextArray);
        controller->writeBAR(0, 0x1028, 4, 1);
        controller->writeBAR(0, 0x1030, 8, fuzzSegmentTable);
        controller->writeBAR(0, 0x1038, 8, fuzzEventRing);
        controller->writeBAR(0, 0x58, 8, fuzzCommandRing | 1);
        controller->writeBAR(0, 0x1020, 4, 2);
        controller->writeBAR(0, 0x40, 4, 5);
    }
    ~FuzzMachine() {
        std::lock_guard guard(controller->lock);
        controller->stop();
    }
    void check() {
        if (controller->heldEvents().size() > XHCIController::maximumHeldEvents) std::abort();
        for (const auto& [id, slot] : controller->slots())
            if (id < 1 || id > XHCIController::maximumSlots || slot.port < -1 || slot.port >= controller->portCount())
                std::abort();
    }
};

}  // namespace

void fuzzXHCIRings(std::span<const uint8_t> input) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    FuzzMachine machine;
    auto extra = std::make_shared<USBMouse>();
    // Each step: an operation byte and its operands.
    size_t offset = 0;
    auto take = [&](size_t bytes) -> std::span<const uint8_t> {
        if (input.size() - offset < bytes) return {};
        auto part = input.subspan(offset, bytes);
        offset += bytes;
        return part;
    };
    for (int count = 0; count < 2048 && offset < input.size(); ++count) {
        const uint8_t op = input[offset++];
        switch (op % 8) {
        case 0: {  // register write: 16-bit offset, 32-bit value
            auto b = take(6);
            if (b.empty()) return;
            const uint64_t at = uint64_t(b[0] | b[1] << 8) & (XHCIController::registersSize - 1);
            uint32_t value;
            std::memcpy(&value, b.data() + 2, 4);
            machine.controller->writeBAR(0, at, (op >> 3) & 1 ? 8 : 4, value);
            break;
        }
        case 1: {  // 16 bytes into RAM at a 16-byte aligned place
            auto b = take(18);
            if (b.empty()) return;
            const size_t at = size_t(b[0] | b[1] << 8) & (fuzzRAMSize - 16) & ~size_t(15);
            std::memcpy(machine.ram.data() + at, b.data() + 2, 16);
            break;
        }
        case 2: {  // doorbell: slot, target
            auto b = take(2);
            if (b.empty()) return;
            machine.controller->writeBAR(0, 0x2000 + 4 * uint64_t(b[0] % 10), 4, b[1]);
            break;
        }
        case 3: {  // a register read
            auto b = take(2);
            if (b.empty()) return;
            (void)machine.controller->readBAR(0, uint64_t(b[0] | b[1] << 8) & (XHCIController::registersSize - 1),
                                              1 << ((op >> 3) & 3));
            break;
        }
        case 4:  // a key: the keyboard's interrupt data
            machine.keyboard->key(uint8_t(0x04 + (op >> 3)), op & 0x80);
            break;
        case 5:  // a device comes and goes
            if (op & 0x80) machine.controller->detachDevice(extra);
            else (void)machine.controller->attachDevice(extra);
            break;
        case 6:  // time passes: isochronous ticks and MFINDEX move
            machine.clock += uint64_t(op) * 100'000;
            clock->advance(std::chrono::microseconds(op) * 100);
            break;
        default:  // a saved state taken and applied again
            machine.controller->restoreState(machine.controller->saveState());
            break;
        }
        machine.check();
    }
    dispatch::settle();
}

void fuzzXHCIState(std::span<const uint8_t> input) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    FuzzMachine machine;
    try {
        machine.controller->restoreState(input);
    } catch (const std::exception&) {
        return;  // refused whole: nothing to drive
    }
    machine.check();
    machine.controller->writeBAR(0, 0x2000, 4, 0);
    for (int slot = 1; slot <= 8; ++slot)
        for (int target = 1; target <= 31; ++target) machine.controller->writeBAR(0, 0x2000 + 4 * uint64_t(slot), 4, uint32_t(target));
    machine.keyboard->key(0x04, true);
    machine.controller->writeBAR(0, 0x1038, 8, fuzzEventRing | 8);
    clock->advance(std::chrono::milliseconds(4));
    machine.check();
    dispatch::settle();
}

}  // namespace korvane
