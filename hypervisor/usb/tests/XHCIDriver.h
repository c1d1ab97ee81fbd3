#pragma once
// A small xHCI driver over fake guest RAM for the controller's tests: it lays out the context
// array, one event ring segment, the command ring and transfer rings the way a guest driver does,
// and reads the events back with their cycle bits.
#include "hypervisor/usb/XHCIController.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvane {

struct XHCIEvent {
    uint64_t parameter = 0;
    uint32_t status = 0, control = 0;
    int type() const { return int(control >> 10) & 0x3F; }
    int code() const { return int(status >> 24); }
    int slot() const { return int(control >> 24); }
    int dci() const { return int(control >> 16) & 0x1F; }
    uint32_t length() const { return status & 0xFFFFFF; }
};

class XHCIDriver {
public:
    static constexpr uint64_t ramBase = 0x40000000, ramSize = 1 << 20;
    static constexpr uint64_t contextArray = ramBase + 0x1000, segmentTable = ramBase + 0x2000,
                              eventRing = ramBase + 0x3000, commandRing = ramBase + 0x4000,
                              inputContext = ramBase + 0x8000, buffers = ramBase + 0x80000;
    static constexpr uint64_t deviceContext(int slot) { return ramBase + 0x10000 + 0x1000 * uint64_t(slot); }
    static constexpr uint64_t ringOf(int slot, int dci) { return ramBase + 0x20000 + 0x4000 * uint64_t(slot) + 0x200 * uint64_t(dci); }
    static constexpr int commandRingTRBs = 32;

    struct Ring {
        uint64_t base = 0;
        int size = 0;  // TRBs, the last one a Link back to the start
        int index = 0;
        bool cycle = true;
    };

    explicit XHCIDriver(std::vector<std::shared_ptr<USBDevice>> devices = {}, int emptyPorts = 4)
        : ram(ramSize), memory{ramBase, ramSize, ram.data()} {
        controller = std::make_unique<XHCIController>(memory, std::move(devices), emptyPorts);
        controller->sendMSI = [this](uint64_t address, uint32_t data) { msis.push_back({address, data}); };
        controller->setInterrupt = [this](bool level) { line = level; };
        controller->guestClock = [this] { return clock; };
    }

    uint32_t read(uint64_t offset) { return uint32_t(controller->readBAR(0, offset, 4)); }
    void write(uint64_t offset, uint32_t value) { controller->writeBAR(0, offset, 4, value); }
    void write64(uint64_t offset, uint64_t value) { controller->writeBAR(0, offset, 8, value); }
    uint32_t portStatus(int port) { return read(0x440 + 0x10 * uint64_t(port - 1)); }
    void writePortStatus(int port, uint32_t value) { write(0x440 + 0x10 * uint64_t(port - 1), value); }

    template <class T>
    T load(uint64_t address) const {
        return memory.load<T>(address).value();
    }
    template <class T>
    void store(uint64_t address, T value) {
        ASSERT_TRUE(memory.store(address, value));
    }
    void storeTRB(uint64_t address, uint64_t parameter, uint32_t status, uint32_t control) {
        store(address, parameter);
        store(address + 8, status);
        store(address + 12, control);
    }

    // Programs the event ring (one segment of eventTRBs), the context array and the command ring,
    // optionally with MSI, and starts the controller with interrupts on.
    void start(int eventTRBs = 64, bool withMSI = true) {
        if (withMSI) {
            auto& configuration = controller->configuration();
            configuration.write(0x84, 4, 0xFEE00000);
            configuration.write(0x88, 4, 0);
            configuration.write(0x8C, 2, 0x41);
            configuration.write(0x82, 2, 1);
        }
        write64(0x70, contextArray);
        write(0x78, 8);
        for (int slot = 1; slot <= 8; ++slot) store(contextArray + 8 * uint64_t(slot), deviceContext(slot));
        store(segmentTable, eventRing);
        store(segmentTable + 8, uint32_t(eventTRBs));
        eventTRBSize = eventTRBs;
        write(0x1028, 1);
        write64(0x1030, segmentTable);
        write64(0x1038, eventRing);
        write64(0x58, commandRing | 1);
        storeTRB(commandRing + 16 * (commandRingTRBs - 1), commandRing, 0, 6u << 10 | 2u);  // Link, toggle
        write(0x1020, 2);  // IE
        write(0x40, 1 | 4);  // R/S, INTE
    }

    // Events the controller has written since the last call, in order; the dequeue pointer
    // follows (EHB written back as the driver's interrupt handler does) unless told otherwise.
    std::vector<XHCIEvent> events(bool acknowledge = true) {
        std::vector<XHCIEvent> found;
        while (true) {
            const uint64_t at = eventRing + 16 * uint64_t(eventIndex);
            XHCIEvent event{load<uint64_t>(at), load<uint32_t>(at + 8), load<uint32_t>(at + 12)};
            if (bool(event.control & 1) != eventCycle) break;
            found.push_back(event);
            if (++eventIndex == eventTRBSize) {
                eventIndex = 0;
                eventCycle = !eventCycle;
            }
        }
        if (acknowledge) write64(0x1038, (eventRing + 16 * uint64_t(eventIndex)) | 8);
        return found;
    }

    // Places a command on the command ring, rings doorbell 0 and returns its completion.
    XHCIEvent command(uint64_t parameter, uint32_t status, uint32_t control) {
        const uint64_t at = commandRing + 16 * uint64_t(commandIndex);
        storeTRB(at, parameter, status, control | (commandCycle ? 1u : 0u));
        if (++commandIndex == commandRingTRBs - 1) {
            storeTRB(commandRing + 16 * (commandRingTRBs - 1), commandRing, 0, 6u << 10 | 2u | (commandCycle ? 1u : 0u));
            commandIndex = 0;
            commandCycle = !commandCycle;
        }
        write(0x2000, 0);
        for (const auto& event : events())
            if (event.type() == 33 && event.parameter == at) return event;
        ADD_FAILURE() << "no completion for the command at 0x" << std::hex << at;
        return {};
    }

    int enableSlot() {
        auto done = command(0, 0, 9u << 10);
        EXPECT_EQ(done.code(), 1);
        return done.slot();
    }

    // Address Device for a slot on a port, with EP0's ring at ringOf(slot, 1).
    int addressDevice(int slot, int port) {
        std::memset(ram.data() + (inputContext - ramBase), 0, 1056);
        store(inputContext + 4, uint32_t(3));  // A0, A1
        store(inputContext + 32 + 6, uint8_t(port));
        store(inputContext + 64 + 4, uint32_t(4u << 3 | 64u << 16));  // control endpoint, 64-byte packets
        rings[slot][1] = newRing(ringOf(slot, 1));
        store(inputContext + 64 + 8, ringOf(slot, 1) | 1);
        return command(inputContext, 0, 11u << 10 | uint32_t(slot) << 24).code();
    }

    // Configure Endpoint adding one endpoint of the xHCI EP Type with its ring.
    int configureEndpoint(int slot, int dci, int type, int ringTRBs = 32) {
        EXPECT_LE(ringTRBs, 32) << "rings of neighbouring endpoints lie 32 TRBs apart";
        std::memset(ram.data() + (inputContext - ramBase), 0, 1056);
        store(inputContext + 4, uint32_t(1u | 1u << dci));
        store(inputContext + 32 + 32 * uint64_t(dci) + 4, uint32_t(type) << 3 | 512u << 16);
        rings[slot][dci] = newRing(ringOf(slot, dci), ringTRBs);
        store(inputContext + 32 + 32 * uint64_t(dci) + 8, ringOf(slot, dci) | 1);
        return command(inputContext, 0, 12u << 10 | uint32_t(slot) << 24).code();
    }

    Ring newRing(uint64_t base, int size = 32) {
        std::memset(ram.data() + (base - ramBase), 0, 16 * size_t(size));
        storeTRB(base + 16 * uint64_t(size - 1), base, 0, 6u << 10 | 2u);
        return Ring{base, size, 0, true};
    }

    // Places a TRB on a transfer ring (with the ring's cycle) and returns its address; the Link at
    // the end is given its cycle as the ring wraps.
    uint64_t push(int slot, int dci, uint64_t parameter, uint32_t status, uint32_t control) {
        Ring& ring = rings[slot][dci];
        const uint64_t at = ring.base + 16 * uint64_t(ring.index);
        storeTRB(at, parameter, status, control | (ring.cycle ? 1u : 0u));
        if (++ring.index == ring.size - 1) {
            storeTRB(ring.base + 16 * uint64_t(ring.size - 1), ring.base, 0, 6u << 10 | 2u | (ring.cycle ? 1u : 0u));
            ring.index = 0;
            ring.cycle = !ring.cycle;
        }
        return at;
    }
    void doorbell(int slot, int target) { write(0x2000 + 4 * uint64_t(slot), uint32_t(target)); }

    int endpointState(int slot, int dci) { return int(load<uint32_t>(deviceContext(slot) + 32 * uint64_t(dci)) & 7); }

    std::vector<uint8_t> ram;
    GuestMemory memory;
    std::unique_ptr<XHCIController> controller;
    std::vector<std::pair<uint64_t, uint32_t>> msis;
    bool line = false;
    uint64_t clock = 0;  // guest nanoseconds
    std::map<int, std::map<int, Ring>> rings;

    int eventTRBSize = 64;
    int eventIndex = 0;
    bool eventCycle = true;
    int commandIndex = 0;
    bool commandCycle = true;
};

}  // namespace korvane
