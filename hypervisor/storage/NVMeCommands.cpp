// The NVMe command set: admin commands, Identify, features, and the I/O commands with their PRP
// data path.
#include "hypervisor/storage/NVMeController.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace korvane {

namespace {

void putLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void putLE32(uint8_t* p, uint32_t v) {
    putLE16(p, uint16_t(v));
    putLE16(p + 2, uint16_t(v >> 16));
}
void putLE64(uint8_t* p, uint64_t v) {
    putLE32(p, uint32_t(v));
    putLE32(p + 4, uint32_t(v >> 32));
}

// The string's bytes cut to the field and padded with the fill byte.
void paddedBytes(uint8_t* field, size_t width, const std::string& text, uint8_t fill) {
    std::memset(field, fill, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Whether [lba, lba + blocks) lies inside the namespace, without wrapping.
bool inRange(uint64_t lba, uint64_t blocks, uint64_t sectorCount) {
    return lba <= UINT64_MAX - blocks && lba + blocks <= sectorCount;
}

constexpr uint64_t fastPathPages = 1022;
constexpr uint64_t stackSegments = 64;

}  // namespace

// MARK: admin commands

NVMeController::Result NVMeController::executeAdmin(const Command& command) {
    const uint16_t qid = uint16_t(command.cdw10);
    switch (command.opcode) {
    case 0x00:  // Delete I/O Submission Queue
        m_submissionQueues.erase(qid);
        return {success, 0};
    case 0x01: {  // Create I/O Submission Queue
        const uint16_t cqid = uint16_t(command.cdw11 >> 16);
        if (qid == 0 || m_submissionQueues.count(qid) || m_completionQueues.empty() || !m_completionQueues.count(cqid))
            return {invalidQueueIdentifier, 0};
        m_submissionQueues[qid] = SubmissionQueue{command.prp1, (command.cdw10 >> 16) + 1, 0, 0, cqid};
        return {success, 0};
    }
    case 0x02: {  // Get Log Page
        const uint64_t length = ((command.cdw10 >> 16) + 1) * 4ull;
        std::vector<uint8_t> page(length, 0);
        if ((command.cdw10 & 0xFF) == 0x02 && length >= 3) putLE16(&page[1], 310);  // composite temperature, K
        return {copyToGuest(command, page.data(), length) ? success : dataTransferError, 0};
    }
    case 0x04:  // Delete I/O Completion Queue
        m_completionQueues.erase(qid);
        updateInterrupts();
        return {success, 0};
    case 0x05: {  // Create I/O Completion Queue
        if (qid == 0 || m_completionQueues.count(qid)) return {invalidQueueIdentifier, 0};
        CompletionQueue cq;
        cq.base = command.prp1;
        cq.size = (command.cdw10 >> 16) + 1;
        cq.interruptsEnabled = (command.cdw11 >> 1) & 1;
        m_completionQueues[qid] = cq;
        return {success, 0};
    }
    case 0x06: return identify(command);
    case 0x08: return {success, 1};  // Abort: nothing is aborted
    case 0x09: return features(command, true);
    case 0x0A: return features(command, false);
    case 0x0C: return {noCompletion, 0};  // Asynchronous Event Request: held, never completed
    case 0x18: return {success, 0};       // Keep Alive
    default: return {invalidOpcode, 0};
    }
}

NVMeController::Result NVMeController::features(const Command& command, bool set) {
    switch (command.cdw10 & 0xFF) {
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0E: return {success, 0};
    case 0x04: return {success, set ? 0u : 0x157u};
    case 0x06:
        if (set) m_volatileWriteCache = command.cdw11 & 1;
        return {success, m_volatileWriteCache};
    case 0x07: return {success, 0x003F003F};
    default: return {invalidField, 0};
    }
}

NVMeController::Result NVMeController::identify(const Command& command) {
    std::vector<uint8_t> data(4096, 0);
    switch (command.cdw10 & 0xFF) {
    case 0x00:  // namespace
        if (command.nsid != 1) return {invalidNamespace, 0};
        putLE64(&data[0], sectorCount);
        putLE64(&data[8], sectorCount);
        putLE64(&data[16], sectorCount);
        data[25] = 0;
        data[26] = 0;
        data[33] = 0x08;
        putLE32(&data[128], 0x00090000);  // 512-byte blocks, no metadata
        break;
    case 0x01:  // controller
        putLE16(&data[0], 0x1B36);
        putLE16(&data[2], 0x1B36);
        paddedBytes(&data[4], 20, serial, ' ');
        paddedBytes(&data[24], 40, "Brisel NVMe Disk", ' ');
        paddedBytes(&data[64], 8, "1.0", ' ');
        data[72] = 6;
        data[77] = 7;
        putLE32(&data[80], 0x00010400);
        data[258] = 3;
        data[259] = 3;
        data[261] = 0x02;
        data[512] = 0x66;
        data[513] = 0x44;
        putLE16(&data[514], 1024);
        putLE32(&data[516], 1);
        putLE16(&data[520], 0x000C);
        data[525] = 1;
        paddedBytes(&data[768], 256, "nqn.2026-09.com.dravik:brisel-disk0", 0);
        putLE16(&data[2048], 2500);
        break;
    case 0x02:  // active namespaces
        if (command.nsid == 0) putLE32(&data[0], 1);
        break;
    case 0x03:  // namespace identification descriptors
        data[0] = 0x03;
        data[1] = 0x10;
        std::memcpy(&data[4], namespaceUUID.data(), 16);
        break;
    default: return {invalidField, 0};
    }
    return {copyToGuest(command, data.data(), data.size()) ? success : dataTransferError, 0};
}

// MARK: I/O commands

bool NVMeController::durable(const Command& command) {
    if (!((command.cdw12 >> 30) & 1) && command.writeCache) return true;
    // The guest asked for this write to reach stable storage (FUA, or the write cache is off):
    // it completes only once the host file is synced, so a setting of no sync still gets one.
    const auto sync = writeThroughSync == QCOW2Disk::CommitSync::none ? QCOW2Disk::CommitSync::barrier : writeThroughSync;
    return m_disk->commit(sync);
}

NVMeController::Result NVMeController::executeIO(const Command& command) {
    if (command.nsid != 1 && command.opcode != 0x00) return {invalidNamespace, 0};
    const uint64_t lba = uint64_t(command.cdw11) << 32 | command.cdw10;
    const uint64_t blocks = (command.cdw12 & 0xFFFF) + 1;
    switch (command.opcode) {
    case 0x00: return {m_disk->flush() ? success : dataTransferError, 0};
    case 0x01:
    case 0x02: return transfer(command, command.opcode == 0x01);
    case 0x08:
        if (!inRange(lba, blocks, sectorCount)) return {lbaOutOfRange, 0};
        m_disk->discard(lba * 512, blocks * 512);
        return {durable(command) ? success : dataTransferError, 0};
    case 0x09: return datasetManagement(command);
    default: return {invalidOpcode, 0};
    }
}

NVMeController::Result NVMeController::transfer(const Command& command, bool write) {
    const uint64_t lba = uint64_t(command.cdw11) << 32 | command.cdw10;
    const uint64_t blocks = (command.cdw12 & 0xFFFF) + 1;
    if (!inRange(lba, blocks, sectorCount)) return {lbaOutOfRange, 0};
    const uint64_t length = blocks * 512;
    const uint64_t offset = lba * 512;
    bool ok = length / pageSize() <= fastPathPages && transferVectored(command, offset, length, write);
    if (!ok) ok = transferBySegments(command, offset, length, write);
    if (ok && write) ok = durable(command);
    return {ok ? success : dataTransferError, 0};
}

NVMeController::Result NVMeController::datasetManagement(const Command& command) {
    if (!((command.cdw11 >> 2) & 1)) return {success, 0};
    const uint64_t count = (command.cdw10 & 0xFF) + 1;
    std::vector<uint8_t> ranges(count * 16);
    if (!copyFromGuest(command, ranges.data(), ranges.size())) return {dataTransferError, 0};
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* range = &ranges[i * 16];
        uint64_t blocks = 0, lba = 0;
        for (int b = 3; b >= 0; --b) blocks = blocks << 8 | range[4 + b];
        for (int b = 7; b >= 0; --b) lba = lba << 8 | range[8 + b];
        if (!inRange(lba, blocks, sectorCount)) continue;
        m_disk->discard(lba * 512, blocks * 512);
    }
    return {success, 0};
}

// MARK: PRPs

bool NVMeController::forEachPRPSegment(uint64_t prp1, uint64_t prp2, uint64_t length,
                                       const std::function<bool(uint64_t, uint64_t)>& segment) const {
    const uint64_t page = pageSize();
    const uint64_t first = std::min(length, page - prp1 % page);
    if (!segment(prp1, first)) return false;
    uint64_t remaining = length - first;
    if (remaining == 0) return true;
    if (remaining <= page) return segment(prp2, remaining);
    // A PRP list; its last entry on a page points at the next page of the list when more than
    // one page is still to go. Every step either moves data or follows a list page, and a list
    // never needs more pages than data, so the walk is bounded.
    uint64_t cursor = prp2;
    uint64_t follows = 0;
    const uint64_t maximumFollows = remaining / page + 2;
    while (remaining > 0) {
        const auto entry = m_memory.load<uint64_t>(cursor);
        if (!entry) return false;
        const bool lastOnPage = (cursor + 8) % page == 0;
        if (lastOnPage && remaining > page) {
            if (++follows > maximumFollows) return false;
            cursor = *entry;
            continue;
        }
        const uint64_t n = std::min(page, remaining);
        if (!segment(*entry, n)) return false;
        remaining -= n;
        if (cursor > UINT64_MAX - 8) return remaining == 0;
        cursor += 8;
    }
    return true;
}

bool NVMeController::copyToGuest(const Command& command, const uint8_t* bytes, uint64_t length) const {
    uint64_t done = 0;
    return forEachPRPSegment(command.prp1, command.prp2, length, [&](uint64_t address, uint64_t n) {
        if (!m_memory.write(address, bytes + done, n)) return false;
        done += n;
        return true;
    });
}

bool NVMeController::copyFromGuest(const Command& command, uint8_t* bytes, uint64_t length) const {
    uint64_t done = 0;
    return forEachPRPSegment(command.prp1, command.prp2, length, [&](uint64_t address, uint64_t n) {
        if (!m_memory.read(address, bytes + done, n)) return false;
        done += n;
        return true;
    });
}

bool NVMeController::transferVectored(const Command& command, uint64_t offset, uint64_t length, bool write) {
    const uint64_t capacity = length / pageSize() + 2;
    iovec local[stackSegments];
    std::vector<iovec> heap;
    iovec* segments = local;
    if (capacity > stackSegments) {
        heap.resize(capacity);
        segments = heap.data();
    }
    uint64_t used = 0;
    const bool gathered = forEachPRPSegment(command.prp1, command.prp2, length, [&](uint64_t address, uint64_t n) {
        uint8_t* host = m_memory.writablePointer(address, n);  // handed to the kernel either way
        if (!host) return false;
        if (used > 0 && static_cast<uint8_t*>(segments[used - 1].iov_base) + segments[used - 1].iov_len == host) {
            segments[used - 1].iov_len += n;
            return true;
        }
        if (used == capacity) return false;
        segments[used++] = {host, size_t(n)};
        return true;
    });
    if (!gathered) return false;
    return write ? m_disk->write(segments, int(used), offset) : m_disk->read(segments, int(used), offset);
}

bool NVMeController::transferBySegments(const Command& command, uint64_t offset, uint64_t length, bool write) {
    return forEachPRPSegment(command.prp1, command.prp2, length, [&](uint64_t address, uint64_t n) {
        uint8_t* host = m_memory.writablePointer(address, n);  // handed to the kernel either way
        if (!host) return false;
        const bool ok = write ? m_disk->writeBuffer(host, n, offset) : m_disk->readBuffer(host, n, offset);
        offset += n;
        return ok;
    });
}

}  // namespace korvane
