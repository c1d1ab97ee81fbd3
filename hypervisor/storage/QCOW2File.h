#pragma once
// A QCOW2 disk's file: positional and vectored I/O on one descriptor, hole punching, the durable
// syncs, and an exclusive advisory lock that keeps a second process off a disk in use.
#include "hypervisor/storage/QCOW2Storage.h"

#include <atomic>
#include <string>

namespace korvane {

class QCOW2File final : public QCOW2Storage {
public:
    enum class Creation { openExisting, createNew };

    // Opens read-write; createNew also creates exclusively with mode 0644. Throws QCOW2Error
    // ("open <path>", or "the disk is in use" when another holder has the lock).
    QCOW2File(const std::string& path, Creation creation);
    ~QCOW2File() override;
    QCOW2File(const QCOW2File&) = delete;
    QCOW2File& operator=(const QCOW2File&) = delete;

    uint64_t size() const override;
    int64_t read(void* into, int64_t length, uint64_t offset) override;
    [[nodiscard]] bool write(const void* from, int64_t length, uint64_t offset) override;
    int64_t readVector(const iovec* buffers, int count, uint64_t offset) override;
    [[nodiscard]] bool writeVector(const iovec* buffers, int count, uint64_t offset) override;
    [[nodiscard]] bool discard(uint64_t offset, uint64_t length) override;
    [[nodiscard]] bool flush() override;
    [[nodiscard]] bool barrier() override;
    [[nodiscard]] bool truncate(uint64_t length) override;
    void close() override;

    int descriptor() const { return m_descriptor; }

    // The durable sync that flush uses, from KORVANE_DISK_SYNC: "fsync" a plain fsync, "barrier"
    // a data sync, anything else (and no setting) a full sync.
    enum class SyncKind { fsync, barrier, full };
    static SyncKind syncKind(const char* setting);

private:
    int m_descriptor = -1;
    std::atomic<bool> m_isClosed{false};
};

}  // namespace korvane
