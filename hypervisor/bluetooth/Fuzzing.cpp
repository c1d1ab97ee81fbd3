#include "hypervisor/bluetooth/Fuzzing.h"

#include "hypervisor/bluetooth/BluetoothATTServer.h"
#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/bluetooth/FakeHeartRateLink.h"
#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "platform/dispatch/VirtualClock.h"

#include <cstdlib>
#include <vector>

namespace korvane {

void fuzzHCICommands(std::span<const uint8_t> input) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    if (input.empty()) return;
    auto radio = std::make_shared<BluetoothFakeRadio>();
    auto controller = std::make_shared<BluetoothController>(
        radio, std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6},
        input[0] & 1 ? BluetoothController::Mode::lowEnergy : BluetoothController::Mode::dual);
    controller->sendEvent = [](std::vector<uint8_t> event) {
        // Every event is whole: code, length, that many parameters.
        if (event.size() < 2 || event.size() != size_t(event[1]) + 2) std::abort();
    };
    // Each step: a selector byte, then (for a command or an ACL packet) a packet of 3 + its third
// byte.
    size_t offset = 1;
    for (int count = 0; count < 512 && offset < input.size(); ++count) {
        const uint8_t selector = input[offset++];
        switch (selector % 4) {
        case 0: case 1: {
            const size_t length = offset + 2 < input.size() ? size_t(3) + input[offset + 2] : input.size() - offset;
            const size_t take = std::min(length, input.size() - offset);
            std::vector<uint8_t> packet(input.begin() + std::ptrdiff_t(offset), input.begin() + std::ptrdiff_t(offset + take));
            if (selector % 4 == 0) controller->receiveCommand(std::move(packet));
            else controller->receiveACL(std::move(packet));
            offset += take;
            break;
        }
        case 2: clock->advance(std::chrono::milliseconds(selector)); break;
        default: controller->setPaused(selector & 0x80); break;
        }
        dispatch::settle();
    }
    controller->resetLinks();
    dispatch::settle();
    controller.reset();
    clock->advance(std::chrono::seconds(10));
    dispatch::settle();
}

void fuzzATTServer(std::span<const uint8_t> input) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto link = std::make_shared<FakeHeartRateLink>();
    dispatch::Queue queue("Korvane Bluetooth");
    std::shared_ptr<BluetoothATTServer> server;
    queue.sync([&] {
        server = std::make_shared<BluetoothATTServer>(
            link, queue, 0.015,
            [&](std::vector<uint8_t> pdu) {
                // Nothing the server sends is longer than the MTU in force.
                if (pdu.empty() || int64_t(pdu.size()) > server->mtu()) std::abort();
            },
            [](std::string) {});
    });
    // Each step: a selector byte, then (for a PDU) a length byte and that many bytes.
    size_t offset = 0;
    for (int count = 0; count < 512 && offset < input.size(); ++count) {
        const uint8_t selector = input[offset++];
        switch (selector % 4) {
        case 0: case 1: {
            if (offset >= input.size()) break;
            const size_t length = std::min<size_t>(input[offset++], input.size() - offset);
            std::vector<uint8_t> pdu(input.begin() + std::ptrdiff_t(offset), input.begin() + std::ptrdiff_t(offset + length));
            offset += length;
            queue.async([&server, pdu] { server->receive(pdu); });
            break;
        }
        case 2: clock->advance(std::chrono::milliseconds(selector >> 2)); break;
        default:
            queue.async([&server, selector] {
                if (selector & 0x80) server->linkServicesChanged();
                else server->linkNotification(selector >> 2, std::vector<uint8_t>(selector >> 3, 0x5A));
            });
            break;
        }
        dispatch::settle();
    }
    clock->advance(std::chrono::seconds(2));
    dispatch::settle();
    queue.sync([&] { server->close(); });
    dispatch::settle();
}

}  // namespace korvane
