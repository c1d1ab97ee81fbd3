#include "hypervisor/virtio/VirtioPCIDevice.h"

#include "hypervisor/device/Trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane {

namespace {

constexpr uint64_t bar4Size = 0x8000;
constexpr uint16_t msixCapabilityOffset = 0x94;

[[noreturn]] void programmingError(const char* what) {
    std::fprintf(stderr, "VirtioPCIDevice: %s\n", what);
    std::abort();
}

std::map<int, PCIConfiguration::BAR> transportBARs(std::map<int, PCIConfiguration::BAR> extra) {
    extra[4] = PCIConfiguration::BAR{bar4Size, true, false};
    return extra;
}

// A virtio vendor capability body (after ID and next): cap_len, cfg_type, bar, id, padding,
// offset, length, then extra little-endian words.
std::vector<uint8_t> virtioCapability(uint8_t length, uint8_t type, uint8_t bar, uint8_t id, uint32_t offset,
                                      uint32_t size, std::vector<uint32_t> extra = {}) {
    std::vector<uint8_t> body = {length, type, bar, id, 0, 0};
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
    };
    put32(offset);
    put32(size);
    for (uint32_t v : extra) put32(v);
    return body;
}

}  // namespace

VirtioPCIDevice::VirtioPCIDevice(uint16_t deviceType, uint32_t classCode, uint64_t deviceFeatures,
                                 std::vector<uint16_t> queueSizes, GuestMemory memory,
                                 std::map<int, PCIConfiguration::BAR> extraBARs,
                                 std::optional<SharedMemoryRegion> sharedMemory)
    : memory(memory),
      m_configuration(0x1AF4, uint16_t(0x1040 + deviceType), classCode, 1, transportBARs(std::move(extraBARs)), 1),
      m_deviceFeatures(deviceFeatures | featureVersion1),
      m_queueCount(queueSizes.size()) {
    if (deviceType >= 0xEFC0) programmingError("device type out of range");
    if (queueSizes.size() >= 65536) programmingError("too many queues");
    if (sharedMemory && (sharedMemory->bar < 0 || sharedMemory->bar > 255)) programmingError("shared-memory BAR out of range");
    for (uint16_t size : queueSizes) m_queues.push_back(Virtqueue::fresh(size));
    m_table.assign(4 * (m_queueCount + 1), 0);
    for (size_t v = 0; v <= m_queueCount; ++v) m_table[4 * v + 3] = 1;

    m_configuration.writeUInt16(0x2E, deviceType);
    uint32_t queues = uint32_t(m_queueCount);
    auto add = [&](uint16_t offset, const std::vector<uint8_t>& body) { m_configuration.addCapability(0x09, offset, body, {}); };
    add(0x40, virtioCapability(16, 1, 4, 0, 0x0000, 0x38));
    add(0x54, virtioCapability(20, 2, 4, 0, 0x3000, 4 * queues, {4}));
    add(0x6C, virtioCapability(16, 3, 4, 0, 0x1000, 1));
    add(0x80, virtioCapability(16, 4, 4, 0, 0x2000, 0x1000));
    // MSI-X: control = table size − 1 (N = queues + 1 vectors), table at 0x4000 and PBA at 0x5000 of BAR 4.
    const uint8_t msix[10] = {uint8_t(queues), uint8_t(queues >> 8), 0x04, 0x40, 0x00, 0x00, 0x04, 0x50, 0x00, 0x00};
    const uint8_t msixMask[2] = {0x00, 0xC0};
    m_configuration.addCapability(0x11, msixCapabilityOffset, msix, msixMask);
    m_configuration.setMSIXOffset(msixCapabilityOffset);
    std::vector<uint8_t> express(58, 0);
    express[0] = 0x02;        // capabilities register: version 2, endpoint
    express[0x0C - 2] = 0x11;  // link capabilities: 2.5 GT/s, x1
    express[0x12 - 2] = 0x11;  // link status
    m_configuration.addCapability(0x10, 0xA0, express, {});
    if (sharedMemory) {
        add(0xDC, virtioCapability(24, 8, uint8_t(sharedMemory->bar), sharedMemory->id, 0,
                                   uint32_t(sharedMemory->length), {0, uint32_t(sharedMemory->length >> 32)}));
    }
}

VirtioPCIDevice::~VirtioPCIDevice() = default;

void VirtioPCIDevice::deviceReady() {}
uint64_t VirtioPCIDevice::readDeviceConfig(uint64_t, int) { return 0; }
void VirtioPCIDevice::writeDeviceConfig(uint64_t, int, uint64_t) {}
void VirtioPCIDevice::handleQueue(int) {}
void VirtioPCIDevice::resetDevice() {}

uint64_t VirtioPCIDevice::driverFeatures() const {
    std::lock_guard guard(lock);
    return m_driverFeatures;
}
uint8_t VirtioPCIDevice::status() const {
    std::lock_guard guard(lock);
    return m_status;
}
uint8_t VirtioPCIDevice::isr() const {
    std::lock_guard guard(lock);
    return m_isr;
}
Virtqueue VirtioPCIDevice::queueRecord(int index) const {
    std::lock_guard guard(lock);
    return m_queues.at(size_t(index));
}

uint64_t VirtioPCIDevice::readBAR(int bar, uint64_t offset, int width) {
    if (bar != 4 || offset >= bar4Size) return 0;
    std::lock_guard guard(lock);
    if (offset < isrRegion) return readCommonConfig(offset, width);
    if (offset == isrRegion) {
        uint8_t value = m_isr;
        m_isr = 0;
        setInterrupt(false);
        return value;
    }
    if (offset < deviceRegion) return 0;
    if (offset < notifyRegion) return readDeviceConfig(offset - deviceRegion, width);
    if (offset < msixTableRegion) return 0;
    if (offset < msixPendingRegion) {
        size_t w = size_t(offset - msixTableRegion) >> 2;
        if (w >= m_table.size()) return 0;
        uint64_t value = m_table[w];
        if (width == 8 && w + 1 < m_table.size()) value |= uint64_t(m_table[w + 1]) << 32;
        return value;
    }
    return 0;
}

void VirtioPCIDevice::writeBAR(int bar, uint64_t offset, int width, uint64_t value) {
    if (bar != 4 || offset >= bar4Size) return;
    if (offset >= notifyRegion && offset < msixTableRegion) {
        // The most frequent exit: no lock beyond the queue count (fixed at construction).
        size_t index = size_t(offset - notifyRegion) >> 2;
        if (index >= m_queueCount) return;
        if (trace.load(std::memory_order_relaxed)) writeTrace("virtio", "notify queue " + std::to_string(index));
        handleQueue(int(index));
        return;
    }
    std::lock_guard guard(lock);
    if (offset < isrRegion) {
        writeCommonConfig(offset, width, value);
    } else if (offset >= deviceRegion && offset < notifyRegion) {
        writeDeviceConfig(offset - deviceRegion, width, value);
    } else if (offset >= msixTableRegion && offset < msixPendingRegion) {
        size_t w = size_t(offset - msixTableRegion) >> 2;
        if (w >= m_table.size()) return;
        m_table[w] = uint32_t(value);
        if (width == 8 && w + 1 < m_table.size()) m_table[w + 1] = uint32_t(value >> 32);
    }
}

uint64_t VirtioPCIDevice::readCommonConfig(uint64_t offset, int width) {
    const bool valid = m_queueSelect < m_queueCount;
    const Virtqueue* q = valid ? &m_queues[m_queueSelect] : nullptr;
    auto address = [&](uint64_t Virtqueue::*field, bool high) -> uint64_t {
        if (!q) return 0;
        uint64_t v = q->*field;
        if (high) return v >> 32;
        return width == 8 ? v : (v & 0xFFFFFFFFu);
    };
    switch (offset) {
    case 0x00: return m_deviceFeatureSelect;
    case 0x04: return m_deviceFeatureSelect <= 1 ? (m_deviceFeatures >> (32 * m_deviceFeatureSelect)) & 0xFFFFFFFFu : 0;
    case 0x08: return m_driverFeatureSelect;
    case 0x0C: return m_driverFeatureSelect <= 1 ? (m_driverFeatures >> (32 * m_driverFeatureSelect)) & 0xFFFFFFFFu : 0;
    case 0x10: return m_configVector;
    case 0x12: return m_queueCount;
    case 0x14: return m_status;
    case 0x15: return m_configGeneration;
    case 0x16: return m_queueSelect;
    case 0x18: return q ? q->size : 0;
    case 0x1A: return q ? q->vector : 0xFFFF;
    case 0x1C: return q && q->isEnabled ? 1 : 0;
    case 0x1E: return m_queueSelect;
    case 0x20: return address(&Virtqueue::descriptorArea, false);
    case 0x24: return address(&Virtqueue::descriptorArea, true);
    case 0x28: return address(&Virtqueue::driverArea, false);
    case 0x2C: return address(&Virtqueue::driverArea, true);
    case 0x30: return address(&Virtqueue::deviceArea, false);
    case 0x34: return address(&Virtqueue::deviceArea, true);
    default: return 0;
    }
}

void VirtioPCIDevice::writeCommonConfig(uint64_t offset, int width, uint64_t value) {
    if ((offset & 1) || offset > 0x34) return;
    Virtqueue* q = m_queueSelect < m_queueCount ? &m_queues[m_queueSelect] : nullptr;
    auto setAddress = [&](uint64_t Virtqueue::*field, bool high) {
        if (!q) return;
        uint64_t& v = q->*field;
        if (width == 8)
            v = value;
        else if (high)
            v = (v & 0xFFFFFFFFu) | (uint64_t(uint32_t(value)) << 32);
        else
            v = (v & ~uint64_t(0xFFFFFFFFu)) | uint32_t(value);
    };
    switch (offset) {
    case 0x00: m_deviceFeatureSelect = uint32_t(value); break;
    case 0x08: m_driverFeatureSelect = uint32_t(value); break;
    case 0x0C:
        if (m_driverFeatureSelect <= 1) {
            unsigned shift = 32 * m_driverFeatureSelect;
            uint64_t bits = uint64_t(0xFFFFFFFFu) << shift;
            m_driverFeatures = (m_driverFeatures & ~bits) | ((uint64_t(uint32_t(value)) << shift) & m_deviceFeatures & bits);
        }
        break;
    case 0x10: m_configVector = uint16_t(value); break;
    case 0x14:
        m_status = uint8_t(value);
        if (m_status == 0) reset();
        break;
    case 0x16: m_queueSelect = uint16_t(value); break;
    case 0x18:
        if (q) q->size = std::min<uint16_t>(q->maximumSize, std::max<uint16_t>(1, uint16_t(value)));
        break;
    case 0x1A:
        if (q) q->vector = uint16_t(value);
        break;
    case 0x1C:
        if (q) q->isEnabled = value & 1;
        break;
    case 0x20: setAddress(&Virtqueue::descriptorArea, false); break;
    case 0x24: setAddress(&Virtqueue::descriptorArea, true); break;
    case 0x28: setAddress(&Virtqueue::driverArea, false); break;
    case 0x2C: setAddress(&Virtqueue::driverArea, true); break;
    case 0x30: setAddress(&Virtqueue::deviceArea, false); break;
    case 0x34: setAddress(&Virtqueue::deviceArea, true); break;
    default: break;
    }
}

void VirtioPCIDevice::reset() {
    m_status = 0;
    m_driverFeatures = 0;
    for (Virtqueue& q : m_queues) q = Virtqueue::fresh(q.maximumSize);
    m_configVector = 0xFFFF;
    m_isr = 0;
    setInterrupt(false);
    resetDevice();
}

void VirtioPCIDevice::traceOnce(const char* what) const {
    if (!m_tracedGuestFault.exchange(true) && (trace || traceEnabled("virtio")))
        writeTrace("virtio", std::string("guest queue fault: ") + what);
}

std::optional<VirtioChain> VirtioPCIDevice::queue(int index) {
    std::lock_guard guard(lock);
    if (index < 0 || size_t(index) >= m_queueCount) programmingError("queue index out of range");
    Virtqueue record = m_queues[size_t(index)];
    if (!record.isEnabled || record.size == 0) return std::nullopt;
    const uint8_t* ring = memory.pointer(record.driverArea, 4 + 2 * uint64_t(record.size));
    if (!ring) return std::nullopt;
    uint16_t available;
    __atomic_load(reinterpret_cast<const uint16_t*>(ring + 2), &available, __ATOMIC_ACQUIRE);
    if (available == record.lastAvailable) return std::nullopt;
    if (uint16_t(available - record.lastAvailable) > record.size) {
        traceOnce("available index runs more than a table ahead");
        return std::nullopt;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto head = memory.load<uint16_t>(record.driverArea + 4 + 2 * uint64_t(record.lastAvailable % record.size));
    m_queues[size_t(index)].lastAvailable = uint16_t(record.lastAvailable + 1);
    if (!head) return std::nullopt;
    auto chain = readChain(record, *head);
    if (!chain) traceOnce("a descriptor chain was refused");
    return chain;
}

std::optional<VirtioChain> VirtioPCIDevice::readChain(const Virtqueue& queue, uint16_t head) const {
    VirtioChain chain;
    chain.head = head;
    if (queue.size == 0) return chain;
    uint64_t total = 0;
    auto add = [&](uint64_t address, uint32_t length, uint16_t flags) {
        if (!memory.pointer(address, length)) return false;
        total += length;
        if (total > maximumChainBytes) return false;
        (flags & DescriptorWrite ? chain.writable : chain.readable).push_back({address, length});
        return true;
    };
    uint16_t index = head;
    for (uint32_t walked = 0; walked < queue.size; ++walked) {
        if (index >= queue.size) return std::nullopt;
        auto d = memory.load<Descriptor>(queue.descriptorArea + 16 * uint64_t(index));
        if (!d) return std::nullopt;
        // No device offers indirect tables, so a descriptor that names one is the guest's fault.
        if (d->flags & DescriptorIndirect) return std::nullopt;
        if (!add(d->address, d->length, d->flags)) return std::nullopt;
        if (!(d->flags & DescriptorNext)) {
            // Refuse buffers that overlap: a device must never read what it is also writing.
            std::vector<GuestBuffer> all;
            for (const auto* list : {&chain.readable, &chain.writable})
                for (const GuestBuffer& b : *list)
                    if (b.length) all.push_back(b);
            std::sort(all.begin(), all.end(), [](const GuestBuffer& a, const GuestBuffer& b) { return a.address < b.address; });
            for (size_t i = 1; i < all.size(); ++i)
                if (all[i - 1].address + all[i - 1].length > all[i].address) return std::nullopt;
            return chain;
        }
        index = d->next;
    }
    return std::nullopt;  // longer than the table: a loop
}

void VirtioPCIDevice::signalQueue(int index, std::span<const UsedElement> elements) {
    std::lock_guard guard(lock);
    if (index < 0 || size_t(index) >= m_queueCount) programmingError("queue index out of range");
    const Virtqueue& q = m_queues[size_t(index)];
    if (!q.isEnabled || q.size == 0) return;
    uint8_t* used = memory.pointer(q.deviceArea, 4 + 8 * uint64_t(q.size));
    if (!used) return;
    uint16_t u;
    std::memcpy(&u, used + 2, 2);
    for (size_t k = 0; k < elements.size(); ++k) {
        uint16_t slot = uint16_t(u + k) % q.size;
        uint32_t element[2] = {elements[k].head, elements[k].length};
        std::memcpy(used + 4 + 8 * uint64_t(slot), element, 8);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint16_t next = uint16_t(u + elements.size());
    __atomic_store(reinterpret_cast<uint16_t*>(used + 2), &next, __ATOMIC_RELEASE);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto flags = memory.load<uint16_t>(q.driverArea); flags && (*flags & 1)) return;
    m_isr |= 1;
    queueNotified(q.vector);
}

void VirtioPCIDevice::complete(int index, uint16_t head, uint32_t length) {
    std::lock_guard guard(lock);
    UsedElement element{head, length};
    signalQueue(index, std::span<const UsedElement>(&element, 1));
}

void VirtioPCIDevice::queueNotified(uint16_t vector) {
    std::lock_guard guard(lock);
    if (auto msix = m_configuration.msixOffset()) {
        uint16_t control = uint16_t(m_configuration.read(*msix + 2, 2));
        if (control & 0x8000) {
            if (vector == 0xFFFF || (control & 0x4000)) return;
            size_t w = 4 * size_t(vector);
            if (w + 3 >= m_table.size() || (m_table[w + 3] & 1)) return;
            sendMSI(m_table[w] | (uint64_t(m_table[w + 1]) << 32), m_table[w + 2]);
            return;
        }
    }
    setInterrupt(true);
}

void VirtioPCIDevice::signalConfigurationChange() {
    std::lock_guard guard(lock);
    ++m_configGeneration;
    m_isr |= 2;
    queueNotified(m_configVector);
}

VirtioPCIDevice::TransportState VirtioPCIDevice::transportState() const {
    std::lock_guard guard(lock);
    return TransportState{m_driverFeatures, m_deviceFeatureSelect, m_driverFeatureSelect, m_status,
                          m_configGeneration, m_configVector, m_isr, m_queueSelect, m_queues, m_table};
}

void VirtioPCIDevice::restoreTransportState(const TransportState& state) {
    std::lock_guard guard(lock);
    m_driverFeatures = state.driverFeatures;
    m_deviceFeatureSelect = state.deviceFeatureSelect;
    m_driverFeatureSelect = state.driverFeatureSelect;
    m_status = state.status;
    m_configGeneration = state.configGeneration;
    m_configVector = state.configVector;
    m_isr = state.isr;
    m_queueSelect = state.queueSelect;
    for (size_t i = 0; i < m_queues.size() && i < state.queues.size(); ++i) m_queues[i] = state.queues[i];
    for (size_t i = 0; i < m_table.size() && i < state.table.size(); ++i) m_table[i] = state.table[i];
}

}  // namespace korvane
