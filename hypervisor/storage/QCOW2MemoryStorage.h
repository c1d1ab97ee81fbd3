#pragma once
// A QCOW2 storage kept in memory: the fuzz targets run the engine's open-time checks and the
// NVMe command path on it without touching the file system.
#include "hypervisor/storage/QCOW2Storage.h"

#include <mutex>
#include <vector>

namespace korvane {

class QCOW2MemoryStorage final : public QCOW2Storage {
public:
    explicit QCOW2MemoryStorage(std::vector<uint8_t> bytes = {}, uint64_t sizeLimit = 1ull << 30);
    uint64_t size() const override;
    int64_t read(void* into, int64_t length, uint64_t offset) override;
    bool write(const void* from, int64_t length, uint64_t offset) override;
    int64_t readVector(const iovec* buffers, int count, uint64_t offset) override;
    bool writeVector(const iovec* buffers, int count, uint64_t offset) override;
    bool discard(uint64_t offset, uint64_t length) override;
    bool flush() override { return true; }
    bool barrier() override { return true; }
    bool truncate(uint64_t length) override;
    void close() override {}

private:
    mutable std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
    uint64_t m_sizeLimit;  // writes that would grow the store past this fail
};

}  // namespace korvane
