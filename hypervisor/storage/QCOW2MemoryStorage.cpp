#include "hypervisor/storage/QCOW2MemoryStorage.h"

#include <algorithm>
#include <cstring>

namespace korvane {

QCOW2MemoryStorage::QCOW2MemoryStorage(std::vector<uint8_t> bytes, uint64_t sizeLimit)
    : m_bytes(std::move(bytes)), m_sizeLimit(sizeLimit) {}

uint64_t QCOW2MemoryStorage::size() const {
    std::lock_guard guard(m_lock);
    return m_bytes.size();
}

int64_t QCOW2MemoryStorage::read(void* into, int64_t length, uint64_t offset) {
    if (length <= 0) return 0;
    std::lock_guard guard(m_lock);
    if (offset >= m_bytes.size()) return 0;
    const uint64_t n = std::min<uint64_t>(uint64_t(length), m_bytes.size() - offset);
    std::memcpy(into, m_bytes.data() + offset, n);
    return int64_t(n);
}

bool QCOW2MemoryStorage::write(const void* from, int64_t length, uint64_t offset) {
    if (length <= 0) return true;
    std::lock_guard guard(m_lock);
    if (offset > m_sizeLimit || uint64_t(length) > m_sizeLimit - offset) return false;
    if (offset + uint64_t(length) > m_bytes.size()) m_bytes.resize(offset + uint64_t(length), 0);
    std::memcpy(m_bytes.data() + offset, from, size_t(length));
    return true;
}

int64_t QCOW2MemoryStorage::readVector(const iovec* buffers, int count, uint64_t offset) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t n = read(buffers[i].iov_base, int64_t(buffers[i].iov_len), offset + uint64_t(total));
        total += n;
        if (uint64_t(n) < buffers[i].iov_len) break;
    }
    return total;
}

bool QCOW2MemoryStorage::writeVector(const iovec* buffers, int count, uint64_t offset) {
    for (int i = 0; i < count; ++i) {
        if (!write(buffers[i].iov_base, int64_t(buffers[i].iov_len), offset)) return false;
        offset += buffers[i].iov_len;
    }
    return true;
}

bool QCOW2MemoryStorage::discard(uint64_t offset, uint64_t length) {
    std::lock_guard guard(m_lock);
    if (offset >= m_bytes.size()) return true;
    const uint64_t n = std::min(length, m_bytes.size() - offset);
    std::memset(m_bytes.data() + offset, 0, n);
    return true;
}

bool QCOW2MemoryStorage::truncate(uint64_t length) {
    std::lock_guard guard(m_lock);
    if (length > m_sizeLimit) return false;
    m_bytes.resize(length, 0);
    return true;
}

}  // namespace korvane
