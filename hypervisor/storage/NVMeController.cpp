#include "hypervisor/storage/NVMeController.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2File.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "foundation/ByteOrder.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane {

namespace {

enum Register : uint64_t {
    CAP = 0x00,
    CAPHigh = 0x04,
    VS = 0x08,
    INTMS = 0x0C,
    INTMC = 0x10,
    CC = 0x14,
    CSTS = 0x1C,
    NSSR = 0x20,
    AQA = 0x24,
    ASQ = 0x28,
    ASQHigh = 0x2C,
    ACQ = 0x30,
    ACQHigh = 0x34,
    Doorbells = 0x1000,
};

constexpr uint32_t capabilitiesLow = 0x0A0103FF;  // MQES 1023, CQR, TO 5 s
constexpr uint32_t capabilitiesHigh = 0x00000020;  // NVM command set, 4 KiB pages
constexpr uint32_t version = 0x00010400;
constexpr uint64_t barSize = 0x4000;

std::string serialFor(const std::optional<HardwareIdentity>& identity) {
    if (!identity) return "BRISEL0001";
    std::string serial = "BRISEL";
    char digits[3];
    for (int i = 10; i < 16; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", identity->uuid[size_t(i)]);
        serial += digits;
    }
    return serial;
}

std::array<uint8_t, 16> namespaceUUIDFor(const std::optional<HardwareIdentity>& identity) {
    if (identity) return identity->uuid;
    return {0x71, 0x75, 0x65, 0x6c, 0x6d, 0x6f, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
}

QCOW2Disk::CommitSync writeThroughSyncSetting() {
    const char* setting = std::getenv("KORVANE_FUA_SYNC");
    if (!setting) return QCOW2Disk::CommitSync::none;
    return QCOW2Disk::commitSync(setting).value_or(QCOW2Disk::CommitSync::none);
}


}  // namespace

std::shared_ptr<NVMeController> NVMeController::make(const std::string& diskPath, GuestMemory memory,
                                                     std::optional<HardwareIdentity> identity) {
    auto disk = QCOW2Disk::init(std::make_unique<QCOW2File>(diskPath, QCOW2File::Creation::openExisting));
    return make(std::move(disk), memory, std::move(identity));
}

std::shared_ptr<NVMeController> NVMeController::make(std::shared_ptr<QCOW2Disk> disk, GuestMemory memory,
                                                     std::optional<HardwareIdentity> identity) {
    return std::shared_ptr<NVMeController>(new NVMeController(std::move(disk), memory, identity));
}

NVMeController::NVMeController(std::shared_ptr<QCOW2Disk> disk, GuestMemory memory,
                               const std::optional<HardwareIdentity>& identity)
    : writeThroughSync(writeThroughSyncSetting()), sectorCount(disk->sectorCount()), serial(serialFor(identity)),
      namespaceUUID(namespaceUUIDFor(identity)), m_memory(memory), m_disk(std::move(disk)) {
    m_configuration = std::make_unique<PCIConfiguration>(
        0x1B36, 0x0010, 0x010802, 0x02, std::map<int, PCIConfiguration::BAR>{{0, {barSize, true, false}}}, 1);
    // PCI Express capability, version 2 endpoint on a 2.5 GT/s x1 link; read-only.
    std::array<uint8_t, 58> express{};
    express[0] = 0x02;   // capabilities register
    express[10] = 0x11;  // link capabilities: 2.5 GT/s, x1
    express[16] = 0x11;  // link status
    m_configuration->addCapability(0x10, 0x40, express, {});
    m_configuration->addMSICapability(0x80);
}

NVMeController::~NVMeController() { m_disk->close(); }

PCIConfiguration& NVMeController::configuration() { return *m_configuration; }

// MARK: registers

uint64_t NVMeController::readBAR(int, uint64_t offset, int width) {
    std::lock_guard guard(m_stateLock);
    if (offset >= barSize) return 0;
    if (width == 8 && offset % 8 == 0) return uint64_t(readRegister(offset)) | uint64_t(readRegister(offset + 4)) << 32;
    // A narrow read answers with the whole containing register.
    return readRegister(offset & ~uint64_t(3));
}

void NVMeController::writeBAR(int, uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(m_stateLock);
    if (offset >= barSize) return;
    if (width == 8 && offset % 8 == 0) {
        writeRegister(offset, uint32_t(value));
        writeRegister(offset + 4, uint32_t(value >> 32));
        return;
    }
    writeRegister(offset, uint32_t(value));
}

uint32_t NVMeController::readRegister(uint64_t offset) {
    switch (offset) {
    case CAP: return capabilitiesLow;
    case CAPHigh: return capabilitiesHigh;
    case VS: return version;
    case INTMS:
    case INTMC: return m_interruptMask;
    case CC: return m_controllerConfiguration;
    case CSTS: return m_status;
    case AQA: return m_adminQueueAttributes;
    case ASQ: return uint32_t(m_adminSubmissionBase);
    case ASQHigh: return uint32_t(m_adminSubmissionBase >> 32);
    case ACQ: return uint32_t(m_adminCompletionBase);
    case ACQHigh: return uint32_t(m_adminCompletionBase >> 32);
    default: return 0;  // reserved registers and doorbells
    }
}

void NVMeController::writeRegister(uint64_t offset, uint32_t value) {
    if (offset >= Doorbells) {
        if (offset % 4) return;
        const uint16_t queue = uint16_t((offset - Doorbells) >> 3);
        if (offset & 4)
            ringCompletionDoorbell(queue, uint16_t(value));
        else
            ringSubmissionDoorbell(queue, uint16_t(value));
        return;
    }
    switch (offset) {
    case INTMS:
        m_interruptMask |= value;
        updateInterrupts();
        break;
    case INTMC:
        m_interruptMask &= ~value;
        m_messageDue = true;
        updateInterrupts();
        break;
    case CC: writeControllerConfiguration(value); break;
    case AQA: m_adminQueueAttributes = value; break;
    case ASQ: m_adminSubmissionBase = (m_adminSubmissionBase & ~0xFFFFFFFFull) | (value & ~0xFFFu); break;
    case ASQHigh: m_adminSubmissionBase = (m_adminSubmissionBase & 0xFFFFFFFFull) | uint64_t(value) << 32; break;
    case ACQ: m_adminCompletionBase = (m_adminCompletionBase & ~0xFFFFFFFFull) | (value & ~0xFFFu); break;
    case ACQHigh: m_adminCompletionBase = (m_adminCompletionBase & 0xFFFFFFFFull) | uint64_t(value) << 32; break;
    default: break;
    }
}

void NVMeController::writeControllerConfiguration(uint32_t value) {
    const uint32_t old = m_controllerConfiguration;
    m_controllerConfiguration = value;
    if (!(old & 1) && (value & 1)) {
        CompletionQueue admin;
        admin.base = m_adminCompletionBase;
        admin.size = ((m_adminQueueAttributes >> 16) & 0xFFF) + 1;
        m_completionQueues.clear();
        m_completionQueues[0] = admin;
        m_submissionQueues.clear();
        m_submissionQueues[0] = SubmissionQueue{m_adminSubmissionBase, (m_adminQueueAttributes & 0xFFF) + 1, 0, 0, 0};
        m_status = 1;
    } else if ((old & 1) && !(value & 1)) {
        ++m_generation;
        m_submissionQueues.clear();
        m_completionQueues.clear();
        m_status = 0;
        updateInterrupts();
    }
    if ((value >> 14) & 3) {
        (void)m_disk->flush();
        m_status = (m_status & ~0xCu) | 0x8;
    }
}

// MARK: queues

uint64_t NVMeController::pageSize() const { return uint64_t(1) << (12 + ((m_controllerConfiguration >> 7) & 0xF)); }

void NVMeController::ringSubmissionDoorbell(uint16_t queue, uint16_t tail) {
    if (m_stopped) return;
    auto found = m_submissionQueues.find(queue);
    if (found == m_submissionQueues.end() || tail >= found->second.size) return;
    found->second.tail = tail;
    startQueue(queue);
}

void NVMeController::startQueue(uint16_t queue) {
    if (queue == 0 || !m_configuration->msiTarget()) {
        processQueueInline(queue);
        return;
    }
    auto& worker = m_workers[queue];
    if (!worker)
        worker = std::make_shared<dispatch::Queue>("nvme.queue" + std::to_string(queue), dispatch::QoS::userInitiated);
    std::weak_ptr<NVMeController> weak = weak_from_this();
    worker->async([weak, queue] { drainSubmissionQueue(weak, queue); });
}

void NVMeController::processQueueInline(uint16_t queue) {
    while (auto command = fetchCommand(queue)) {
        const Result result = queue == 0 ? executeAdmin(*command) : executeIO(*command);
        traceCommand(*command, result);
        if (result.status != noCompletion) postCompletion(*command, result);
    }
}

void NVMeController::drainSubmissionQueue(const std::weak_ptr<NVMeController>& weak, uint16_t queue) {
    auto controller = weak.lock();
    if (!controller) return;
    for (;;) {
        std::optional<Command> command;
        {
            std::lock_guard guard(controller->m_stateLock);
            command = controller->fetchCommand(queue);
        }
        if (!command) return;
        const Result result = controller->executeIO(*command);
        std::lock_guard guard(controller->m_stateLock);
        if (controller->m_generation == command->generation && !controller->m_stopped) {
            controller->traceCommand(*command, result);
            if (result.status != noCompletion) controller->postCompletion(*command, result);
        }
    }
}

NVMeController::Command NVMeController::decode(const uint8_t (&entry)[64]) {
    Command command;
    command.opcode = entry[0];
    command.flags = entry[1];
    command.identifier = uint16_t(entry[2] | entry[3] << 8);
    command.nsid = brisel::loadLE<uint32_t>(entry + 4);
    command.prp1 = brisel::loadLE<uint64_t>(entry + 24);
    command.prp2 = brisel::loadLE<uint64_t>(entry + 32);
    command.cdw10 = brisel::loadLE<uint32_t>(entry + 40);
    command.cdw11 = brisel::loadLE<uint32_t>(entry + 44);
    command.cdw12 = brisel::loadLE<uint32_t>(entry + 48);
    return command;
}

std::optional<NVMeController::Command> NVMeController::fetchCommand(uint16_t queue) {
    if (m_stopped) return std::nullopt;
    auto found = m_submissionQueues.find(queue);
    if (found == m_submissionQueues.end()) return std::nullopt;
    SubmissionQueue& sq = found->second;
    if (sq.head == sq.tail) return std::nullopt;
    // While the completion queue holds completions that found it full, the submission queue
    // waits: nothing more is taken until the guest frees completion entries.
    auto cq = m_completionQueues.find(sq.completionQueue);
    if (cq != m_completionQueues.end() && !cq->second.waiting.empty()) return std::nullopt;
    const uint64_t offset = uint64_t(sq.head) * 64;
    if (sq.base > UINT64_MAX - offset) return std::nullopt;
    uint8_t entry[64];
    if (!m_memory.read(sq.base + offset, entry, sizeof entry)) return std::nullopt;
    Command command = decode(entry);
    sq.head = (sq.head + 1) % sq.size;
    command.queue = queue;
    command.head = uint16_t(sq.head);
    command.completionQueue = sq.completionQueue;
    command.generation = m_generation;
    command.writeCache = m_volatileWriteCache != 0;
    return command;
}

bool NVMeController::writeCompletion(CompletionQueue& cq, const std::array<uint32_t, 4>& entry) {
    const uint64_t offset = uint64_t(cq.tail) * 16;
    if (cq.base > UINT64_MAX - offset) return false;
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) {
        const uint32_t dword = i == 3 ? entry[3] | cq.phase << 16 : entry[size_t(i)];
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = uint8_t(dword >> (8 * b));
    }
    uint8_t* host = m_memory.pointer(cq.base + offset, sizeof bytes);
    if (!host) return false;
    // The guest takes an entry once its phase tag flips: the dword that holds it goes last, after
    // the rest of the entry is visible.
    std::memcpy(host, bytes, 12);
    uint32_t last;
    std::memcpy(&last, bytes + 12, 4);
    if (reinterpret_cast<uintptr_t>(host + 12) % 4 == 0) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(host + 12), last, __ATOMIC_RELEASE);
    } else {
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(host + 12, &last, 4);
    }
    cq.tail = cq.tail + 1;
    if (cq.tail >= cq.size) {
        cq.tail = 0;
        cq.phase ^= 1;
    }
    return true;
}

void NVMeController::postCompletion(const Command& command, const Result& result) {
    auto found = m_completionQueues.find(command.completionQueue);
    if (found == m_completionQueues.end()) return;
    CompletionQueue& cq = found->second;
    const std::array<uint32_t, 4> entry{result.dw0, 0, uint32_t(command.head) | uint32_t(command.queue) << 16,
                                        uint32_t(command.identifier) | uint32_t(result.status & 0x7FFF) << 17};
    // A full queue (the next tail would meet the head) takes nothing: the completion waits for
    // the guest to free an entry, so none is overwritten.
    const bool full = cq.size == 0 || (cq.tail + 1) % cq.size == cq.head;
    if (full || !cq.waiting.empty()) {
        cq.waiting.push_back(entry);
        return;
    }
    if (!writeCompletion(cq, entry)) return;
    m_messageDue = true;
    updateInterrupts();
}

void NVMeController::ringCompletionDoorbell(uint16_t queue, uint16_t head) {
    auto found = m_completionQueues.find(queue);
    if (found == m_completionQueues.end()) return;
    CompletionQueue& cq = found->second;
    cq.head = head;
    while (!cq.waiting.empty() && cq.size && (cq.tail + 1) % cq.size != cq.head) {
        if (!writeCompletion(cq, cq.waiting.front())) {
            cq.waiting.clear();  // an entry outside guest RAM: dropped, as any completion there
            break;
        }
        cq.waiting.pop_front();
    }
    m_messageDue = true;
    updateInterrupts();
    if (!cq.waiting.empty()) return;
    // Submission queues held back by this completion queue go on.
    std::vector<uint16_t> held;
    for (const auto& [id, sq] : m_submissionQueues)
        if (sq.completionQueue == queue && sq.head != sq.tail) held.push_back(id);
    for (uint16_t id : held)
        if (!m_stopped) startQueue(id);
}

void NVMeController::updateInterrupts() {
    bool pending = false;
    for (const auto& [id, cq] : m_completionQueues) pending |= cq.interruptsEnabled && cq.head != cq.tail;
    pending &= !(m_interruptMask & 1);
    if (auto target = m_configuration->msiTarget()) {
        if (m_intxLevel) {
            m_intxLevel = false;
            setInterrupt(false);
        }
        if (pending && m_messageDue) sendMSI(target->address, target->data);
        m_messageDue = false;
    } else if (pending != m_intxLevel) {
        m_intxLevel = pending;
        setInterrupt(pending);
    }
}

void NVMeController::traceCommand(const Command& command, const Result& result) {
    if (!trace) return;
    const bool fua = (command.opcode == 0x01 || command.opcode == 0x08) && command.queue != 0 && (command.cdw12 >> 30 & 1);
    char line[96];
    std::snprintf(line, sizeof line, "q%d op 0x%02x%s -> 0x%x", int(command.queue), command.opcode, fua ? " FUA" : "",
                  unsigned(result.status));
    writeTrace("nvme", line);
}

// MARK: lifecycle

void NVMeController::stop(dispatch::Time deadline, std::shared_ptr<void> keepAlive) {
    std::vector<std::shared_ptr<dispatch::Queue>> workers;
    {
        std::lock_guard guard(m_stateLock);
        m_stopped = true;
        for (const auto& [id, queue] : m_workers) workers.push_back(queue);
    }
    dispatch::Group group;
    for (const auto& queue : workers) queue->async(group, [] {});
    const bool finished = group.wait(deadline) == dispatch::WaitResult::success;
    if (!finished) {
        writeTrace("nvme", "a disk read or write didn't finish; the VM stops without it");
        for (const auto& queue : workers) queue->async([keepAlive] {});
    }
    std::lock_guard guard(m_stateLock);
    m_workersFinished = finished;
}

void NVMeController::drainWorkers() {
    std::vector<std::shared_ptr<dispatch::Queue>> workers;
    {
        std::lock_guard guard(m_stateLock);
        for (const auto& [id, queue] : m_workers) workers.push_back(queue);
    }
    for (const auto& queue : workers) queue->sync([] {});
}

bool NVMeController::workersFinished() {
    std::lock_guard guard(m_stateLock);
    return m_workersFinished;
}

void NVMeController::compactDisk() {
    if (!workersFinished()) return;
    const uint64_t reclaimable = m_disk->reclaimableBytes();
    const uint64_t end = m_disk->allocatedEnd();
    if (reclaimable <= 0x40000000ull && end - reclaimable >= 10 * reclaimable) return;
    const auto started = std::chrono::steady_clock::now();
    char line[128];
    try {
        const uint64_t saved = m_disk->compact();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::snprintf(line, sizeof line, "compacted the disk: %llu MB shorter, in %.1f s",
                      static_cast<unsigned long long>(saved >> 20), seconds);
        writeTrace("nvme", line);
    } catch (const QCOW2Error& error) {
        writeTrace("nvme", std::string("compacting the disk stopped: ") + error.what());
    }
}

// MARK: saved state

struct NVMeController::Saved {
    uint32_t controllerConfiguration = 0, status = 0, adminQueueAttributes = 0, interruptMask = 0,
             volatileWriteCache = 0;
    uint64_t adminSubmissionBase = 0, adminCompletionBase = 0;
    std::map<uint16_t, SubmissionQueue> submissionQueues;
    std::map<uint16_t, CompletionQueue> completionQueues;
    bool messageDue = false, intxLevel = false;
    template <class Coder>
    void code(Coder& c) {
        c.field("controllerConfiguration", controllerConfiguration);
        c.field("status", status);
        c.field("adminQueueAttributes", adminQueueAttributes);
        c.field("adminSubmissionBase", adminSubmissionBase);
        c.field("adminCompletionBase", adminCompletionBase);
        c.field("interruptMask", interruptMask);
        c.field("volatileWriteCache", volatileWriteCache);
        c.field("submissionQueues", submissionQueues);
        c.field("completionQueues", completionQueues);
        c.field("messageDue", messageDue);
        c.field("intxLevel", intxLevel);
    }
};

std::vector<uint8_t> NVMeController::saveState() {
    std::lock_guard guard(m_stateLock);
    Saved saved;
    saved.controllerConfiguration = m_controllerConfiguration;
    saved.status = m_status;
    saved.adminQueueAttributes = m_adminQueueAttributes;
    saved.adminSubmissionBase = m_adminSubmissionBase;
    saved.adminCompletionBase = m_adminCompletionBase;
    saved.interruptMask = m_interruptMask;
    saved.volatileWriteCache = m_volatileWriteCache;
    saved.submissionQueues = m_submissionQueues;
    saved.completionQueues = m_completionQueues;
    for (auto& [id, queue] : saved.completionQueues) queue.waiting.clear();
    saved.messageDue = m_messageDue;
    saved.intxLevel = m_intxLevel;
    return saveRecord(saved);
}

void NVMeController::restoreState(std::span<const uint8_t> data) {
    // Decode and check everything first, so that a bad record changes nothing.
    Saved saved = restoreRecord<Saved>(data, "NVMe controller");
    for (const auto& [id, sq] : saved.submissionQueues)
        if (sq.size == 0 || sq.head >= sq.size || sq.tail >= sq.size)
            throw EngineError::guest("The saved state of the NVMe controller has a queue out of shape.");
    for (const auto& [id, cq] : saved.completionQueues)
        if (cq.size == 0 || cq.tail >= cq.size)
            throw EngineError::guest("The saved state of the NVMe controller has a queue out of shape.");
    const uint32_t cc = saved.controllerConfiguration, status = saved.status, aqa = saved.adminQueueAttributes,
                   mask = saved.interruptMask, cache = saved.volatileWriteCache;
    const uint64_t asq = saved.adminSubmissionBase, acq = saved.adminCompletionBase;
    auto& submissions = saved.submissionQueues;
    auto& completions = saved.completionQueues;
    const bool messageDue = saved.messageDue, intxLevel = saved.intxLevel;

    std::lock_guard guard(m_stateLock);
    m_controllerConfiguration = cc;
    m_status = status;
    m_adminQueueAttributes = aqa;
    m_adminSubmissionBase = asq;
    m_adminCompletionBase = acq;
    m_interruptMask = mask;
    m_volatileWriteCache = cache;
    m_submissionQueues = std::move(submissions);
    m_completionQueues = std::move(completions);
    m_messageDue = messageDue;
    m_intxLevel = intxLevel;
}

}  // namespace korvane
