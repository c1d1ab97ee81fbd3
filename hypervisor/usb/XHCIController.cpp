#include "hypervisor/usb/XHCIController.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/usb/USBDevice.h"
#include "hypervisor/usb/USBStorage.h"

#include <algorithm>

namespace korvane {
namespace {


// PORTSC of a port whose device has just arrived: Current Connect Status, Port Link State 7
// (Polling), Port Power and Connect Status Change, with the device's speed in bits 10-13.
uint32_t connectedPortStatus(const USBDevice& device) { return uint32_t(device.speed() & 0xF) << 10 | 0x202E1; }

}  // namespace

XHCIController::XHCIController(GuestMemory memory, std::vector<std::shared_ptr<USBDevice>> devices, int emptyPorts)
    : m_configuration(0x1B36, 0x000D, 0x0C0330, 1, {{0, PCIConfiguration::BAR{registersSize, true, false}}}, 1),
      m_memory(memory),
      m_builtInPorts(int(devices.size())) {
    m_ports = std::move(devices);
    m_ports.resize(m_ports.size() + size_t(std::max(emptyPorts, 0)));
    m_portStatus.assign(m_ports.size(), emptyPortStatus);
    // The built-in devices arrive with the controller: no reset, no event.
    for (size_t index = 0; index < size_t(m_builtInPorts); ++index)
        if (m_ports[index]) plug(index, m_ports[index]);
}

XHCIController::~XHCIController() = default;

// The register file's layout: capability registers, then the operational ones at capLength with
// the port register sets from +0x400, the runtime registers with interrupter 0, the doorbells.
namespace {
constexpr uint64_t capLength = 0x40, portRegisters = capLength + 0x400, runtimeOffset = 0x1000,
                   interrupter0 = runtimeOffset + 0x20, doorbellOffset = 0x2000;
constexpr uint32_t runStop = 1u << 0, hostControllerReset = 1u << 1, halted = 1u << 0;
constexpr uint32_t maxSlots = 16;
}  // namespace

uint64_t XHCIController::readBAR(int, uint64_t offset, int width) {
    std::lock_guard guard(lock);
    if (width < 1 || width > 8 || offset >= registersSize) return 0;
    // Registers are dwords; narrower and wider accesses are cut from or joined over them.
    const uint64_t first = offset & ~uint64_t(3);
    uint64_t value = readRegister(first);
    if (offset - first + uint64_t(width) > 4) value |= uint64_t(readRegister(first + 4)) << 32;
    value >>= 8 * (offset - first);
    return width == 8 ? value : value & ((uint64_t(1) << (8 * width)) - 1);
}

void XHCIController::writeBAR(int, uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(lock);
    if (offset % 4 != 0 || offset >= registersSize) return;  // the driver writes whole dwords
    if (width == 8) {
        writeRegister(offset, uint32_t(value));
        writeRegister(offset + 4, uint32_t(value >> 32));
    } else if (width == 4) {
        writeRegister(offset, uint32_t(value));
    }
}

uint32_t XHCIController::readRegister(uint64_t offset) {
    const uint32_t ports = uint32_t(m_ports.size());
    switch (offset) {
    case 0x00: return 0x0100u << 16 | uint32_t(capLength);  // HCIVERSION 1.0, CAPLENGTH
    case 0x04: return ports << 24 | 1u << 8 | maxSlots;      // ports, one interrupter, slots
    case 0x08: return 0;                                    // no scratchpad buffers
    case 0x0C: return 0;
    case 0x10: return 1;  // 64-bit addresses, 32-byte contexts, no extended capabilities
    case 0x14: return uint32_t(doorbellOffset);
    case 0x18: return uint32_t(runtimeOffset);
    case 0x1C: return 0;
    case capLength + 0x00: return m_command;
    // Halted whenever Run/Stop is clear; the controller is always ready (CNR clear).
    case capLength + 0x04: return (m_command & runStop) && !m_stopped ? 0 : halted;
    case capLength + 0x08: return 1;  // 4 KiB pages
    case capLength + 0x14: return m_deviceNotification;
    case capLength + 0x18: return 0;  // the command ring is not running; its pointer reads 0
    case capLength + 0x1C: return 0;
    case capLength + 0x30: return uint32_t(m_contextArray);
    case capLength + 0x34: return uint32_t(m_contextArray >> 32);
    case capLength + 0x38: return m_config;
    case interrupter0 + 0x00: return m_interrupterManagement;
    case interrupter0 + 0x04: return m_interrupterModeration;
    case interrupter0 + 0x08: return m_eventRingTableSize;
    case interrupter0 + 0x10: return uint32_t(m_eventRingTable);
    case interrupter0 + 0x14: return uint32_t(m_eventRingTable >> 32);
    case interrupter0 + 0x18: return uint32_t(m_eventRingDequeue);
    case interrupter0 + 0x1C: return uint32_t(m_eventRingDequeue >> 32);
    default: break;
    }
    // PORTSC: powered and empty until the controller can enumerate what is plugged in.
    if (offset >= portRegisters && offset < portRegisters + 0x10 * uint64_t(ports) && offset % 0x10 == 0)
        return emptyPortStatus;
    return 0;
}

void XHCIController::writeRegister(uint64_t offset, uint32_t value) {
    switch (offset) {
    case capLength + 0x00:
        if (value & hostControllerReset) {
            resetRegisters();
            return;  // the reset completes at once: the bit reads back clear
        }
        m_command = value & 0x3F0F;  // R/S, INTE, HSEE, LHCRST and the later control bits
        return;
    case capLength + 0x14: m_deviceNotification = value & 0xFFFF; return;
    case capLength + 0x30: m_contextArray = (m_contextArray & ~uint64_t(0xFFFFFFFF)) | (value & ~0x3Fu); return;
    case capLength + 0x34: m_contextArray = (m_contextArray & 0xFFFFFFFF) | uint64_t(value) << 32; return;
    case capLength + 0x38: m_config = value & 0x3FF; return;
    case interrupter0 + 0x00: m_interrupterManagement = (m_interrupterManagement & ~2u & ~(value & 1u)) | (value & 2u); return;
    case interrupter0 + 0x04: m_interrupterModeration = value; return;
    case interrupter0 + 0x08: m_eventRingTableSize = value & 0xFFFF; return;
    case interrupter0 + 0x10: m_eventRingTable = (m_eventRingTable & ~uint64_t(0xFFFFFFFF)) | (value & ~0x3Fu); return;
    case interrupter0 + 0x14: m_eventRingTable = (m_eventRingTable & 0xFFFFFFFF) | uint64_t(value) << 32; return;
    case interrupter0 + 0x18: m_eventRingDequeue = (m_eventRingDequeue & ~uint64_t(0xFFFFFFFF)) | value; return;
    case interrupter0 + 0x1C: m_eventRingDequeue = (m_eventRingDequeue & 0xFFFFFFFF) | uint64_t(value) << 32; return;
    default: return;  // status bits, ports, command ring and doorbells: nothing to act on yet
    }
}

void XHCIController::resetRegisters() {
    m_command = 0;
    m_deviceNotification = m_config = 0;
    m_contextArray = 0;
    m_interrupterManagement = m_eventRingTableSize = 0;
    m_interrupterModeration = 0x4000;
    m_eventRingTable = m_eventRingDequeue = 0;
}

bool XHCIController::running() const { return (m_command & 1) && !m_stopped; }

void XHCIController::plug(size_t index, const std::shared_ptr<USBDevice>& device) {
    // The hook will offer the device's new IN data to its slot's transfer rings; until the
    // controller serves rings the guest has no slot to offer it to.
    device->setOnData([] {});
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
        // A running controller tells the guest through a Port Status Change event, which comes
        // with the event ring; the connect change bit waits in PORTSC until then.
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
}

void XHCIController::reconnectDevice(const std::shared_ptr<USBDevice>& device) {
    std::lock_guard guard(lock);
    auto found = std::find(m_ports.begin(), m_ports.end(), device);
    if (!device || found == m_ports.end()) return;
    device->reset(0);
    m_portStatus[size_t(found - m_ports.begin())] = connectedPortStatus(*device);
}

std::vector<std::shared_ptr<USBStorage>> XHCIController::storageDevices() {
    std::lock_guard guard(lock);
    std::vector<std::shared_ptr<USBStorage>> storage;
    for (const auto& device : m_ports)
        if (auto disk = std::dynamic_pointer_cast<USBStorage>(device)) storage.push_back(std::move(disk));
    return storage;
}

// Isochronous transfers are served by a timer that comes with the transfer rings; the flags are
// kept so that it starts in the right state.
void XHCIController::setIsochronousPaused(bool paused) { m_isochronousPaused = paused; }

void XHCIController::stop() { m_stopped = true; }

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

// The saved record holds what the guest can see of the ports: their PORTSC values. The devices
// are not in it: the machine builds the same built-in devices again and plugs the others in
// afterwards. Records written before the ports existed are empty dictionaries and restore as they
// are.
namespace {
// Records from before the ports were saved lack their status; the ports then stay as they are.
struct SavedController {
    std::optional<std::vector<uint32_t>> portStatus;
    template <class Coder>
    void code(Coder& c) {
        c.optionalField("portStatus", portStatus);
    }
};
}  // namespace

std::vector<uint8_t> XHCIController::saveState() {
    SavedController saved;
    {
        std::lock_guard guard(lock);
        saved.portStatus.emplace(m_portStatus.begin(), m_portStatus.end());
    }
    return saveRecord(saved);
}

void XHCIController::restoreState(std::span<const uint8_t> data) {
    auto record = restoreRecord<SavedController>(data, "USB controller");
    if (!record.portStatus) return;
    const std::vector<uint32_t>& saved = *record.portStatus;
    std::lock_guard guard(lock);
    // The built-in ports take their saved values. The others wait empty for the machine to plug
    // its run-time devices in again; one it has plugged in already stays connected.
    for (size_t index = 0; index < m_portStatus.size(); ++index) {
        if (index < size_t(m_builtInPorts) && index < saved.size())
            m_portStatus[index] = saved[index];
        else if (index >= size_t(m_builtInPorts))
            m_portStatus[index] = m_ports[index] ? connectedPortStatus(*m_ports[index]) : emptyPortStatus;
    }
}

}  // namespace korvane
