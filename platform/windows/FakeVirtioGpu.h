#pragma once
// A scripted virtio-gpu PCI function for the display driver's tests, until Korvane's GPU offers the
// 3D feature set: PCI configuration space with the virtio vendor capabilities, one memory BAR with
// the common configuration, ISR byte, notification words and device configuration, and two queues
// that it walks in the model's physical memory (live pool and contiguous blocks only). Each request
// the driver queues is handed to the script, whose answer is written into the request's writable
// descriptors; a script may also hold requests back (a device that stays silent).
#include "platform/windows/WindowsKernel.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace windowsmodel {

class FakeVirtioGpu {
public:
    // Where the capabilities point inside the register BAR.
    static constexpr int kRegisterBar = 2;
    static constexpr uint64_t kRegisterBarBase = 0xE0000000;
    static constexpr uint64_t kRegisterBarLength = 0x4000;
    static constexpr uint64_t kCommonOffset = 0x0000, kIsrOffset = 0x1000, kDeviceOffset = 0x2000,
                              kNotifyOffset = 0x3000;
    static constexpr uint32_t kNotifyMultiplier = 4;
    static constexpr uint64_t kFrameBufferBase = 0x90000000;

    struct Script {
        uint64_t features = 0;  // offered (VERSION_1 is bit 32)
        uint16_t deviceId = 0x1050;
        uint64_t frameBufferLength = 0;  // BAR 0, device memory at kFrameBufferBase, when not 0
        uint16_t queueSizes[2] = {64, 64};
        bool refuseFeatures = false;  // FEATURES_OK does not stick
        bool commonCapability = true;
        bool notifyCrossesPage = false;  // the notification region does not fit its page
        bool sharedMemoryCapability = false;
        uint32_t numScanouts = 1, numCapsets = 0;
        // The answer to one request, or nothing to hold it back.
        std::function<std::optional<std::vector<uint8_t>>(int queue, const std::vector<uint8_t>& request)> answer = nullptr;
    };

    explicit FakeVirtioGpu(Script script);
    ~FakeVirtioGpu();
    FakeVirtioGpu(const FakeVirtioGpu&) = delete;
    FakeVirtioGpu& operator=(const FakeVirtioGpu&) = delete;

    // PCI configuration space, as DxgkCbReadDeviceSpace reads it.
    uint32_t readConfig(uint32_t offset, void* buffer, uint32_t length) const;
    uint64_t barLength(int bar) const;
    uint64_t barAddress(int bar) const;
    // The kernel address of a BAR range (register windows of the model), or null.
    uint8_t* mapBar(int bar, uint64_t offset, uint64_t length);

    // What the driver did.
    uint8_t status() const;
    uint64_t driverFeatures() const;
    uint16_t queueSize(int queue) const;
    bool queueEnabled(int queue) const;
    uint16_t queueVector(int queue) const;
    uint16_t configVector() const;
    int notifications(int queue) const;
    std::vector<std::vector<uint8_t>> requests(int queue) const;
    // Requests held back by the script, answered now with `answer`.
    void releaseHeld(const std::vector<uint8_t>& answer);
    uint8_t isr() const;

private:
    uint64_t readRegister(uint64_t offset, int width);
    void writeRegister(uint64_t offset, int width, uint64_t value);
    void process(int queue);

    struct Queue {
        uint16_t size = 0;
        uint16_t maxSize = 0;
        uint16_t vector = 0xFFFF;
        bool enabled = false;
        uint64_t desc = 0, driver = 0, device = 0;
        uint16_t lastAvail = 0;
        int notifications = 0;
        std::vector<std::vector<uint8_t>> requests;
    };
    struct Held {
        int queue;
        uint16_t head;
        std::vector<std::pair<uint64_t, uint32_t>> writable;
    };
    void answer(Queue& q, uint16_t head, const std::vector<std::pair<uint64_t, uint32_t>>& writable,
                const std::vector<uint8_t>& response);

    Script m_script;
    mutable std::recursive_mutex m_lock;
    uint8_t m_config[256] = {};
    uint8_t* m_window = nullptr;
    uint8_t m_status = 0;
    uint8_t m_isr = 0;
    uint32_t m_deviceFeatureSelect = 0, m_driverFeatureSelect = 0;
    uint64_t m_driverFeatures = 0;
    uint16_t m_configVector = 0xFFFF;
    uint16_t m_queueSelect = 0;
    Queue m_queues[2];
    std::vector<Held> m_held;
};

}  // namespace windowsmodel
