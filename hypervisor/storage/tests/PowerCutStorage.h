#pragma once
// A storage that models a power cut. Killing the writing process keeps the kernel's page cache,
// so it never shows what a cut does; this storage does: every change since the last sync (full
// or barrier: both are durable syncs on Linux) stays pending in 4 KiB pieces, and a cut keeps the
// synced bytes plus any subset of the pending pieces. Hole punches and size changes are pending
// changes like writes.
#include "hypervisor/storage/QCOW2Storage.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace korvane::test {

class PowerCutStorage final : public QCOW2Storage {
public:
    static constexpr uint64_t pageSize = 4096;

    explicit PowerCutStorage(std::vector<uint8_t> durable = {});

    uint64_t size() const override;
    int64_t read(void* into, int64_t length, uint64_t offset) override;
    bool write(const void* from, int64_t length, uint64_t offset) override;
    int64_t readVector(const iovec* buffers, int count, uint64_t offset) override;
    bool writeVector(const iovec* buffers, int count, uint64_t offset) override;
    bool discard(uint64_t offset, uint64_t length) override;
    bool flush() override;
    bool barrier() override;
    bool truncate(uint64_t length) override;
    void close() override;

    // The bytes a power cut now would leave: the synced bytes, then each pending piece in the
    // order it was issued with probability keep.
    std::vector<uint8_t> cut(std::mt19937_64& random, double keep) const;
    // What a reader sees now (the page cache).
    std::vector<uint8_t> current() const;
    size_t pendingPieces() const;
    // After close, every call fails: the disk that was cut must not write on.
    bool isClosed() const;

private:
    struct Piece {
        enum class Kind { write, zero, resize } kind;
        uint64_t offset = 0;  // for resize: the new length
        uint64_t length = 0;
        std::vector<uint8_t> bytes;
    };
    static void apply(std::vector<uint8_t>& into, const Piece& piece);
    void record(Piece piece);
    void sync();

    mutable std::mutex m_lock;
    std::vector<uint8_t> m_durable;
    std::vector<uint8_t> m_current;
    std::vector<Piece> m_pending;
    bool m_isClosed = false;
};

}  // namespace korvane::test
