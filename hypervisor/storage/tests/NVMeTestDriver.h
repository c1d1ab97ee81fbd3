#pragma once
// A guest's NVMe driver in fake guest RAM: it lays out queues and PRP lists in a vector-backed
// RAM at the machine's RAM base, rings doorbells through BAR 0 and reads completions as the
// guest would.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/storage/tests/StorageTestSupport.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::test {

constexpr uint64_t ramBase = 0x40000000;

// Page-aligned, as a guest's RAM is, so that buffers in it are aligned as the guest's would be.
class FakeRAM {
public:
    explicit FakeRAM(uint64_t size);
    GuestMemory memory() { return GuestMemory{ramBase, m_size, m_bytes.get()}; }
    uint8_t* at(uint64_t address);
    void put32(uint64_t address, uint32_t value);
    void put64(uint64_t address, uint64_t value);
    uint32_t get32(uint64_t address);
    void fill(uint64_t address, uint64_t length, uint8_t value) { std::memset(at(address), value, length); }
    uint64_t size() const { return m_size; }

private:
    struct Free {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    uint64_t m_size;
    std::unique_ptr<uint8_t[], Free> m_bytes;
};

struct SubmissionEntry {
    uint8_t opcode = 0;
    uint16_t identifier = 0;
    uint32_t nsid = 1;
    uint64_t prp1 = 0, prp2 = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0;
};

struct CompletionEntry {
    uint32_t dw0 = 0;
    uint16_t sqHead = 0, sqID = 0, identifier = 0;
    bool phase = false;
    uint16_t status = 0;
};

class NVMeTestDriver {
public:
    // A controller over a new disk of diskSize bytes in folder (or over the given disk).
    NVMeTestDriver(const ScratchFolder& folder, uint64_t diskSize, std::optional<HardwareIdentity> identity = {});
    explicit NVMeTestDriver(std::shared_ptr<QCOW2Disk> disk);

    uint32_t read32(uint64_t offset) { return uint32_t(controller->readBAR(0, offset, 4)); }
    void write32(uint64_t offset, uint32_t value) { controller->writeBAR(0, offset, 4, value); }
    void enableMSI(uint64_t address = 0x8020040, uint16_t data = 85);

    // Sets up the admin queues (entries each) and enables the controller.
    void enable(uint32_t entries = 16, uint32_t ccExtra = 0);
    // Creates I/O completion queue and submission queue `queue` with `entries` each.
    void createIOQueues(uint16_t queue, uint32_t entries, bool interrupts = true);

    // Places an entry at the queue's tail without ringing.
    void place(uint16_t queue, SubmissionEntry entry);
    void ring(uint16_t queue);
    // The completion at the queue's head when its phase says it is new (waits for workers when
    // wait is set), advancing and ringing the head.
    std::optional<CompletionEntry> take(uint16_t queue, bool wait = false, bool ringHead = true);
    // Submit and wait for the completion.
    CompletionEntry run(uint16_t queue, SubmissionEntry entry);

    // A PRP description of a buffer at address of length bytes made of pieces of `page` bytes,
    // with the list placed at listAddress (which may start inside a page).
    struct PRP {
        uint64_t prp1, prp2;
    };
    PRP describe(const std::vector<uint64_t>& pages, uint64_t firstOffset, uint64_t listAddress);

    FakeRAM ram{64 << 20};
    std::shared_ptr<NVMeController> controller;
    std::mutex interruptLock;
    std::vector<bool> intx;
    std::vector<std::pair<uint64_t, uint32_t>> messages;
    std::string path;

    // Layout of the fake RAM.
    static constexpr uint64_t adminSQ = ramBase + 0x10000, adminCQ = ramBase + 0x20000;
    static uint64_t ioSQ(uint16_t queue) { return ramBase + 0x100000 + uint64_t(queue) * 0x20000; }
    static uint64_t ioCQ(uint16_t queue) { return ioSQ(queue) + 0x10000; }
    static constexpr uint64_t scratch = ramBase + 0x1000000;  // data buffers from here on

private:
    void wire();
    struct Queue {
        uint64_t sq = 0, cq = 0;
        uint32_t entries = 0, sqTail = 0, cqHead = 0;
        bool phase = true;
    };
    std::map<uint16_t, Queue> m_queues;
    uint16_t m_nextIdentifier = 1;
};

}  // namespace korvane::test
