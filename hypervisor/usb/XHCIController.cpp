#include "hypervisor/usb/XHCIController.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBDevice.h"
#include "hypervisor/usb/USBStorage.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

namespace korvane {

// What the closures handed to devices and timers hold: the controller while it lives. A closure
// keeps the anchor alive for as long as it runs; the controller's destructor drops its own
// reference and waits until no closure holds one any more.
struct XHCIController::Anchor {
    XHCIController* controller;
};

namespace {

// Register file layout.
constexpr uint64_t capLength = 0x40, operational = capLength, portRegisters = 0x440, protocolCapability = 0x800,
                   runtimeOffset = 0x1000, interrupter0 = 0x1020, doorbellOffset = 0x2000;
constexpr uint32_t runStop = 1u << 0, hostControllerReset = 1u << 1, interrupterEnable = 1u << 2;
constexpr uint32_t halted = 1u << 0, eventInterrupt = 1u << 3;

// TRB types and completion codes.
enum TRBType : int {
    normal = 1, setupStage = 2, dataStage = 3, statusStage = 4, isoch = 5, link = 6, eventData = 7,
    enableSlot = 9, disableSlot = 10, addressDevice = 11, configureEndpoint = 12, evaluateContext = 13,
    resetEndpoint = 14, stopEndpoint = 15, setDequeue = 16, resetDevice = 17, noOp = 23,
    transferEvent = 32, commandCompletion = 33, portStatusChange = 34,
};
enum Code : int {
    success = 1, transactionError = 4, trbError = 5, stallError = 6, noSlots = 9, shortPacket = 13,
    ringUnderrun = 14, ringOverrun = 15, commandRingStopped = 24, stoppedCode = 27,
};
enum EPState : int { disabled = 0, running = 1, haltedState = 2, stoppedState = 3 };

constexpr uint32_t cycleBit = 1u << 0, toggleCycle = 1u << 1, interruptOnShort = 1u << 2, chain = 1u << 4,
                   interruptOnCompletion = 1u << 5, immediateData = 1u << 6, deconfigure = 1u << 9,
                   blockEventInterrupt = 1u << 9;

int typeOf(const XHCIController::TRB& trb) { return int(trb.control >> 10) & 0x3F; }
bool cycleOf(const XHCIController::TRB& trb) { return trb.control & cycleBit; }
uint32_t lengthOf(const XHCIController::TRB& trb) { return trb.status & 0x1FFFF; }

// PORTSC of a port whose device has just arrived: Current Connect Status, Port Link State 7
// (Polling), Port Power and Connect Status Change, with the device's speed in bits 10-13.
uint32_t connectedPortStatus(const USBDevice& device) { return uint32_t(device.speed() & 0xF) << 10 | 0x202E1; }

// The immediate data of a TRB: the first min(length, 8) bytes of its parameter.
Bytes immediate(const XHCIController::TRB& trb) {
    Bytes data(std::min<size_t>(lengthOf(trb), 8));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(trb.parameter >> (8 * i));
    return data;
}

void traceLine(bool on, const char* format, auto... values) {
    if (!on) return;
    char line[200];
    std::snprintf(line, sizeof line, format, values...);
    writeTrace("xhci", line);
}

}  // namespace

XHCIController::XHCIController(GuestMemory memory, std::vector<std::shared_ptr<USBDevice>> devices, int emptyPorts)
    : m_configuration(0x1B36, 0x000D, 0x0C0330, 1, {{0, PCIConfiguration::BAR{registersSize, true, false}}}, 1),
      m_memory(memory),
      m_builtInPorts(int(devices.size())),
      m_anchor(std::make_shared<Anchor>(Anchor{this})) {
    m_configuration.writeUInt16(0x2C, 0x1B36);
    m_configuration.writeUInt16(0x2E, 0x000D);
    // PCI Express endpoint, capability version 2: drivers that look for it find it; nothing in it
    // is writable.
    uint8_t express[58] = {0x02, 0x00};
    m_configuration.addCapability(0x10, 0x40, express, {});
    m_configuration.addMSICapability(0x80);
    m_ports = std::move(devices);
    m_ports.resize(m_ports.size() + size_t(std::max(emptyPorts, 0)));
    m_portStatus.assign(m_ports.size(), emptyPortStatus);
    // The built-in devices arrive with the controller: no reset, no event.
    for (size_t index = 0; index < size_t(m_builtInPorts); ++index)
        if (m_ports[index]) plug(index, m_ports[index]);
}

XHCIController::~XHCIController() {
    {
        std::lock_guard guard(lock);
        for (auto& device : m_ports)
            if (device) device->setOnData({});
        if (m_isochronousTimer) m_isochronousTimer->cancel();
    }
    std::weak_ptr<Anchor> watch = m_anchor;
    m_anchor.reset();
    while (!watch.expired()) std::this_thread::yield();
    m_isochronousTimer.reset();
}

uint64_t XHCIController::now() const {
    if (guestClock) return guestClock();
    return uint64_t(dispatch::now().time_since_epoch().count());
}

// MARK: registers

uint64_t XHCIController::readBAR(int, uint64_t offset, int width) {
    std::lock_guard guard(lock);
    if (width < 1 || width > 8 || offset >= registersSize) return 0;
    if (width == 8) return uint64_t(readRegister(offset & ~uint64_t(3))) | uint64_t(readRegister((offset & ~uint64_t(3)) + 4)) << 32;
    // Registers are dwords; narrower accesses are cut from them.
    uint64_t value = readRegister(offset & ~uint64_t(3)) >> (8 * (offset & 3));
    return width == 4 ? uint32_t(value) : value & ((uint64_t(1) << (8 * width)) - 1);
}

void XHCIController::writeBAR(int, uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(lock);
    if (offset >= registersSize) return;
    if (width == 8) {
        writeRegister(offset, uint32_t(value));
        writeRegister(offset + 4, uint32_t(value >> 32));
    } else if (width == 1 || width == 2 || width == 4) {
        const uint64_t mask = width == 4 ? 0xFFFFFFFFu : (uint64_t(1) << (8 * width)) - 1;
        writeRegister(offset & ~uint64_t(3), uint32_t((value & mask) << (8 * (offset & 3))));
    }
}

uint32_t XHCIController::readRegister(uint64_t offset) {
    const uint32_t ports = uint32_t(m_ports.size());
    switch (offset) {
    case 0x00: return 0x0100u << 16 | uint32_t(capLength);  // HCIVERSION 1.0, CAPLENGTH
    case 0x04: return ports << 24 | 1u << 8 | uint32_t(maximumSlots);
    case 0x08: return 0xF0;         // ERST Max 15, no scratchpad buffers
    case 0x10: return 0x02000001;   // 64-bit addresses, 32-byte contexts, extended capabilities at 0x800
    case 0x14: return uint32_t(doorbellOffset);
    case 0x18: return uint32_t(runtimeOffset);
    case operational + 0x00: return m_command;
    case operational + 0x04: return m_status;
    case operational + 0x08: return 1;  // 4 KiB pages
    case operational + 0x14: return m_deviceNotification;
    case operational + 0x18: return m_commandRingRunning ? 8u : 0u;
    case operational + 0x30: return uint32_t(m_contextArray);
    case operational + 0x34: return uint32_t(m_contextArray >> 32);
    case operational + 0x38: return m_slotsEnabled;
    case protocolCapability + 0x0: return 0x02000002;  // USB 2.0, last capability
    case protocolCapability + 0x4: return 0x20425355;  // "USB "
    case protocolCapability + 0x8: return ports << 8 | 1;
    case runtimeOffset: return uint32_t(now() / 125000) & 0x3FFF;  // 125 µs microframes
    case interrupter0 + 0x00: return m_interrupterManagement;
    case interrupter0 + 0x04: return m_interrupterModeration;
    case interrupter0 + 0x08: return m_eventTableSize;
    case interrupter0 + 0x10: return uint32_t(m_eventTableBase);
    case interrupter0 + 0x14: return uint32_t(m_eventTableBase >> 32);
    case interrupter0 + 0x18: return uint32_t(m_eventDequeue) | (m_eventHandlerBusy ? 8u : 0u);
    case interrupter0 + 0x1C: return uint32_t(m_eventDequeue >> 32);
    default: break;
    }
    if (offset >= portRegisters && offset < portRegisters + 0x10 * uint64_t(ports) && offset % 0x10 == 0)
        return m_portStatus[size_t((offset - portRegisters) / 0x10)];
    return 0;
}

void XHCIController::writeRegister(uint64_t offset, uint32_t value) {
    traceLine(trace, "write 0x%llx = 0x%x", (unsigned long long)offset, value);
    switch (offset) {
    case operational + 0x00:
        if (value & hostControllerReset) {
            resetController();
            return;  // the reset completes at once: the bit reads back clear
        }
        m_command = value;
        if (value & runStop) {
            m_status &= ~halted;
            if (!m_stopped)
                for (size_t index = 0; index < m_portStatus.size(); ++index)
                    if (m_portStatus[index] & (1u << 17)) postPortChange(index);
        } else {
            // A driver that clears Run/Stop waits for this bit (a firmware at its exit does).
            m_status |= halted;
        }
        updateInterrupt();
        return;
    case operational + 0x04:
        m_status &= ~(value & 0x41C);
        updateInterrupt();
        return;
    case operational + 0x14: m_deviceNotification = value; return;
    case operational + 0x18:
    case operational + 0x1C:
        if (offset == operational + 0x18) writeCommandRingControl(value);
        else if (!m_commandRingRunning) m_commandRingPointer = (m_commandRingPointer & 0xFFFFFFFFu) | uint64_t(value) << 32;
        return;
    case operational + 0x30: m_contextArray = (m_contextArray & ~uint64_t(0xFFFFFFFF)) | (value & ~0x3Fu); return;
    case operational + 0x34: m_contextArray = (m_contextArray & 0xFFFFFFFF) | uint64_t(value) << 32; return;
    case operational + 0x38: m_slotsEnabled = value & 0xFF; return;
    case interrupter0 + 0x00:
        m_interrupterManagement = (m_interrupterManagement & ~2u) | (value & 2u);
        if (value & 1u) m_interrupterManagement &= ~1u;
        updateInterrupt();
        return;
    case interrupter0 + 0x04: m_interrupterModeration = value; return;
    case interrupter0 + 0x08: m_eventTableSize = value & 0xFFFF; return;
    case interrupter0 + 0x10: m_eventTableBase = (m_eventTableBase & ~uint64_t(0xFFFFFFFF)) | (value & ~0x3Fu); return;
    case interrupter0 + 0x14:
        m_eventTableBase = (m_eventTableBase & 0xFFFFFFFF) | uint64_t(value) << 32;
        m_eventSegment = m_eventIndex = 0;
        m_eventCycle = true;
        m_eventHandlerBusy = false;
        m_heldEvents.clear();
        return;
    case interrupter0 + 0x18: {
        m_eventDequeue = (m_eventDequeue & ~uint64_t(0xFFFFFFFF)) | (value & ~0xFu);
        flushHeldEvents();
        if (value & 8u) {
            m_eventHandlerBusy = false;
            auto enqueue = enqueueAddress();
            if ((enqueue && *enqueue != m_eventDequeue) || !m_heldEvents.empty()) {
                // Events the driver has not read yet: it hears about them again.
                m_eventHandlerBusy = true;
                m_interrupterManagement |= 1;
                m_status |= eventInterrupt;
                updateInterrupt();
            }
        }
        return;
    }
    case interrupter0 + 0x1C:
        m_eventDequeue = (m_eventDequeue & 0xFFFFFFFF) | uint64_t(value) << 32;
        flushHeldEvents();
        return;
    default: break;
    }
    if (offset >= portRegisters && offset < portRegisters + 0x10 * m_ports.size() && offset % 0x10 == 0) {
        writePortStatus(size_t((offset - portRegisters) / 0x10), value);
        return;
    }
    if (offset == doorbellOffset) {
        runCommandRing();
        return;
    }
    if (offset > doorbellOffset && offset < doorbellOffset + 4 * 256 && offset % 4 == 0)
        ringDoorbell(int((offset - doorbellOffset) / 4), int(value & 0xFF));
}

void XHCIController::writePortStatus(size_t index, uint32_t value) {
    const uint32_t old = m_portStatus[index];
    const uint32_t base = old & ~(value & 0x00FE0000u);
    if (value & (1u << 4)) {  // Port Reset: the port comes up enabled in U0
        m_portStatus[index] = (base & ~(0xFu << 5)) | 0x2 | (1u << 21);
        if (m_ports[index]) m_ports[index]->reset(0);
        if (!m_stopped) postPortChange(index);
        return;
    }
    if (value & (1u << 16)) {  // Link Write Strobe
        const uint32_t state = (value >> 5) & 0xF, oldState = (old >> 5) & 0xF;
        if (state == 0 && (oldState == 3 || oldState == 15)) {
            m_portStatus[index] = (base & ~(0xFu << 5)) | (1u << 22);
            if (!m_stopped) postPortChange(index);
        } else {
            m_portStatus[index] = (base & ~(0xFu << 5)) | state << 5;
        }
        return;
    }
    m_portStatus[index] = base;
}

void XHCIController::resetController() {
    m_command = 0;
    m_status = halted;
    m_commandRingRunning = false;
    m_slots.clear();
    m_interrupterManagement = m_interrupterModeration = 0;
    m_eventTableSize = 0;
    m_eventHandlerBusy = false;
    m_eventTableBase = m_eventDequeue = 0;
    m_heldEvents.clear();
    m_isochronousScheduled.clear();
    m_isochronousFrames.clear();
    for (size_t index = 0; index < m_ports.size(); ++index)
        m_portStatus[index] = m_ports[index] ? connectedPortStatus(*m_ports[index]) : emptyPortStatus;
    updateInterrupt();
}

void XHCIController::updateInterrupt() {
    const bool pending = (m_interrupterManagement & 3) == 3 && (m_command & interrupterEnable);
    auto target = m_configuration.msiTarget();
    if (!target) {
        setInterrupt(pending);
        return;
    }
    setInterrupt(false);
    if (pending) {
        m_interrupterManagement &= ~1u;
        sendMSI(target->address, target->data);
    }
}

// MARK: ports

bool XHCIController::portEventsAllowed() const { return (m_command & runStop) && !m_stopped; }

void XHCIController::postPortChange(size_t index) { postEvent(uint64_t(index + 1) << 24, 1u << 24, portStatusChange << 10); }

void XHCIController::plug(size_t index, const std::shared_ptr<USBDevice>& device) {
    device->setOnData([weak = std::weak_ptr<Anchor>(m_anchor), index] {
        if (auto anchor = weak.lock()) anchor->controller->deviceHasData(index);
    });
    m_ports[index] = device;
    m_portStatus[index] = connectedPortStatus(*device);
}

bool XHCIController::attachDevice(std::shared_ptr<USBDevice> device) {
    std::lock_guard guard(lock);
    if (!device || std::find(m_ports.begin(), m_ports.end(), device) != m_ports.end()) return false;
    for (size_t index = size_t(m_builtInPorts); index < m_ports.size(); ++index) {
        if (m_ports[index]) continue;
        device->reset(0);
        plug(index, device);
        if (portEventsAllowed()) postPortChange(index);
        return true;
    }
    return false;
}

void XHCIController::detachDevice(const std::shared_ptr<USBDevice>& device) {
    std::lock_guard guard(lock);
    auto found = std::find(m_ports.begin(), m_ports.end(), device);
    if (!device || found == m_ports.end()) return;
    size_t index = size_t(found - m_ports.begin());
    device->setOnData({});
    device->reset(0);
    m_ports[index] = nullptr;
    m_portStatus[index] = departedPortStatus;
    if (portEventsAllowed()) postPortChange(index);
}

void XHCIController::reconnectDevice(const std::shared_ptr<USBDevice>& device) {
    std::lock_guard guard(lock);
    auto found = std::find(m_ports.begin(), m_ports.end(), device);
    if (!device || found == m_ports.end()) return;
    size_t index = size_t(found - m_ports.begin());
    device->reset(0);
    m_portStatus[index] = connectedPortStatus(*device);
    if (portEventsAllowed()) postPortChange(index);
}

std::vector<std::shared_ptr<USBStorage>> XHCIController::storageDevices() {
    std::lock_guard guard(lock);
    std::vector<std::shared_ptr<USBStorage>> storage;
    for (const auto& device : m_ports)
        if (auto disk = std::dynamic_pointer_cast<USBStorage>(device)) storage.push_back(std::move(disk));
    return storage;
}

int XHCIController::portCount() {
    std::lock_guard guard(lock);
    return int(m_ports.size());
}

std::shared_ptr<USBDevice> XHCIController::portDevice(int port) {
    std::lock_guard guard(lock);
    if (port < 1 || size_t(port) > m_ports.size()) return nullptr;
    return m_ports[size_t(port) - 1];
}

uint32_t XHCIController::portStatus(int port) {
    std::lock_guard guard(lock);
    if (port < 1 || size_t(port) > m_portStatus.size()) return 0;
    return m_portStatus[size_t(port) - 1];
}

std::vector<XHCIController::HeldEvent> XHCIController::heldEvents() {
    std::lock_guard guard(lock);
    return {m_heldEvents.begin(), m_heldEvents.end()};
}

std::map<int, XHCIController::Slot> XHCIController::slots() {
    std::lock_guard guard(lock);
    return m_slots;
}

// MARK: event ring

std::optional<XHCIController::Segment> XHCIController::segment(uint32_t index) const {
    if (index >= m_eventTableSize) return std::nullopt;
    const uint64_t entry = m_eventTableBase + 16 * uint64_t(index);
    auto base = m_memory.load<uint64_t>(entry);
    auto size = m_memory.load<uint16_t>(entry + 8);
    if (!base || !size || *size == 0 || !m_memory.contains(entry, 16)) return std::nullopt;
    return Segment{*base & ~uint64_t(0x3F), *size};
}

std::optional<uint64_t> XHCIController::enqueueAddress() const {
    auto current = segment(m_eventSegment);
    if (!current) return std::nullopt;
    return current->base + 16 * uint64_t(m_eventIndex);
}

bool XHCIController::eventRingFull() const {
    auto current = segment(m_eventSegment);
    if (!current) return false;
    uint64_t next;
    if (m_eventIndex + 1 < current->size) {
        next = current->base + 16 * uint64_t(m_eventIndex + 1);
    } else {
        auto following = segment(m_eventSegment + 1 < m_eventTableSize ? m_eventSegment + 1 : 0);
        if (!following) return false;
        next = following->base;
    }
    return next == m_eventDequeue;
}

bool XHCIController::writeEvent(const HeldEvent& event) {
    auto current = segment(m_eventSegment);
    if (!current || m_eventIndex >= current->size) return false;
    uint8_t* slot = m_memory.writablePointer(current->base + 16 * uint64_t(m_eventIndex), 16);
    if (!slot) return false;
    std::memcpy(slot, &event.parameter, 8);
    std::memcpy(slot + 8, &event.status, 4);
    // The driver must never see the cycle bit before the rest of the event.
    std::atomic_thread_fence(std::memory_order_release);
    const uint32_t control = (event.control & ~cycleBit) | (m_eventCycle ? cycleBit : 0);
    std::memcpy(slot + 12, &control, 4);
    if (++m_eventIndex >= current->size) {
        m_eventIndex = 0;
        if (++m_eventSegment >= m_eventTableSize) {
            m_eventSegment = 0;
            m_eventCycle = !m_eventCycle;
        }
    }
    return true;
}

void XHCIController::raiseForEvent() {
    const bool wasBusy = m_eventHandlerBusy;
    m_eventHandlerBusy = true;
    m_interrupterManagement |= 1;
    m_status |= eventInterrupt;
    if (!wasBusy) updateInterrupt();
}

void XHCIController::postEvent(uint64_t parameter, uint32_t status, uint32_t control, bool interrupts) {
    traceLine(trace, "event type %d code %d slot %d ep %d (table size %d)", int(control >> 10) & 0x3F,
              int(status >> 24), int(control >> 24), int(control >> 16) & 0x1F, int(m_eventTableSize));
    if (m_eventTableSize == 0) return;
    const HeldEvent event{parameter, status, control, interrupts};
    if (!m_heldEvents.empty()) {
        if (m_heldEvents.size() < maximumHeldEvents) {
            m_heldEvents.push_back(event);
        } else {
            writeTrace("xhci", "event ring full for " + std::to_string(maximumHeldEvents) +
                                   " events: the driver isn't reading it, new events go");
        }
        return;
    }
    if (!eventRingFull()) {
        if (writeEvent(event) && interrupts) raiseForEvent();
        return;
    }
    const uint64_t host = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    if (!m_ringFullLogged || host - *m_ringFullLogged > 60'000'000'000ull) {
        m_ringFullLogged = host;
        writeTrace("xhci", "event ring full: events wait for the driver to read the ring");
    }
    m_heldEvents.push_back(event);
}

void XHCIController::postTransferEvent(uint64_t parameter, int code, uint32_t length, int slot, int dci,
                                       bool isEventData, bool interrupts) {
    postEvent(parameter, uint32_t(code) << 24 | (length & 0xFFFFFF),
              uint32_t(slot) << 24 | uint32_t(dci) << 16 | transferEvent << 10 | (isEventData ? 4u : 0u), interrupts);
}

void XHCIController::flushHeldEvents() {
    bool raise = false;
    while (!m_heldEvents.empty() && !eventRingFull()) {
        HeldEvent event = m_heldEvents.front();
        m_heldEvents.pop_front();
        if (!writeEvent(event)) break;  // that event is lost: the ring has no usable segment
        raise = raise || event.interrupts;
    }
    if (raise) raiseForEvent();
}

// MARK: command ring

std::optional<XHCIController::TRB> XHCIController::readTRB(uint64_t address) const {
    const uint8_t* bytes = m_memory.pointer(address, 16);
    if (!bytes) return std::nullopt;
    TRB trb;
    std::memcpy(&trb.control, bytes + 12, 4);
    // The cycle bit is tested before the rest is trusted.
    std::atomic_thread_fence(std::memory_order_acquire);
    std::memcpy(&trb.parameter, bytes, 8);
    std::memcpy(&trb.status, bytes + 8, 4);
    return trb;
}

void XHCIController::writeCommandRingControl(uint32_t value) {
    if (m_commandRingRunning) {
        if (value & 6u) {
            m_commandRingRunning = false;
            traceLine(trace, "command ring %s by the driver, at 0x%llx", (value & 4u) ? "aborted" : "stopped",
                      (unsigned long long)m_commandRingPointer);
            postEvent(m_commandRingPointer, uint32_t(commandRingStopped) << 24, commandCompletion << 10);
        }
        return;
    }
    m_commandRingPointer = (m_commandRingPointer & ~uint64_t(0xFFFFFFFF)) | (value & ~0x3Fu);
    m_commandRingCycle = value & 1u;
}

void XHCIController::runCommandRing() {
    m_commandRingRunning = true;
    int links = 0;
    for (int budget = 0; budget < ringBudget; ++budget) {
        auto trb = readTRB(m_commandRingPointer);
        if (!trb || cycleOf(*trb) != m_commandRingCycle) return;
        if (typeOf(*trb) == link) {
            m_commandRingPointer = trb->parameter & ~uint64_t(0xF);
            if (trb->control & toggleCycle) m_commandRingCycle = !m_commandRingCycle;
            if (++links >= 2) return;  // two links in a row: the rest waits for the next doorbell
            continue;
        }
        links = 0;
        auto [code, slot] = executeCommand(*trb);
        traceLine(trace, "command %d slot %d -> %d", typeOf(*trb), slot, code);
        postEvent(m_commandRingPointer, uint32_t(code) << 24, uint32_t(slot) << 24 | commandCompletion << 10);
        m_commandRingPointer += 16;
    }
}

std::pair<int, int> XHCIController::executeCommand(const TRB& trb) {
    const int s = int(trb.control >> 24), e = int(trb.control >> 16) & 0x1F;
    auto slot = m_slots.find(s);
    switch (typeOf(trb)) {
    case enableSlot:
        for (int id = 1; id <= maximumSlots; ++id)
            if (!m_slots.count(id)) {
                m_slots[id] = Slot{};
                return {success, id};
            }
        return {noSlots, s};
    case disableSlot:
        if (slot != m_slots.end()) {
            if (auto device = slotDevice(s)) device->reset(0);
            for (auto it = m_isochronousScheduled.begin(); it != m_isochronousScheduled.end();)
                it = (*it >> 8) == s ? m_isochronousScheduled.erase(it) : std::next(it);
            m_slots.erase(slot);
        }
        return {success, s};
    case addressDevice: return {addressSlot(s, trb.parameter & ~uint64_t(0xF)), s};
    case configureEndpoint:
        if (trb.control & deconfigure) {
            if (slot == m_slots.end()) return {trbError, s};
            for (int dci = 2; dci <= 31; ++dci) slot->second.rings.erase(dci);
            return {success, s};
        }
        return {configureEndpoints(s, trb.parameter & ~uint64_t(0xF), false), s};
    case evaluateContext: return {configureEndpoints(s, trb.parameter & ~uint64_t(0xF), true), s};
    case stopEndpoint:
        if (slot != m_slots.end() && endpointState(s, e) == running && slot->second.rings.count(e))
            postTransferEvent(slot->second.rings[e].pointer, stoppedCode, 0, s, e);
        [[fallthrough]];
    case resetEndpoint:
        if (e != 0 && deviceContext(s)) setEndpointState(s, e, stoppedState);
        if (auto device = slotDevice(s)) device->reset(e);
        return {success, s};
    case setDequeue:
        if (slot != m_slots.end()) {
            slot->second.rings[e] = Ring{trb.parameter & ~uint64_t(0xF), bool(trb.parameter & 1)};
            synchroniseDequeue(s, e);
            if (e != 0) setEndpointState(s, e, stoppedState);
            if (auto device = slotDevice(s)) device->reset(e);
        }
        return {success, s};
    case resetDevice:
        if (auto device = slotDevice(s)) device->reset(0);
        if (slot != m_slots.end()) slot->second.rings.clear();
        return {success, s};
    case noOp: return {success, s};
    default: return {trbError, s};
    }
}

std::optional<uint64_t> XHCIController::deviceContext(int slotID) const {
    if (slotID < 1 || slotID > maximumSlots) return std::nullopt;
    auto entry = m_memory.load<uint64_t>(m_contextArray + 8 * uint64_t(slotID));
    if (!entry) return std::nullopt;
    const uint64_t address = *entry & ~uint64_t(0x3F);
    if (!m_memory.contains(address, 1024)) return std::nullopt;
    return address;
}

int XHCIController::endpointState(int slotID, int dci) const {
    auto context = deviceContext(slotID);
    if (!context || dci < 1 || dci > 31) return disabled;
    return int(m_memory.load<uint32_t>(*context + 32 * uint64_t(dci)).value_or(0) & 7);
}

void XHCIController::setEndpointState(int slotID, int dci, int state) {
    auto context = deviceContext(slotID);
    if (!context || dci < 1 || dci > 31) return;
    const uint64_t at = *context + 32 * uint64_t(dci);
    uint32_t dword = m_memory.load<uint32_t>(at).value_or(0);
    (void)m_memory.store<uint32_t>(at, (dword & ~7u) | uint32_t(state));
}

int XHCIController::endpointType(int slotID, int dci) const {
    auto context = deviceContext(slotID);
    if (!context || dci < 1 || dci > 31) return 0;
    return int(m_memory.load<uint32_t>(*context + 32 * uint64_t(dci) + 4).value_or(0) >> 3) & 7;
}

std::shared_ptr<USBDevice> XHCIController::slotDevice(int slotID) const {
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || slot->second.port < 0 || size_t(slot->second.port) >= m_ports.size()) return nullptr;
    return m_ports[size_t(slot->second.port)];
}

int XHCIController::addressSlot(int slotID, uint64_t input) {
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || !m_memory.contains(input, 1056)) return trbError;
    auto context = deviceContext(slotID);
    if (!context) return trbError;
    uint8_t contexts[64];
    if (!m_memory.read(input + 32, contexts, 64) || !m_memory.write(*context, contexts, 64)) return trbError;
    const int port = contexts[6];
    if (port == 0 || size_t(port) > m_ports.size() || !m_ports[size_t(port) - 1]) return transactionError;
    slot->second.port = port - 1;
    (void)m_memory.store<uint32_t>(*context + 12, uint32_t(slotID) | 2u << 27);
    uint64_t dequeue;
    std::memcpy(&dequeue, contexts + 32 + 8, 8);
    slot->second.rings[1] = Ring{dequeue & ~uint64_t(0xF), bool(dequeue & 1)};
    setEndpointState(slotID, 1, running);
    return success;
}

int XHCIController::configureEndpoints(int slotID, uint64_t input, bool evaluate) {
    (void)evaluate;  // the same steps serve both commands
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || !m_memory.contains(input, 1056)) return trbError;
    auto context = deviceContext(slotID);
    if (!context) return trbError;
    const uint32_t drop = m_memory.load<uint32_t>(input).value_or(0), add = m_memory.load<uint32_t>(input + 4).value_or(0);
    for (int dci = 2; dci <= 31; ++dci)
        if (drop & (1u << dci)) {
            slot->second.rings.erase(dci);
            m_isochronousScheduled.erase(slotID << 8 | dci);
            setEndpointState(slotID, dci, disabled);
        }
    if (add & 1u) {
        uint8_t slotContext[32];
        const uint8_t address = m_memory.load<uint8_t>(*context + 12).value_or(0);
        if (m_memory.read(input + 32, slotContext, 32)) {
            const uint32_t dword3 = address | 3u << 27;
            std::memcpy(slotContext + 12, &dword3, 4);
            (void)m_memory.write(*context, slotContext, 32);
        }
    }
    for (int dci = 1; dci <= 31; ++dci) {
        if (!(add & (1u << dci))) continue;
        uint8_t endpoint[32];
        if (!m_memory.read(input + 32 * uint64_t(dci + 1), endpoint, 32)) continue;
        (void)m_memory.write(*context + 32 * uint64_t(dci), endpoint, 32);
        if (dci != 1 || !slot->second.rings.count(1)) {
            uint64_t dequeue;
            std::memcpy(&dequeue, endpoint + 8, 8);
            slot->second.rings[dci] = Ring{dequeue & ~uint64_t(0xF), bool(dequeue & 1)};
        }
        setEndpointState(slotID, dci, running);
    }
    return success;
}

// MARK: transfer rings

void XHCIController::ringDoorbell(int slotID, int target) {
    auto device = slotDevice(slotID);
    if (!device || target < 1 || target > 31) return;
    const int state = endpointState(slotID, target);
    if (deviceContext(slotID) && state == stoppedState) setEndpointState(slotID, target, running);
    // A halted endpoint waits for the driver's Reset Endpoint: the TDs after a stall are not its
    // to run until then.
    if (state == haltedState) return;
    if (target > 1 && (endpointType(slotID, target) == 1 || endpointType(slotID, target) == 5)) {
        setEndpointState(slotID, target, running);
        m_isochronousScheduled.insert(slotID << 8 | target);
        startIsochronousTimer();
        return;
    }
    if (!m_slots[slotID].rings.count(target)) return;
    if (target == 1) serveControl(slotID);
    else if (target & 1) serveIn(slotID, target);
    else serveOut(slotID, target);
}

std::optional<XHCIController::TD> XHCIController::readTD(const Ring& ring) const {
    TD td;
    uint64_t at = ring.pointer;
    bool cycle = ring.cycle;
    bool afterLink = false;
    for (int count = 0; count < ringBudget; ++count) {
        auto trb = readTRB(at);
        if (!trb || cycleOf(*trb) != cycle) return std::nullopt;
        if (typeOf(*trb) == link) {
            if (afterLink) return std::nullopt;  // a link to a link never ends a TD
            afterLink = true;
            at = trb->parameter & ~uint64_t(0xF);
            if (trb->control & toggleCycle) cycle = !cycle;
            continue;
        }
        afterLink = false;
        td.trbs.push_back(TDTRB{at, cycle, *trb});
        at += 16;
        if (!(trb->control & chain)) {
            td.next = Ring{at, cycle};
            return td;
        }
    }
    return std::nullopt;  // no end within the budget: the ring waits
}

void XHCIController::serveControl(int slotID) {
    auto device = slotDevice(slotID);
    Ring ring = m_slots[slotID].rings[1];
    std::optional<std::array<uint8_t, 8>> setup;
    Bytes answer;
    bool stalled = false, pending = false;
    uint32_t counter = 0;
    bool afterLink = false;
    auto halt = [&](const TDTRB& at) {
        postTransferEvent(at.address, stallError, 0, slotID, 1);
        setEndpointState(slotID, 1, haltedState);
        ring = Ring{at.address + 16, at.cycle};
    };
    for (int budget = 0; budget < ringBudget; ++budget) {
        auto trb = readTRB(ring.pointer);
        if (!trb || cycleOf(*trb) != ring.cycle) break;
        if (typeOf(*trb) == link) {
            if (afterLink) break;
            afterLink = true;
            ring.pointer = trb->parameter & ~uint64_t(0xF);
            if (trb->control & toggleCycle) ring.cycle = !ring.cycle;
            continue;
        }
        afterLink = false;
        const TDTRB at{ring.pointer, ring.cycle, *trb};
        const bool ioc = trb->control & interruptOnCompletion;
        const uint32_t length = lengthOf(*trb);
        ring.pointer += 16;
        switch (typeOf(*trb)) {
        case setupStage: {
            std::array<uint8_t, 8> packet;
            std::memcpy(packet.data(), &trb->parameter, 8);
            setup = packet;
            counter = 0;
            answer.clear();
            stalled = pending = false;
            const uint16_t wLength = uint16_t(packet[6] | packet[7] << 8);
            if ((packet[0] & 0x80) || wLength == 0) {
                auto reply = device ? device->control(packet[0], packet[1], uint16_t(packet[2] | packet[3] << 8),
                                                      uint16_t(packet[4] | packet[5] << 8), wLength, {})
                                    : std::nullopt;
                stalled = !reply;
                if (reply) {
                    answer = std::move(*reply);
                    if (answer.size() > wLength) answer.resize(wLength);
                }
            } else {
                pending = true;
            }
            if (ioc) postTransferEvent(at.address, success, 0, slotID, 1);
            break;
        }
        case dataStage: {
            if (stalled) {
                halt(at);
                budget = ringBudget;
                break;
            }
            if (trb->control & (1u << 16)) {  // IN
                const uint32_t copied = uint32_t(std::min<size_t>(length, answer.size() - std::min<size_t>(counter, answer.size())));
                if (copied) (void)m_memory.write(trb->parameter, answer.data() + counter, copied);
                counter += copied;
                if (copied == length) {
                    if (ioc) postTransferEvent(at.address, success, 0, slotID, 1);
                } else if (trb->control & (interruptOnShort | interruptOnCompletion)) {
                    postTransferEvent(at.address, shortPacket, length - copied, slotID, 1);
                }
            } else if (pending) {
                Bytes data;
                bool inside = true;
                if (trb->control & immediateData) {
                    data = immediate(*trb);
                } else if (length) {
                    data.resize(length);
                    inside = m_memory.read(trb->parameter, data.data(), length);
                }
                pending = false;
                if (!inside) {
                    // Data the controller can't read never reaches the device as if it were whole.
                    postTransferEvent(at.address, transactionError, length, slotID, 1);
                    setEndpointState(slotID, 1, haltedState);
                    stalled = true;
                    budget = ringBudget;
                    break;
                }
                counter += uint32_t(data.size());
                const auto& p = *setup;
                auto reply = device ? device->control(p[0], p[1], uint16_t(p[2] | p[3] << 8), uint16_t(p[4] | p[5] << 8),
                                                      uint16_t(data.size()), data)
                                    : std::nullopt;
                if (!reply) {
                    stalled = true;
                    halt(at);
                    budget = ringBudget;
                    break;
                }
                if (ioc) postTransferEvent(at.address, success, 0, slotID, 1);
            } else if (ioc) {
                postTransferEvent(at.address, success, 0, slotID, 1);
            }
            break;
        }
        case statusStage:
            if (stalled) {
                halt(at);
                budget = ringBudget;
            } else if (ioc) {
                postTransferEvent(at.address, success, 0, slotID, 1);
            }
            break;
        case eventData:
            if (ioc) {
                postTransferEvent(trb->parameter, stalled ? stallError : success, counter, slotID, 1, true);
                counter = 0;
            }
            break;
        default:
            if (ioc) postTransferEvent(at.address, success, 0, slotID, 1);
            break;
        }
    }
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || !slot->second.rings.count(1)) return;
    slot->second.rings[1] = ring;
    synchroniseDequeue(slotID, 1);
}

void XHCIController::serveIn(int slotID, int dci) {
    auto device = slotDevice(slotID);
    if (!device) return;
    const int endpoint = dci >> 1;
    Ring ring = m_slots[slotID].rings[dci];
    auto td = readTD(ring);
    if (td && device->isStalled(endpoint)) {
        const TDTRB& first = td->trbs.front();
        postTransferEvent(first.address, stallError, 0, slotID, dci);
        setEndpointState(slotID, dci, haltedState);
        ring = Ring{first.address + 16, first.cycle};
    } else {
        int trbs = 0;
        for (; td && trbs < ringBudget; td = readTD(ring)) {
            trbs += int(td->trbs.size());
            uint64_t length = 0;
            for (const auto& t : td->trbs)
                if (typeOf(t.trb) == normal) length += lengthOf(t.trb);
            auto data = device->receive(endpoint, int(std::min<uint64_t>(length, INT32_MAX)));
            if (!data) break;
            size_t offset = 0;
            uint32_t counter = 0;
            bool isShort = false;
            for (const auto& t : td->trbs) {
                const uint32_t control = t.trb.control;
                if (typeOf(t.trb) == normal) {
                    const uint32_t wanted = lengthOf(t.trb);
                    const uint32_t copied = uint32_t(std::min<size_t>(wanted, data->size() - offset));
                    if (copied) (void)m_memory.write(t.trb.parameter, data->data() + offset, copied);
                    offset += copied;
                    counter += copied;
                    if (copied == wanted) {
                        if (control & interruptOnCompletion) postTransferEvent(t.address, success, 0, slotID, dci);
                    } else {
                        isShort = true;
                        if (control & (interruptOnShort | interruptOnCompletion))
                            postTransferEvent(t.address, shortPacket, wanted - copied, slotID, dci);
                    }
                } else if (typeOf(t.trb) == eventData && (control & interruptOnCompletion)) {
                    postTransferEvent(t.trb.parameter, isShort ? shortPacket : success, counter, slotID, dci, true);
                }
            }
            ring = td->next;
        }
    }
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || !slot->second.rings.count(dci)) return;
    slot->second.rings[dci] = ring;
    synchroniseDequeue(slotID, dci);
}

void XHCIController::serveOut(int slotID, int dci) {
    auto device = slotDevice(slotID);
    if (!device) return;
    const int endpoint = dci >> 1;
    Ring ring = m_slots[slotID].rings[dci];
    int trbs = 0;
    for (auto td = readTD(ring); td && trbs < ringBudget; td = readTD(ring)) {
        trbs += int(td->trbs.size());
        Bytes data;
        std::vector<HeldEvent> events;
        std::optional<TDTRB> unreadable;
        for (const auto& t : td->trbs) {
            const uint32_t control = t.trb.control;
            if (typeOf(t.trb) == normal) {
                if (control & immediateData) {
                    Bytes bytes = immediate(t.trb);
                    data.insert(data.end(), bytes.begin(), bytes.end());
                } else if (uint32_t length = lengthOf(t.trb)) {
                    const uint8_t* bytes = m_memory.pointer(t.trb.parameter, length);
                    if (!bytes) {
                        unreadable = t;
                        break;
                    }
                    data.insert(data.end(), bytes, bytes + length);
                }
                if (control & interruptOnCompletion)
                    events.push_back({t.address, uint32_t(success) << 24,
                                      uint32_t(slotID) << 24 | uint32_t(dci) << 16 | transferEvent << 10, true});
            } else if (typeOf(t.trb) == eventData && (control & interruptOnCompletion)) {
                events.push_back({t.trb.parameter, uint32_t(success) << 24 | uint32_t(data.size() & 0xFFFFFF),
                                  uint32_t(slotID) << 24 | uint32_t(dci) << 16 | transferEvent << 10 | 4u, true});
            }
        }
        ring = td->next;
        if (unreadable) {
            // A TD with a buffer outside RAM is not sent with a piece missing.
            postTransferEvent(unreadable->address, transactionError, lengthOf(unreadable->trb), slotID, dci);
            setEndpointState(slotID, dci, haltedState);
            break;
        }
        device->transfer(endpoint, data,
                         [weak = std::weak_ptr<Anchor>(m_anchor), slotID, dci, events = std::move(events)](bool ok) {
                             auto anchor = weak.lock();
                             if (!anchor) return;
                             XHCIController& self = *anchor->controller;
                             std::lock_guard guard(self.lock);
                             if (self.m_stopped) return;
                             if (ok) {
                                 for (const auto& e : events) self.postEvent(e.parameter, e.status, e.control, e.interrupts);
                                 return;
                             }
                             if (!events.empty()) {
                                 const auto& e = events.front();
                                 self.postEvent(e.parameter, uint32_t(stallError) << 24, e.control, e.interrupts);
                             }
                             self.setEndpointState(slotID, dci, haltedState);
                         });
        if (endpointState(slotID, dci) == haltedState) break;
    }
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end() || !slot->second.rings.count(dci)) return;
    slot->second.rings[dci] = ring;
    synchroniseDequeue(slotID, dci);
}

void XHCIController::deviceHasData(size_t index) {
    std::lock_guard guard(lock);
    if (m_stopped || index >= m_ports.size() || !m_ports[index]) return;
    for (auto& [id, slot] : m_slots) {
        if (slot.port != int(index)) continue;
        for (int dci = 3; dci <= 31; dci += 2) {
            auto found = m_slots.find(id);
            if (found == m_slots.end()) return;
            if (found->second.rings.count(dci) && endpointState(id, dci) == running &&
                endpointType(id, dci) != 5)
                serveIn(id, dci);
        }
        return;
    }
}

void XHCIController::synchroniseDequeue(int slotID, int dci) {
    auto slot = m_slots.find(slotID);
    if (slot == m_slots.end()) return;
    auto found = slot->second.rings.find(dci);
    if (found == slot->second.rings.end()) return;
    Ring& ring = found->second;
    for (int hops = 0; hops < 4; ++hops) {
        auto trb = readTRB(ring.pointer);
        if (!trb || cycleOf(*trb) != ring.cycle || typeOf(*trb) != link) break;
        ring.pointer = trb->parameter & ~uint64_t(0xF);
        if (trb->control & toggleCycle) ring.cycle = !ring.cycle;
    }
    if (auto context = deviceContext(slotID); context && dci >= 1 && dci <= 31)
        (void)m_memory.store<uint64_t>(*context + 32 * uint64_t(dci) + 8, ring.pointer | (ring.cycle ? 1 : 0));
}

// MARK: isochronous service

void XHCIController::setIsochronousPaused(bool paused) {
    m_isochronousPaused = paused;
    if (paused) cancelIsochronousTimer();
    else if (!m_isochronousScheduled.empty()) startIsochronousTimer();
}

void XHCIController::stop() {
    m_stopped = true;
    cancelIsochronousTimer();
}

bool XHCIController::isochronousTimerRunning() {
    std::lock_guard guard(lock);
    return m_isochronousTimer != nullptr;
}

void XHCIController::startIsochronousTimer() {
    if (m_isochronousTimer || m_isochronousPaused || m_stopped) return;
    if (!m_isochronousQueue)
        m_isochronousQueue = std::make_unique<dispatch::Queue>("Korvane xHCI isochronous", dispatch::QoS::userInteractive);
    m_isochronousTimer = std::make_unique<dispatch::TimerSource>(*m_isochronousQueue);
    m_isochronousTimer->setEventHandler([weak = std::weak_ptr<Anchor>(m_anchor)] {
        if (auto anchor = weak.lock()) anchor->controller->isochronousTick();
    });
    m_isochronousTimer->schedule(dispatch::Duration::zero(), std::chrono::milliseconds(2), std::chrono::microseconds(500));
    m_isochronousIdleTicks = 0;
    m_isochronousTimer->resume();
}

void XHCIController::cancelIsochronousTimer() {
    if (!m_isochronousTimer) return;
    m_isochronousTimer->cancel();
    // Destroying a source waits for a running handler, which may be waiting for this lock: the
    // cancelled timer is let go on its own queue instead.
    auto timer = std::shared_ptr<dispatch::TimerSource>(std::move(m_isochronousTimer));
    m_isochronousQueue->async([timer] {});
}

bool XHCIController::isochronousDue(const TD& td, int key, uint64_t frame) const {
    const TRB& first = td.trbs.front().trb;
    if (typeOf(first) != isoch) return true;
    if (first.control & (1u << 31)) {  // Start Isoch ASAP: one TD per frame
        auto last = m_isochronousFrames.find(key);
        return last == m_isochronousFrames.end() || last->second < frame;
    }
    const uint64_t frameID = (first.control >> 20) & 0x7FF;
    const uint64_t age = (frame - frameID) & 2047;
    return age >= 1 && age <= 1023;
}

void XHCIController::isochronousTick() {
    std::lock_guard guard(lock);
    if (m_isochronousPaused || m_stopped) return;
    const uint64_t frame = now() / 1'000'000;
    for (auto it = m_isochronousScheduled.begin(); it != m_isochronousScheduled.end();) {
        const int key = *it, slotID = key >> 8, dci = key & 0xFF;
        auto slot = m_slots.find(slotID);
        auto device = slotDevice(slotID);
        const bool servable = slot != m_slots.end() && slot->second.rings.count(dci) && device &&
                              std::dynamic_pointer_cast<USBAudio>(device) && deviceContext(slotID) &&
                              endpointState(slotID, dci) == running;
        if (!servable) {
            it = m_isochronousScheduled.erase(it);
            continue;
        }
        const bool out = endpointType(slotID, dci) == 1;
        Ring& ring = slot->second.rings[dci];
        auto td = readTD(ring);
        if (!td) {
            postTransferEvent(ring.pointer, out ? ringUnderrun : ringOverrun, 0, slotID, dci);
            it = m_isochronousScheduled.erase(it);
            continue;
        }
        for (int served = 0; td && served < 16 && isochronousDue(*td, key, frame); ++served) {
            if (out) serveIsochronousOut(slotID, dci, *td, *device);
            else serveIsochronousIn(slotID, dci, *td, *device);
            m_isochronousFrames[key] = frame;
            td = readTD(ring);
        }
        ++it;
    }
    if (m_isochronousScheduled.empty()) {
        if (++m_isochronousIdleTicks > 1000) cancelIsochronousTimer();
    } else {
        m_isochronousIdleTicks = 0;
    }
}

void XHCIController::serveIsochronousOut(int slotID, int dci, const TD& td, USBDevice& device) {
    Bytes data;
    std::vector<IsochronousEvent> events;
    const uint32_t control = uint32_t(slotID) << 24 | uint32_t(dci) << 16 | transferEvent << 10;
    for (const auto& t : td.trbs) {
        const bool interrupts = !(t.trb.control & blockEventInterrupt);
        if (typeOf(t.trb) == normal || typeOf(t.trb) == isoch) {
            if (t.trb.control & immediateData) {
                Bytes bytes = immediate(t.trb);
                data.insert(data.end(), bytes.begin(), bytes.end());
            } else if (uint32_t length = lengthOf(t.trb)) {
                if (const uint8_t* bytes = m_memory.pointer(t.trb.parameter, length))
                    data.insert(data.end(), bytes, bytes + length);
            }
            if (t.trb.control & interruptOnCompletion)
                events.push_back({t.address, uint32_t(success) << 24, control, interrupts});
        } else if (typeOf(t.trb) == eventData && (t.trb.control & interruptOnCompletion)) {
            events.push_back({t.trb.parameter, uint32_t(success) << 24 | uint32_t(data.size() & 0xFFFFFF), control | 4u,
                              interrupts});
        }
    }
    device.send(dci >> 1, data);
    m_slots[slotID].rings[dci] = td.next;
    synchroniseDequeue(slotID, dci);
    for (const auto& e : events) postEvent(e.parameter, e.status, e.control, e.interrupts);
}

void XHCIController::serveIsochronousIn(int slotID, int dci, const TD& td, USBDevice& device) {
    uint64_t length = 0;
    for (const auto& t : td.trbs)
        if (typeOf(t.trb) == normal || typeOf(t.trb) == isoch) length += lengthOf(t.trb);
    Bytes data = device.receive(dci >> 1, int(std::min<uint64_t>(length, INT32_MAX))).value_or(Bytes{});
    std::vector<IsochronousEvent> events;
    const uint32_t control = uint32_t(slotID) << 24 | uint32_t(dci) << 16 | transferEvent << 10;
    size_t offset = 0;
    bool isShort = false;
    for (const auto& t : td.trbs) {
        const bool interrupts = !(t.trb.control & blockEventInterrupt);
        if (typeOf(t.trb) == normal || typeOf(t.trb) == isoch) {
            const uint32_t wanted = lengthOf(t.trb);
            const uint32_t placed = uint32_t(std::min<size_t>(wanted, data.size() - offset));
            if (placed) (void)m_memory.write(t.trb.parameter, data.data() + offset, placed);
            offset += placed;
            const bool thisShort = placed < wanted;
            if (t.trb.control & interruptOnCompletion) {
                events.push_back({t.address, uint32_t(isShort || thisShort ? shortPacket : success) << 24 | (wanted - placed),
                                  control, interrupts});
            } else if (thisShort && (t.trb.control & interruptOnShort)) {
                events.push_back({t.address, uint32_t(shortPacket) << 24 | (wanted - placed), control, interrupts});
            }
            if (thisShort) isShort = true;
        } else if (typeOf(t.trb) == eventData && (t.trb.control & interruptOnCompletion)) {
            events.push_back({t.trb.parameter, uint32_t(success) << 24 | uint32_t(offset & 0xFFFFFF), control | 4u, interrupts});
        }
    }
    m_slots[slotID].rings[dci] = td.next;
    synchroniseDequeue(slotID, dci);
    for (const auto& e : events) postEvent(e.parameter, e.status, e.control, e.interrupts);
}

// MARK: saved state

namespace {

struct ControllerState {
    uint32_t command = 0, status = 0, deviceNotificationControl = 0;
    uint64_t commandRingPointer = 0;
    bool commandRingCycle = true, commandRingRunning = false;
    uint64_t contextBaseArray = 0;
    uint32_t slotsEnabled = 0;
    std::vector<uint32_t> portStatus;
    uint32_t interrupterManagement = 0, interrupterModeration = 0, eventTableSize = 0;
    uint64_t eventTableBase = 0, eventDequeue = 0;
    int64_t eventSegment = 0, eventIndex = 0;
    bool eventCycle = true;
    std::map<int, XHCIController::Slot> slots;
    std::optional<bool> eventHandlerBusy;
    std::optional<std::vector<XHCIController::HeldEvent>> heldEvents;

    template <class Coder>
    void code(Coder& c) {
        c.field("command", command);
        c.field("status", status);
        c.field("deviceNotificationControl", deviceNotificationControl);
        c.field("commandRingPointer", commandRingPointer);
        c.field("commandRingCycle", commandRingCycle);
        c.field("commandRingRunning", commandRingRunning);
        c.field("contextBaseArray", contextBaseArray);
        c.field("slotsEnabled", slotsEnabled);
        c.field("portStatus", portStatus);
        c.field("interrupterManagement", interrupterManagement);
        c.field("interrupterModeration", interrupterModeration);
        c.field("eventTableSize", eventTableSize);
        c.field("eventTableBase", eventTableBase);
        c.field("eventDequeue", eventDequeue);
        c.field("eventSegment", eventSegment);
        c.field("eventIndex", eventIndex);
        c.field("eventCycle", eventCycle);
        c.field("slots", slots);
        c.optionalField("eventHandlerBusy", eventHandlerBusy);
        c.optionalField("heldEvents", heldEvents);
    }
};

// Records written before the controller served rings hold only the ports' status (or nothing).
struct PortsOnly {
    std::optional<std::vector<uint32_t>> portStatus;
    template <class Coder>
    void code(Coder& c) {
        c.optionalField("portStatus", portStatus);
    }
};

[[noreturn]] void badState(const std::string& problem) {
    throw EngineError::guest("The saved state of the USB controller " + problem + ".");
}

}  // namespace

std::vector<uint8_t> XHCIController::saveState() {
    ControllerState saved;
    {
        std::lock_guard guard(lock);
        saved.command = m_command;
        saved.status = m_status;
        saved.deviceNotificationControl = m_deviceNotification;
        saved.commandRingPointer = m_commandRingPointer;
        saved.commandRingCycle = m_commandRingCycle;
        saved.commandRingRunning = m_commandRingRunning;
        saved.contextBaseArray = m_contextArray;
        saved.slotsEnabled = m_slotsEnabled;
        saved.portStatus = m_portStatus;
        saved.interrupterManagement = m_interrupterManagement;
        saved.interrupterModeration = m_interrupterModeration;
        saved.eventTableSize = m_eventTableSize;
        saved.eventTableBase = m_eventTableBase;
        saved.eventDequeue = m_eventDequeue;
        saved.eventSegment = m_eventSegment;
        saved.eventIndex = m_eventIndex;
        saved.eventCycle = m_eventCycle;
        saved.slots = m_slots;
        saved.eventHandlerBusy = m_eventHandlerBusy;
        saved.heldEvents.emplace(m_heldEvents.begin(), m_heldEvents.end());
    }
    return saveRecord(saved);
}

void XHCIController::restoreState(std::span<const uint8_t> data) {
    StateRecord record = StateRecord::decode(data, "USB controller");
    if (!record.has("command")) {
        auto ports = StateReader::state<PortsOnly>(record);
        if (!ports.portStatus) return;
        std::lock_guard guard(lock);
        for (size_t index = 0; index < m_portStatus.size(); ++index) {
            if (index < size_t(m_builtInPorts) && index < ports.portStatus->size())
                m_portStatus[index] = (*ports.portStatus)[index];
            else if (index >= size_t(m_builtInPorts))
                m_portStatus[index] = m_ports[index] ? connectedPortStatus(*m_ports[index]) : emptyPortStatus;
        }
        return;
    }
    ControllerState saved = StateReader::state<ControllerState>(record);
    // A record is checked whole before anything changes: its numbers index the controller's
    // tables.
    std::lock_guard guard(lock);
    for (const auto& [id, slot] : saved.slots) {
        if (id < 1 || id > maximumSlots) badState("names slot " + std::to_string(id) + ", which does not exist");
        if (slot.port < -1 || slot.port >= int(m_ports.size()))
            badState("names port " + std::to_string(slot.port + 1) + ", which does not exist");
        for (const auto& [dci, ring] : slot.rings)
            if (dci < 1 || dci > 31) badState("names endpoint " + std::to_string(dci) + ", which does not exist");
    }
    if (saved.eventTableSize > 0xFFFF) badState("has an event ring segment table that is too large");
    if (saved.eventSegment < 0 || saved.eventSegment >= std::max<int64_t>(saved.eventTableSize, 1) ||
        saved.eventIndex < 0 || saved.eventIndex > 0xFFFF)
        badState("has an event ring position outside its table");
    if (saved.heldEvents && saved.heldEvents->size() > maximumHeldEvents) badState("holds too many events");

    m_command = saved.command;
    m_status = saved.status;
    m_deviceNotification = saved.deviceNotificationControl;
    m_commandRingPointer = saved.commandRingPointer;
    m_commandRingCycle = saved.commandRingCycle;
    m_commandRingRunning = saved.commandRingRunning;
    m_contextArray = saved.contextBaseArray;
    m_slotsEnabled = saved.slotsEnabled;
    for (size_t index = 0; index < m_portStatus.size(); ++index) {
        if (index < size_t(m_builtInPorts))
            m_portStatus[index] = index < saved.portStatus.size() ? saved.portStatus[index] : m_portStatus[index];
        else
            m_portStatus[index] = emptyPortStatus;
    }
    m_interrupterManagement = saved.interrupterManagement;
    m_interrupterModeration = saved.interrupterModeration;
    m_eventTableSize = saved.eventTableSize;
    m_eventTableBase = saved.eventTableBase;
    m_eventDequeue = saved.eventDequeue;
    m_eventSegment = uint32_t(saved.eventSegment);
    m_eventIndex = uint32_t(saved.eventIndex);
    m_eventCycle = saved.eventCycle;
    m_eventHandlerBusy = saved.eventHandlerBusy.value_or(false);
    m_heldEvents.clear();
    if (saved.heldEvents) m_heldEvents.assign(saved.heldEvents->begin(), saved.heldEvents->end());
    m_slots = std::move(saved.slots);
    m_isochronousScheduled.clear();
    for (const auto& [id, slot] : m_slots)
        for (const auto& [dci, ring] : slot.rings) {
            const int type = endpointType(id, dci);
            if (dci >= 2 && deviceContext(id) && (type == 1 || type == 5) && endpointState(id, dci) == running)
                m_isochronousScheduled.insert(id << 8 | dci);
        }
    if (!m_isochronousScheduled.empty()) startIsochronousTimer();
}

}  // namespace korvane
