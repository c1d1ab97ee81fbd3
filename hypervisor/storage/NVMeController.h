#pragma once
// The machine's system disk as an NVMe 1.4 controller on PCI Express: one namespace of 512-byte
// blocks kept in a QCOW2 disk. Registers and doorbells in BAR 0, an admin queue and I/O queues in
// guest RAM, PRP data transfers, MSI or INTA interrupts.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/platform/HardwareIdentity.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "platform/dispatch/Clock.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dispatch {
class Queue;
}

namespace korvane {

class PCIConfiguration;

class NVMeController final : public PCIFunction, public Snapshotting, public std::enable_shared_from_this<NVMeController> {
public:
    // Opens the disk file (locked, never created) and builds the controller; throws QCOW2Error.
    static std::shared_ptr<NVMeController> make(const std::string& diskPath, GuestMemory memory,
                                                std::optional<HardwareIdentity> identity);
    // The same over a disk already open.
    static std::shared_ptr<NVMeController> make(std::shared_ptr<QCOW2Disk> disk, GuestMemory memory,
                                                std::optional<HardwareIdentity> identity);
    ~NVMeController() override;

    PCIConfiguration& configuration() override;
    uint64_t readBAR(int bar, uint64_t offset, int width) override;
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // The end of a run: no command is fetched any more; waits for the workers until the deadline
    // and keeps keepAlive (guest RAM) until every late worker has finished.
    void stop(dispatch::Time deadline, std::shared_ptr<void> keepAlive);
    // Returns once every disk request started before the call has finished.
    void drainWorkers();
    // On a guest-requested restart: compacts the disk when enough of it is reclaimable.
    void compactDisk();
    bool workersFinished();

    const std::shared_ptr<QCOW2Disk>& disk() const { return m_disk; }

    // Set by the engine right after creation.
    std::function<void(bool)> setInterrupt = [](bool) {};
    std::function<void(uint64_t, uint32_t)> sendMSI = [](uint64_t, uint32_t) {};
    bool trace = false;

    // The sync that follows a write that must be durable, from KORVANE_FUA_SYNC.
    const QCOW2Disk::CommitSync writeThroughSync;
    const uint64_t sectorCount;
    const std::string serial;
    const std::array<uint8_t, 16> namespaceUUID;

    // Status values: the 15-bit status field (SCT << 8 | SC).
    static constexpr uint16_t success = 0x00, invalidOpcode = 0x01, invalidField = 0x02, dataTransferError = 0x04,
                              invalidNamespace = 0x0B, lbaOutOfRange = 0x80, invalidQueueIdentifier = 0x101,
                              noCompletion = 0xFFFF;

    struct Command {
        uint8_t opcode = 0;
        uint8_t flags = 0;
        uint16_t identifier = 0;
        uint32_t nsid = 0;
        uint64_t prp1 = 0, prp2 = 0;
        uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0;
        // Recorded at fetch.
        uint16_t queue = 0;
        uint16_t head = 0;
        uint16_t completionQueue = 0;
        uint64_t generation = 0;
        bool writeCache = true;
    };
    struct Result {
        uint16_t status = 0;
        uint32_t dw0 = 0;
    };
    // Decodes a 64-byte submission queue entry.
    static Command decode(const uint8_t (&entry)[64]);
    Result executeAdmin(const Command& command);
    Result executeIO(const Command& command);

private:
    struct Saved;
    struct SubmissionQueue {
        uint64_t base = 0;
        uint32_t size = 0;
        uint32_t head = 0, tail = 0;
        uint16_t completionQueue = 0;

        // The saved fields (a queue holds at most 65536 entries).
        template <class Coder>
        void code(Coder& c) {
            c.field("base", base);
            c.field("size", size, 0x10000);
            c.field("head", head, 0xFFFF);
            c.field("tail", tail, 0xFFFF);
            c.field("completionQueue", completionQueue);
        }
    };
    struct CompletionQueue {
        uint64_t base = 0;
        uint32_t size = 0;
        uint32_t head = 0, tail = 0;
        uint32_t phase = 1;
        bool interruptsEnabled = true;
        // Completions that found the queue full; written in order as the guest frees entries.
        std::deque<std::array<uint32_t, 4>> waiting;

        // The saved fields; completions still waiting are not saved (a save drains the workers).
        template <class Coder>
        void code(Coder& c) {
            c.field("base", base);
            c.field("size", size, 0x10000);
            c.field("head", head, 0xFFFF);
            c.field("tail", tail, 0xFFFF);
            c.field("phase", phase, 1);
            c.field("interruptsEnabled", interruptsEnabled);
        }
    };

    NVMeController(std::shared_ptr<QCOW2Disk> disk, GuestMemory memory, const std::optional<HardwareIdentity>& identity);

    uint32_t readRegister(uint64_t offset);
    void writeRegister(uint64_t offset, uint32_t value);
    void writeControllerConfiguration(uint32_t value);
    void ringSubmissionDoorbell(uint16_t queue, uint16_t tail);
    void ringCompletionDoorbell(uint16_t queue, uint16_t head);
    void startQueue(uint16_t queue);
    void processQueueInline(uint16_t queue);
    static void drainSubmissionQueue(const std::weak_ptr<NVMeController>& weak, uint16_t queue);
    std::optional<Command> fetchCommand(uint16_t queue);
    void postCompletion(const Command& command, const Result& result);
    bool writeCompletion(CompletionQueue& queue, const std::array<uint32_t, 4>& entry);
    void updateInterrupts();
    void traceCommand(const Command& command, const Result& result);

    // Commands.
    Result identify(const Command& command);
    Result features(const Command& command, bool set);
    Result transfer(const Command& command, bool write);
    Result datasetManagement(const Command& command);
    [[nodiscard]] bool durable(const Command& command);
    uint64_t pageSize() const;
    // Calls segment(guest address, length) for each PRP segment of a transfer; false when an
    // address is not guest RAM or segment said so.
    [[nodiscard]] bool forEachPRPSegment(uint64_t prp1, uint64_t prp2, uint64_t length,
                                         const std::function<bool(uint64_t, uint64_t)>& segment) const;
    [[nodiscard]] bool copyToGuest(const Command& command, const uint8_t* bytes, uint64_t length) const;
    [[nodiscard]] bool copyFromGuest(const Command& command, uint8_t* bytes, uint64_t length) const;
    [[nodiscard]] bool transferVectored(const Command& command, uint64_t offset, uint64_t length, bool write);
    [[nodiscard]] bool transferBySegments(const Command& command, uint64_t offset, uint64_t length, bool write);

    std::unique_ptr<PCIConfiguration> m_configuration;
    GuestMemory m_memory;
    std::shared_ptr<QCOW2Disk> m_disk;
    bool m_messageDue = false;

    std::recursive_mutex m_stateLock;
    std::map<uint16_t, std::shared_ptr<dispatch::Queue>> m_workers;
    uint64_t m_generation = 0;
    bool m_stopped = false;
    bool m_workersFinished = false;
    std::map<uint16_t, SubmissionQueue> m_submissionQueues;
    std::map<uint16_t, CompletionQueue> m_completionQueues;
    uint32_t m_controllerConfiguration = 0;
    uint32_t m_status = 0;
    uint32_t m_adminQueueAttributes = 0;
    uint64_t m_adminSubmissionBase = 0;
    uint64_t m_adminCompletionBase = 0;
    uint32_t m_interruptMask = 0;
    uint32_t m_volatileWriteCache = 1;
    bool m_intxLevel = false;
};

}  // namespace korvane
