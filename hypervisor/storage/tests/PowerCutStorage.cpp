#include "hypervisor/storage/tests/PowerCutStorage.h"

#include <algorithm>
#include <cstring>

namespace korvane::test {

PowerCutStorage::PowerCutStorage(std::vector<uint8_t> durable) : m_durable(durable), m_current(std::move(durable)) {}

uint64_t PowerCutStorage::size() const {
    std::lock_guard lock(m_lock);
    return m_current.size();
}

int64_t PowerCutStorage::read(void* into, int64_t length, uint64_t offset) {
    std::lock_guard lock(m_lock);
    if (m_isClosed || length < 0) return -1;
    if (offset >= m_current.size()) return 0;
    const uint64_t count = std::min<uint64_t>(uint64_t(length), m_current.size() - offset);
    std::memcpy(into, m_current.data() + offset, count);
    return int64_t(count);
}

int64_t PowerCutStorage::readVector(const iovec* buffers, int count, uint64_t offset) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t got = read(buffers[i].iov_base, int64_t(buffers[i].iov_len), offset + uint64_t(total));
        if (got < 0) return -1;
        total += got;
        if (uint64_t(got) < buffers[i].iov_len) break;
    }
    return total;
}

void PowerCutStorage::apply(std::vector<uint8_t>& into, const Piece& piece) {
    switch (piece.kind) {
    case Piece::Kind::write:
        if (into.size() < piece.offset + piece.length) into.resize(piece.offset + piece.length, 0);
        std::memcpy(into.data() + piece.offset, piece.bytes.data(), piece.length);
        break;
    case Piece::Kind::zero:
        // A punched hole never changes the length.
        if (piece.offset < into.size())
            std::fill_n(into.begin() + ptrdiff_t(piece.offset),
                        std::min<uint64_t>(piece.length, into.size() - piece.offset), 0);
        break;
    case Piece::Kind::resize: into.resize(piece.offset, 0); break;
    }
}

void PowerCutStorage::record(Piece piece) {
    apply(m_current, piece);
    m_pending.push_back(std::move(piece));
}

bool PowerCutStorage::write(const void* from, int64_t length, uint64_t offset) {
    std::lock_guard lock(m_lock);
    if (m_isClosed || length < 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(from);
    uint64_t done = 0;
    // One piece per page touched: the unit the cache writes back.
    while (done < uint64_t(length)) {
        const uint64_t at = offset + done;
        const uint64_t piece = std::min<uint64_t>(uint64_t(length) - done, pageSize - at % pageSize);
        record({Piece::Kind::write, at, piece, std::vector<uint8_t>(bytes + done, bytes + done + piece)});
        done += piece;
    }
    return true;
}

bool PowerCutStorage::writeVector(const iovec* buffers, int count, uint64_t offset) {
    for (int i = 0; i < count; ++i) {
        if (!write(buffers[i].iov_base, int64_t(buffers[i].iov_len), offset)) return false;
        offset += buffers[i].iov_len;
    }
    return true;
}

bool PowerCutStorage::discard(uint64_t offset, uint64_t length) {
    std::lock_guard lock(m_lock);
    if (m_isClosed) return false;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t piece = std::min<uint64_t>(length - done, pageSize - at % pageSize);
        record({Piece::Kind::zero, at, piece, {}});
        done += piece;
    }
    return true;
}

bool PowerCutStorage::truncate(uint64_t length) {
    std::lock_guard lock(m_lock);
    if (m_isClosed) return false;
    record({Piece::Kind::resize, length, 0, {}});
    return true;
}

void PowerCutStorage::sync() {
    m_durable = m_current;
    m_pending.clear();
}

bool PowerCutStorage::flush() {
    std::lock_guard lock(m_lock);
    if (m_isClosed) return false;
    sync();
    return true;
}

bool PowerCutStorage::barrier() {
    std::lock_guard lock(m_lock);
    if (m_isClosed) return false;
    sync();
    return true;
}

void PowerCutStorage::close() {
    std::lock_guard lock(m_lock);
    m_isClosed = true;
}

bool PowerCutStorage::isClosed() const {
    std::lock_guard lock(m_lock);
    return m_isClosed;
}

std::vector<uint8_t> PowerCutStorage::cut(std::mt19937_64& random, double keep) const {
    std::lock_guard lock(m_lock);
    std::vector<uint8_t> bytes = m_durable;
    std::bernoulli_distribution kept(std::clamp(keep, 0.0, 1.0));
    for (const Piece& piece : m_pending)
        if (kept(random)) apply(bytes, piece);
    return bytes;
}

std::vector<uint8_t> PowerCutStorage::current() const {
    std::lock_guard lock(m_lock);
    return m_current;
}

size_t PowerCutStorage::pendingPieces() const {
    std::lock_guard lock(m_lock);
    return m_pending.size();
}

}  // namespace korvane::test
