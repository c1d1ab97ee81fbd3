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

uint64_t XHCIController::readBAR(int, uint64_t, int) { return 0; }

void XHCIController::writeBAR(int, uint64_t, int, uint64_t) {}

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
