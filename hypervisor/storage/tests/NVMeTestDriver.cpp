#include "hypervisor/storage/tests/NVMeTestDriver.h"

#include "hypervisor/virtio/PCIConfiguration.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace korvane::test {

FakeRAM::FakeRAM(uint64_t size)
    : m_size(size), m_bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))) {
    if (!m_bytes) throw std::bad_alloc();
    std::memset(m_bytes.get(), 0, size);
}

uint8_t* FakeRAM::at(uint64_t address) {
    if (address < ramBase || address - ramBase >= m_size) throw std::out_of_range("outside the fake RAM");
    return m_bytes.get() + (address - ramBase);
}

void FakeRAM::put32(uint64_t address, uint32_t value) { std::memcpy(at(address), &value, 4); }
void FakeRAM::put64(uint64_t address, uint64_t value) { std::memcpy(at(address), &value, 8); }
uint32_t FakeRAM::get32(uint64_t address) {
    uint32_t value;
    std::memcpy(&value, at(address), 4);
    return value;
}

NVMeTestDriver::NVMeTestDriver(const ScratchFolder& folder, uint64_t diskSize, std::optional<HardwareIdentity> identity)
    : path(folder.path("nvme.qcow2")) {
    QCOW2Disk::create(path, diskSize);
    controller = NVMeController::make(path, ram.memory(), identity);
    wire();
}

NVMeTestDriver::NVMeTestDriver(std::shared_ptr<QCOW2Disk> disk) {
    controller = NVMeController::make(std::move(disk), ram.memory(), std::nullopt);
    wire();
}

void NVMeTestDriver::wire() {
    controller->setInterrupt = [this](bool level) {
        std::lock_guard guard(interruptLock);
        intx.push_back(level);
    };
    controller->sendMSI = [this](uint64_t address, uint32_t data) {
        std::lock_guard guard(interruptLock);
        messages.emplace_back(address, data);
    };
}

void NVMeTestDriver::enableMSI(uint64_t address, uint16_t data) {
    auto& configuration = controller->configuration();
    configuration.write(0x84, 4, uint32_t(address));
    configuration.write(0x88, 4, uint32_t(address >> 32));
    configuration.write(0x8C, 2, data);
    configuration.write(0x82, 2, 1);
}

void NVMeTestDriver::enable(uint32_t entries, uint32_t ccExtra) {
    write32(0x24, (entries - 1) << 16 | (entries - 1));
    controller->writeBAR(0, 0x28, 8, adminSQ);
    controller->writeBAR(0, 0x30, 8, adminCQ);
    write32(0x14, 1 | ccExtra);
    m_queues[0] = Queue{adminSQ, adminCQ, entries, 0, 0, true};
}

void NVMeTestDriver::createIOQueues(uint16_t queue, uint32_t entries, bool interrupts) {
    auto cq = run(0, {0x05, 0, 0, ioCQ(queue), 0, (entries - 1) << 16 | queue, interrupts ? 2u : 0u, 0});
    auto sq = run(0, {0x01, 0, 0, ioSQ(queue), 0, (entries - 1) << 16 | queue, uint32_t(queue) << 16, 0});
    if (cq.status || sq.status) throw std::runtime_error("creating the I/O queues failed");
    m_queues[queue] = Queue{ioSQ(queue), ioCQ(queue), entries, 0, 0, true};
}

void NVMeTestDriver::place(uint16_t queue, SubmissionEntry entry) {
    Queue& q = m_queues.at(queue);
    const uint64_t address = q.sq + uint64_t(q.sqTail) * 64;
    ram.fill(address, 64, 0);
    if (entry.identifier == 0) entry.identifier = m_nextIdentifier++;
    uint8_t* p = ram.at(address);
    p[0] = entry.opcode;
    std::memcpy(p + 2, &entry.identifier, 2);
    std::memcpy(p + 4, &entry.nsid, 4);
    std::memcpy(p + 24, &entry.prp1, 8);
    std::memcpy(p + 32, &entry.prp2, 8);
    std::memcpy(p + 40, &entry.cdw10, 4);
    std::memcpy(p + 44, &entry.cdw11, 4);
    std::memcpy(p + 48, &entry.cdw12, 4);
    q.sqTail = (q.sqTail + 1) % q.entries;
}

void NVMeTestDriver::ring(uint16_t queue) { write32(0x1000 + 8 * uint64_t(queue), m_queues.at(queue).sqTail); }

std::optional<CompletionEntry> NVMeTestDriver::take(uint16_t queue, bool wait, bool ringHead) {
    Queue& q = m_queues.at(queue);
    const uint64_t address = q.cq + uint64_t(q.cqHead) * 16;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Acquire pairs with the controller's release of the phase dword: the rest of the
        // entry is visible once the phase says it is new.
        const uint32_t dw3 = __atomic_load_n(reinterpret_cast<uint32_t*>(ram.at(address + 12)), __ATOMIC_ACQUIRE);
        if (bool((dw3 >> 16) & 1) == q.phase) break;
        if (!wait || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::yield();
    }
    CompletionEntry entry;
    entry.dw0 = ram.get32(address);
    const uint32_t dw2 = ram.get32(address + 8), dw3 = ram.get32(address + 12);
    entry.sqHead = uint16_t(dw2);
    entry.sqID = uint16_t(dw2 >> 16);
    entry.identifier = uint16_t(dw3);
    entry.phase = (dw3 >> 16) & 1;
    entry.status = uint16_t(dw3 >> 17);
    q.cqHead = (q.cqHead + 1) % q.entries;
    if (q.cqHead == 0) q.phase = !q.phase;
    if (ringHead) write32(0x1004 + 8 * uint64_t(queue), q.cqHead);
    return entry;
}

CompletionEntry NVMeTestDriver::run(uint16_t queue, SubmissionEntry entry) {
    place(queue, entry);
    ring(queue);
    auto completion = take(queue, true);
    if (!completion) throw std::runtime_error("no completion");
    return *completion;
}

NVMeTestDriver::PRP NVMeTestDriver::describe(const std::vector<uint64_t>& pages, uint64_t firstOffset,
                                             uint64_t listAddress) {
    PRP prp{pages.at(0) + firstOffset, 0};
    if (pages.size() == 2) prp.prp2 = pages[1];
    if (pages.size() > 2) {
        prp.prp2 = listAddress;
        uint64_t cursor = listAddress;
        for (size_t i = 1; i < pages.size(); ++i) {
            // The last slot of a list page links to the next list page when more than one remains.
            if ((cursor + 8) % 4096 == 0 && i + 1 < pages.size()) {
                const uint64_t next = cursor + 8 + 4096 * 3;  // the next list page, with a gap
                ram.put64(cursor, next);
                cursor = next;
            }
            ram.put64(cursor, pages[i]);
            cursor += 8;
        }
    }
    return prp;
}

}  // namespace korvane::test
