#pragma once
// The machine's USB host controller: an xHCI 1.0 PCI function with USB 2 root-hub ports, up to 8
// device slots, one interrupter (MSI or INTx) with its event ring, the command ring and the
// transfer rings of control, bulk, interrupt and isochronous endpoints. Everything the guest
// points at (segment tables, rings, contexts, buffers) is read through the guest RAM view and
// tested against RAM first; an address outside RAM makes the access do nothing.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace dispatch {
class Queue;
class TimerSource;
}  // namespace dispatch

namespace korvane {

class USBDevice;
class USBStorage;

class XHCIController final : public PCIFunction, public Snapshotting {
public:
    static constexpr uint64_t registersSize = 0x4000;
    // PORTSC of a port with nothing on it (Port Power), and of one whose device just left (plus
    // Connect Status Change).
    static constexpr uint32_t emptyPortStatus = 0x200;
    static constexpr uint32_t departedPortStatus = 0x20200;
    static constexpr int maximumSlots = 8;
    // Events that wait for room on a full event ring; beyond this many, new ones are dropped.
    static constexpr size_t maximumHeldEvents = 4096;
    // TRBs one ring run reads at most: a ring that loops through Link TRBs (or a guest that keeps
    // giving TRBs back) can't hold the controller's lock for ever. The rest waits for the next
    // doorbell.
    static constexpr int ringBudget = 4096;

    struct HeldEvent {
        uint64_t parameter = 0;
        uint32_t status = 0;
        uint32_t control = 0;
        bool interrupts = false;
        template <class Coder>
        void code(Coder& c) {
            c.field("parameter", parameter);
            c.field("status", status);
            c.field("control", control);
            c.field("interrupts", interrupts);
        }
        bool operator==(const HeldEvent&) const = default;
    };
    struct Ring {
        uint64_t pointer = 0;  // the next TRB to process
        bool cycle = true;     // the consumer cycle state
        template <class Coder>
        void code(Coder& c) {
            c.field("pointer", pointer);
            c.field("cycle", cycle);
        }
    };
    struct Slot {
        int port = -1;  // 0-based port index; -1 until Address Device
        std::map<int, Ring> rings;  // by DCI
        template <class Coder>
        void code(Coder& c) {
            c.field("port", port);
            c.field("rings", rings);
        }
    };
    struct TRB {
        uint64_t parameter = 0;
        uint32_t status = 0;
        uint32_t control = 0;
    };

    // One port per listed device, in list order, then `emptyPorts` free ports for the devices
    // plugged in while the machine runs (host devices, the camera, the Bluetooth dongle).
    explicit XHCIController(GuestMemory memory = {}, std::vector<std::shared_ptr<USBDevice>> devices = {},
                            int emptyPorts = 4);
    ~XHCIController() override;

    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int bar, uint64_t offset, int width) override;
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;
    std::vector<uint8_t> saveState() override;
    // Throws EngineError for a record that can't be decoded or names slots, ports, endpoints or an
    // event ring position the controller does not have; the controller is then unchanged.
    void restoreState(std::span<const uint8_t> data) override;

    // Guards everything below; re-entrant because device completions can arrive inside a device
    // call. Lock order: this lock, then a device's own lock.
    std::recursive_mutex lock;
    // The guest's monotonic clock in nanoseconds (stands still while the machine is paused):
    // MFINDEX and the isochronous frame numbers follow it.
    std::function<uint64_t()> guestClock;
    std::function<void(bool)> setInterrupt = [](bool) {};
    std::function<void(uint64_t, uint32_t)> sendMSI = [](uint64_t, uint32_t) {};
    bool trace = false;

    // Under the lock: puts the device on the first free port after the built-in ones (resetting it
    // first). False when every such port is taken or the device is already on a port.
    [[nodiscard]] bool attachDevice(std::shared_ptr<USBDevice> device);
    // Under the lock: takes the device off its port (its hook emptied, reset with 0). Nothing when
    // it is on no port.
    void detachDevice(const std::shared_ptr<USBDevice>& device);
    // Under the lock: announces a device already on a port as newly connected (reset with 0).
    void reconnectDevice(const std::shared_ptr<USBDevice>& device);
    // The mass-storage devices on the ports, in port order.
    std::vector<std::shared_ptr<USBStorage>> storageDevices();

    // Both with the lock held by the caller.
    void setIsochronousPaused(bool paused);
    void stop();
    bool stopped() const { return m_stopped; }

    // For tests and diagnostics: ports count from 1.
    int portCount();
    int builtInPorts() const { return m_builtInPorts; }
    std::shared_ptr<USBDevice> portDevice(int port);
    uint32_t portStatus(int port);
    std::vector<HeldEvent> heldEvents();
    std::map<int, Slot> slots();
    bool isochronousTimerRunning();

private:
    struct Anchor;
    struct Segment {
        uint64_t base = 0;
        uint32_t size = 0;
    };
    // A TRB of a transfer descriptor with where it lies and the cycle state it was read with.
    struct TDTRB {
        uint64_t address = 0;
        bool cycle = true;
        TRB trb;
    };
    struct TD {
        std::vector<TDTRB> trbs;  // without Link TRBs
        Ring next;                // the ring's position after the TD
    };
    struct IsochronousEvent {
        uint64_t parameter = 0;
        uint32_t status = 0;
        uint32_t control = 0;
        bool interrupts = true;
    };

    uint32_t readRegister(uint64_t offset);
    void writeRegister(uint64_t offset, uint32_t value);
    void writePortStatus(size_t index, uint32_t value);
    void resetController();
    void updateInterrupt();
    uint64_t now() const;
    void plug(size_t index, const std::shared_ptr<USBDevice>& device);
    bool portEventsAllowed() const;
    void postPortChange(size_t index);

    // The event ring.
    std::optional<Segment> segment(uint32_t index) const;
    std::optional<uint64_t> enqueueAddress() const;
    bool eventRingFull() const;
    bool writeEvent(const HeldEvent& event);
    void raiseForEvent();
    void postEvent(uint64_t parameter, uint32_t status, uint32_t control, bool interrupts = true);
    void postTransferEvent(uint64_t parameter, int code, uint32_t length, int slot, int dci, bool eventData = false,
                           bool interrupts = true);
    void flushHeldEvents();

    // Commands, contexts and rings.
    std::optional<TRB> readTRB(uint64_t address) const;
    void writeCommandRingControl(uint32_t value);
    void runCommandRing();
    std::pair<int, int> executeCommand(const TRB& trb);
    int addressSlot(int slotID, uint64_t input);
    int configureEndpoints(int slotID, uint64_t input, bool evaluate);
    std::optional<uint64_t> deviceContext(int slotID) const;
    int endpointState(int slotID, int dci) const;
    void setEndpointState(int slotID, int dci, int state);
    int endpointType(int slotID, int dci) const;
    std::shared_ptr<USBDevice> slotDevice(int slotID) const;
    void ringDoorbell(int slotID, int target);
    std::optional<TD> readTD(const Ring& ring) const;
    void serveControl(int slotID);
    void serveIn(int slotID, int dci);
    void serveOut(int slotID, int dci);
    void deviceHasData(size_t index);
    void synchroniseDequeue(int slotID, int dci);

    // Isochronous service.
    void startIsochronousTimer();
    void cancelIsochronousTimer();
    void isochronousTick();
    bool isochronousDue(const TD& td, int key, uint64_t frame) const;
    void serveIsochronousOut(int slotID, int dci, const TD& td, USBDevice& device);
    void serveIsochronousIn(int slotID, int dci, const TD& td, USBDevice& device);

    PCIConfiguration m_configuration;
    GuestMemory m_memory;
    const int m_builtInPorts;
    std::shared_ptr<Anchor> m_anchor;
    std::vector<std::shared_ptr<USBDevice>> m_ports;
    std::vector<uint32_t> m_portStatus;

    uint32_t m_command = 0;
    uint32_t m_status = 1;  // HCHalted
    uint32_t m_deviceNotification = 0;
    uint64_t m_commandRingPointer = 0;
    bool m_commandRingCycle = true;
    bool m_commandRingRunning = false;
    uint64_t m_contextArray = 0;
    uint32_t m_slotsEnabled = 0;
    uint32_t m_interrupterManagement = 0, m_interrupterModeration = 0, m_eventTableSize = 0;
    uint64_t m_eventTableBase = 0, m_eventDequeue = 0;
    uint32_t m_eventSegment = 0, m_eventIndex = 0;
    bool m_eventCycle = true;
    bool m_eventHandlerBusy = false;
    std::deque<HeldEvent> m_heldEvents;
    std::optional<uint64_t> m_ringFullLogged;
    std::map<int, Slot> m_slots;

    std::unique_ptr<dispatch::Queue> m_isochronousQueue;
    std::unique_ptr<dispatch::TimerSource> m_isochronousTimer;
    int m_isochronousIdleTicks = 0;
    bool m_isochronousPaused = false;
    bool m_stopped = false;
    std::map<int, uint64_t> m_isochronousFrames;
    std::set<int> m_isochronousScheduled;
};

}  // namespace korvane
