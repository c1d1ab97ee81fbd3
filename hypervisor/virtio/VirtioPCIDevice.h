#pragma once
// The virtio 1.x PCI transport every virtio device of the machine builds on: identity and
// capability list, BAR 4 (common configuration, ISR, device configuration, notifications, MSI-X
// table), feature negotiation, reset, per-queue setup, split-ring work and interrupt delivery.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/virtio/Virtqueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace korvane {


class VirtioPCIDevice : public PCIFunction {
public:
    struct SharedMemoryRegion {
        int bar = 0;  // 0–255
        uint8_t id = 0;
        uint64_t length = 0;
    };

    // The transport's saved registers; every device stores it under "transport".
    struct TransportState {
        uint64_t driverFeatures = 0;
        uint32_t deviceFeatureSelect = 0;
        uint32_t driverFeatureSelect = 0;
        uint8_t status = 0;
        uint8_t configGeneration = 0;
        uint16_t configVector = 0xFFFF;
        uint8_t isr = 0;
        uint32_t queueSelect = 0;
        std::vector<Virtqueue> queues;
        std::vector<uint32_t> table;

        // The saved fields (a device's record keeps them under "transport").
        template <class Coder>
        void code(Coder& c) {
            c.field("driverFeatures", driverFeatures);
            c.field("deviceFeatureSelect", deviceFeatureSelect);
            c.field("driverFeatureSelect", driverFeatureSelect);
            c.field("status", status);
            c.field("configGeneration", configGeneration);
            c.field("configVector", configVector);
            c.field("isr", isr);
            c.field("queueSelect", queueSelect, 0xFFFF);
            c.field("queues", queues);
            c.field("table", table);
        }
    };

    static constexpr uint64_t featureVersion1 = uint64_t(1) << 32;
    // The most bytes one chain may describe; a longer chain is refused.
    static constexpr uint64_t maximumChainBytes = uint64_t(1) << 28;

    // deviceType < 0xEFC0, fewer than 65536 queues; queueSizes are the maximum sizes.
    VirtioPCIDevice(uint16_t deviceType, uint32_t classCode, uint64_t deviceFeatures, std::vector<uint16_t> queueSizes,
                    GuestMemory memory, std::map<int, PCIConfiguration::BAR> extraBARs = {},
                    std::optional<SharedMemoryRegion> sharedMemory = std::nullopt);
    ~VirtioPCIDevice() override;

    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int bar, uint64_t offset, int width) override;
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;

    // Hooks for subclasses.
    // Called by the engine without lock on resume, after isHoldingHostInput was cleared.
    virtual void deviceReady();
    // Called under lock for BAR 4 offsets 0x2000–0x2FFF, offset relative to 0x2000.
    virtual uint64_t readDeviceConfig(uint64_t offset, int width);
    virtual void writeDeviceConfig(uint64_t offset, int width, uint64_t value);
    // Called on the notifying vCPU thread without lock, for a valid queue index.
    virtual void handleQueue(int index);
    // Called under lock after the transport reset itself.
    virtual void resetDevice();

    // Queue work. complete takes lock; the others need the caller to hold it.
    void complete(int index, uint16_t head, uint32_t length);
    void signalQueue(int index, std::span<const UsedElement> elements);
    std::optional<VirtioChain> queue(int index);
    // Walks one chain, bounded: an index past the table, a buffer outside RAM, a loop, a chain
    // longer than the table, overlapping buffers, more than maximumChainBytes or an indirect table
    // (no device offers them) refuse the whole chain.
    std::optional<VirtioChain> readChain(const Virtqueue& queue, uint16_t head) const;
    // Raises the MSI-X vector's message, or the INTx line; caller holds lock.
    void queueNotified(uint16_t vector);
    // A configuration change: generation + 1, isr bit 1, config vector. Caller holds lock.
    void signalConfigurationChange();

    TransportState transportState() const;
    void restoreTransportState(const TransportState& state);

    // Read-only views of the transport's registers (take lock).
    uint64_t deviceFeatures() const { return m_deviceFeatures; }
    uint64_t driverFeatures() const;
    uint8_t status() const;
    uint8_t isr() const;
    Virtqueue queueRecord(int index) const;
    size_t queueCount() const { return m_queueCount; }

    const GuestMemory memory;
    // Installed by the engine before the vCPUs run; called with lock held.
    std::function<void(bool)> setInterrupt = [](bool) {};
    std::function<void(uint64_t address, uint32_t data)> sendMSI = [](uint64_t, uint32_t) {};
    std::atomic<bool> trace{false};
    // Set by the engine (under lock) while the machine is saved or its run has ended.
    bool isHoldingHostInput = false;
    // Guards every register and the queues' rings.
    mutable std::recursive_mutex lock;

protected:
    enum Region : uint64_t {
        commonRegion = 0x0000,
        isrRegion = 0x1000,
        deviceRegion = 0x2000,
        notifyRegion = 0x3000,
        msixTableRegion = 0x4000,
        msixPendingRegion = 0x5000,
    };
    uint64_t readCommonConfig(uint64_t offset, int width);
    void writeCommonConfig(uint64_t offset, int width, uint64_t value);

private:
    void reset();
    void traceOnce(const char* what) const;

    PCIConfiguration m_configuration;
    const uint64_t m_deviceFeatures;
    const size_t m_queueCount;
    uint64_t m_driverFeatures = 0;
    uint32_t m_deviceFeatureSelect = 0;
    uint32_t m_driverFeatureSelect = 0;
    uint8_t m_status = 0;
    uint8_t m_configGeneration = 0;
    uint16_t m_configVector = 0xFFFF;
    uint8_t m_isr = 0;
    uint32_t m_queueSelect = 0;
    std::vector<Virtqueue> m_queues;
    std::vector<uint32_t> m_table;
    mutable std::atomic<bool> m_tracedGuestFault{false};
};

}  // namespace korvane
