#include "platform/windows/FakeVirtioGpu.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace windowsmodel {

namespace {

constexpr uint64_t kHostMemoryBase = 0x800000000;
constexpr uint64_t kHostMemoryLength = 0x10000000;

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// One virtio vendor capability at `at`; returns the next free position.
uint8_t putCapability(uint8_t* config, uint8_t at, uint8_t length, uint8_t type, uint8_t bar, uint64_t offset,
                      uint64_t size) {
    config[at] = 9;
    config[at + 2] = length;
    config[at + 3] = type;
    config[at + 4] = bar;
    config[at + 5] = type == 8 ? 1 : 0;
    put32(config + at + 8, uint32_t(offset));
    put32(config + at + 12, uint32_t(size));
    if (length == 24) {
        put32(config + at + 16, uint32_t(offset >> 32));
        put32(config + at + 20, uint32_t(size >> 32));
    }
    return uint8_t(at + length + (length % 4 ? 4 - length % 4 : 0));
}

}  // namespace

FakeVirtioGpu::FakeVirtioGpu(Script script) : m_script(std::move(script)) {
    put16(m_config + 0, 0x1AF4);
    put16(m_config + 2, m_script.deviceId);
    put16(m_config + 6, 0x10);  // capability list
    m_config[8] = 1;
    m_config[10] = 0x80;  // display controller, not VGA
    m_config[11] = 0x03;
    put32(m_config + 0x10 + 4 * kRegisterBar, uint32_t(kRegisterBarBase));
    if (m_script.frameBufferLength) {
        put32(m_config + 0x10, uint32_t(kFrameBufferBase) | 0x8);  // prefetchable 32-bit memory
        WindowsKernel::addDeviceMemory(kFrameBufferBase, m_script.frameBufferLength);
    }
    put32(m_config + 0x10 + 4 * 4, uint32_t(kHostMemoryBase) | 0x4);  // 64-bit memory BAR 4/5
    put32(m_config + 0x10 + 4 * 5, uint32_t(kHostMemoryBase >> 32));
    m_config[0x34] = 0x40;
    std::vector<uint8_t> positions;
    uint8_t at = 0x40;
    if (m_script.commonCapability) {
        positions.push_back(at);
        at = putCapability(m_config, at, 16, 1, kRegisterBar, kCommonOffset, 0x38);
    }
    positions.push_back(at);
    uint8_t notify = at;
    at = putCapability(m_config, at, 20, 2, kRegisterBar, kNotifyOffset, m_script.notifyCrossesPage ? 0x1001 : 0x1000);
    put32(m_config + notify + 16, kNotifyMultiplier);
    positions.push_back(at);
    at = putCapability(m_config, at, 16, 3, kRegisterBar, kIsrOffset, 1);
    positions.push_back(at);
    at = putCapability(m_config, at, 16, 4, kRegisterBar, kDeviceOffset, 0x100);
    if (m_script.sharedMemoryCapability) {
        positions.push_back(at);
        at = putCapability(m_config, at, 24, 8, 4, 0x1000, kHostMemoryLength - 0x1000);
    }
    for (size_t i = 0; i + 1 < positions.size(); ++i) m_config[positions[i] + 1] = positions[i + 1];
    for (int i = 0; i < 2; ++i) m_queues[i].size = m_queues[i].maxSize = m_script.queueSizes[i];
    m_window = WindowsKernel::mapRegisters(
        kRegisterBarLength + 4,  // the tail lets a notification region run past its page
        {[this](uint64_t offset, int width) { return readRegister(offset, width); },
         [this](uint64_t offset, int width, uint64_t value) { writeRegister(offset, width, value); }});
}

FakeVirtioGpu::~FakeVirtioGpu() {
    WindowsKernel::unmapRegisters(m_window);
    if (m_script.frameBufferLength) WindowsKernel::removeDeviceMemory(kFrameBufferBase);
}

uint32_t FakeVirtioGpu::readConfig(uint32_t offset, void* buffer, uint32_t length) const {
    if (offset >= sizeof m_config) return 0;
    uint32_t count = std::min<uint32_t>(length, uint32_t(sizeof m_config) - offset);
    std::memcpy(buffer, m_config + offset, count);
    return count;
}

uint64_t FakeVirtioGpu::barLength(int bar) const {
    if (bar == kRegisterBar) return kRegisterBarLength + (m_script.notifyCrossesPage ? 4 : 0);
    if (bar == 4) return kHostMemoryLength;
    if (bar == 0) return m_script.frameBufferLength;
    return 0;
}

uint64_t FakeVirtioGpu::barAddress(int bar) const {
    if (bar == kRegisterBar) return kRegisterBarBase;
    if (bar == 4) return kHostMemoryBase;
    if (bar == 0 && m_script.frameBufferLength) return kFrameBufferBase;
    return 0;
}

uint8_t* FakeVirtioGpu::mapBar(int bar, uint64_t offset, uint64_t length) {
    if (bar != kRegisterBar || offset > barLength(bar) || length > barLength(bar) - offset) return nullptr;
    return m_window + offset;
}

uint8_t FakeVirtioGpu::status() const {
    std::lock_guard guard(m_lock);
    return m_status;
}
uint64_t FakeVirtioGpu::driverFeatures() const {
    std::lock_guard guard(m_lock);
    return m_driverFeatures;
}
uint16_t FakeVirtioGpu::queueSize(int queue) const {
    std::lock_guard guard(m_lock);
    return m_queues[queue].size;
}
bool FakeVirtioGpu::queueEnabled(int queue) const {
    std::lock_guard guard(m_lock);
    return m_queues[queue].enabled;
}
uint16_t FakeVirtioGpu::queueVector(int queue) const {
    std::lock_guard guard(m_lock);
    return m_queues[queue].vector;
}
uint16_t FakeVirtioGpu::configVector() const {
    std::lock_guard guard(m_lock);
    return m_configVector;
}
int FakeVirtioGpu::notifications(int queue) const {
    std::lock_guard guard(m_lock);
    return m_queues[queue].notifications;
}
std::vector<std::vector<uint8_t>> FakeVirtioGpu::requests(int queue) const {
    std::lock_guard guard(m_lock);
    return m_queues[queue].requests;
}
uint8_t FakeVirtioGpu::isr() const {
    std::lock_guard guard(m_lock);
    return m_isr;
}

uint64_t FakeVirtioGpu::readRegister(uint64_t offset, int width) {
    std::lock_guard guard(m_lock);
    if (offset >= kDeviceOffset && offset < kDeviceOffset + 0x100 && width == 4) {
        switch (offset - kDeviceOffset) {
        case 8: return m_script.numScanouts;
        case 12: return m_script.numCapsets;
        default: return 0;
        }
    }
    if (offset == kIsrOffset && width == 1) return std::exchange(m_isr, 0);
    Queue* q = m_queueSelect < 2 ? &m_queues[m_queueSelect] : nullptr;
    switch (offset) {
    case 0x04:
        return m_deviceFeatureSelect == 0 ? uint32_t(m_script.features)
                                          : m_deviceFeatureSelect == 1 ? uint32_t(m_script.features >> 32) : 0;
    case 0x10: return m_configVector;
    case 0x12: return 2;
    case 0x14: return m_status;
    case 0x15: return 0;
    case 0x16: return m_queueSelect;
    case 0x18: return q ? q->size : 0;
    case 0x1A: return q ? q->vector : 0xFFFF;
    case 0x1C: return q ? q->enabled : 0;
    case 0x1E: return m_queueSelect;
    default: return 0;
    }
}

void FakeVirtioGpu::writeRegister(uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(m_lock);
    if (offset >= kNotifyOffset && offset < kNotifyOffset + 0x1004 && width == 2) {
        uint64_t index = (offset - kNotifyOffset) / kNotifyMultiplier;
        if (index < 2 && value == index) process(int(index));
        return;
    }
    Queue* q = m_queueSelect < 2 ? &m_queues[m_queueSelect] : nullptr;
    auto setHalf = [&](uint64_t& field, bool high) {
        field = high ? (field & 0xFFFFFFFF) | (value << 32) : (field & ~uint64_t(0xFFFFFFFF)) | uint32_t(value);
    };
    switch (offset) {
    case 0x00: m_deviceFeatureSelect = uint32_t(value); break;
    case 0x08: m_driverFeatureSelect = uint32_t(value); break;
    case 0x0C:
        if (m_driverFeatureSelect < 2) {
            uint64_t field = m_driverFeatures;
            setHalf(field, m_driverFeatureSelect == 1);
            m_driverFeatures = field;
        }
        break;
    case 0x10: m_configVector = uint16_t(value); break;
    case 0x14:
        if (value == 0) {
            m_status = 0;
            m_driverFeatures = 0;
            m_held.clear();
            for (int i = 0; i < 2; ++i) {
                int notified = m_queues[i].notifications;
                auto requests = std::move(m_queues[i].requests);
                m_queues[i] = Queue{};
                m_queues[i].size = m_queues[i].maxSize = m_script.queueSizes[i];
                m_queues[i].notifications = notified;
                m_queues[i].requests = std::move(requests);
            }
            break;
        }
        m_status = uint8_t(value);
        if (m_script.refuseFeatures) m_status &= uint8_t(~8);
        break;
    case 0x16: m_queueSelect = uint16_t(value); break;
    case 0x18:
        if (q) q->size = uint16_t(value);
        break;
    case 0x1A:
        if (q) q->vector = uint16_t(value);
        break;
    case 0x1C:
        if (q) q->enabled = value != 0;
        break;
    case 0x20: case 0x24:
        if (q) setHalf(q->desc, offset == 0x24);
        break;
    case 0x28: case 0x2C:
        if (q) setHalf(q->driver, offset == 0x2C);
        break;
    case 0x30: case 0x34:
        if (q) setHalf(q->device, offset == 0x34);
        break;
    default: break;
    }
}

// Walks every new chain of the available ring as a device must: indices checked against the ring,
// chains no longer than the ring, every address inside live memory.
void FakeVirtioGpu::process(int index) {
    Queue& q = m_queues[index];
    ++q.notifications;
    if (!q.enabled || q.size == 0) return;
    uint8_t* avail = WindowsKernel::physicalMemory(q.driver, 4 + 2 * uint64_t(q.size));
    uint8_t* table = WindowsKernel::physicalMemory(q.desc, 16 * uint64_t(q.size));
    if (!avail || !table) {
        WindowsKernel::fault("the device found a queue outside memory");
        return;
    }
    uint16_t availIndex;
    std::memcpy(&availIndex, avail + 2, 2);
    while (q.lastAvail != availIndex) {
        uint16_t head;
        std::memcpy(&head, avail + 4 + 2 * (q.lastAvail % q.size), 2);
        ++q.lastAvail;
        std::vector<uint8_t> request;
        std::vector<std::pair<uint64_t, uint32_t>> writable;
        uint16_t at = head;
        for (int hops = 0; hops < q.size && at < q.size; ++hops) {
            uint64_t address;
            uint32_t length;
            uint16_t flags, next;
            std::memcpy(&address, table + 16 * at, 8);
            std::memcpy(&length, table + 16 * at + 8, 4);
            std::memcpy(&flags, table + 16 * at + 12, 2);
            std::memcpy(&next, table + 16 * at + 14, 2);
            if (flags & 2) {
                writable.emplace_back(address, length);
            } else if (uint8_t* bytes = WindowsKernel::physicalMemory(address, length)) {
                request.insert(request.end(), bytes, bytes + length);
            } else {
                WindowsKernel::fault("the device was given a buffer outside memory");
            }
            if (!(flags & 1)) break;
            at = next;
        }
        q.requests.push_back(request);
        std::optional<std::vector<uint8_t>> response;
        if (m_script.answer) {
            response = m_script.answer(index, request);
        } else {
            response = std::vector<uint8_t>(24, 0);
            put32(response->data(), 0x1100);
        }
        if (!response) {
            m_held.push_back(Held{index, head, writable});
            continue;
        }
        answer(q, head, writable, *response);
    }
}

void FakeVirtioGpu::answer(Queue& q, uint16_t head, const std::vector<std::pair<uint64_t, uint32_t>>& writable,
                           const std::vector<uint8_t>& response) {
    uint32_t written = 0;
    for (auto [address, length] : writable) {
        uint32_t count = std::min<uint32_t>(length, uint32_t(response.size()) - std::min<uint32_t>(written, uint32_t(response.size())));
        if (count == 0) break;
        uint8_t* bytes = WindowsKernel::physicalMemory(address, count);
        if (!bytes) {
            WindowsKernel::fault("the device was given a response buffer outside memory");
            break;
        }
        std::memcpy(bytes, response.data() + written, count);
        written += count;
    }
    uint8_t* used = WindowsKernel::physicalMemory(q.device, 4 + 8 * uint64_t(q.size));
    if (!used) return;
    uint16_t usedIndex;
    std::memcpy(&usedIndex, used + 2, 2);
    put32(used + 4 + 8 * (usedIndex % q.size), head);
    put32(used + 8 + 8 * (usedIndex % q.size), written);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    put16(used + 2, uint16_t(usedIndex + 1));
    m_isr |= 1;
}

void FakeVirtioGpu::releaseHeld(const std::vector<uint8_t>& response) {
    std::lock_guard guard(m_lock);
    auto held = std::exchange(m_held, {});
    for (auto& h : held) answer(m_queues[h.queue], h.head, h.writable, response);
}

}  // namespace windowsmodel
