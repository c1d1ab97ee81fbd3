#pragma once
// The read/write engine of a machine's disk: a version-3 QCOW2 file of the shape this system
// creates. The whole cluster map lives in memory; host clusters are allocated here; L2 tables
// are written in 4 KiB slices; refcounts are rebuilt only at a clean close (the dirty bit stays
// set while the disk is open). Writes are ordered so that a crash at any point leaves tables that
// point only at a cluster's data or at zeros.
#include "hypervisor/storage/QCOW2Storage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class QCOW2Disk : public std::enable_shared_from_this<QCOW2Disk> {
public:
    // Which sync follows a table commit.
    enum class CommitSync { none, barrier, full };
    static std::optional<CommitSync> commitSync(std::string_view rawValue);
    static std::string_view rawValue(CommitSync sync);

    static constexpr uint64_t defaultClusterBits = 20;

    // Runs a task after a delay on a background thread. The default is the global utility queue;
    // tests install their own to run the delayed commit in virtual time.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
    static Scheduler defaultScheduler();

    // Creates and formats a new disk file (which must not exist), syncs and closes it.
    static void create(const std::string& path, uint64_t size, uint64_t clusterBits = defaultClusterBits);
    // Opens an existing disk file (locked against other processes) and checks it.
    static std::shared_ptr<QCOW2Disk> open(const std::string& path);
    // Checks and loads the disk on a storage, then marks it dirty. Throws QCOW2Error; the storage
    // is closed when it throws.
    static std::shared_ptr<QCOW2Disk> init(std::unique_ptr<QCOW2Storage> storage, Scheduler scheduler = {});
    // Lays out a new disk on an empty storage and syncs it.
    static void format(QCOW2Storage& storage, uint64_t size, uint64_t clusterBits);

    // Makes a new disk at destination from a raw image, copying only data that is neither a hole
    // nor zeros. Throws QCOW2Error or CancellationError; removes the destination on failures
    // after it was created.
    static void convert(const std::string& source, const std::string& destination,
                        const std::function<void(double)>& progress, const std::function<bool()>& isCancelled);

    ~QCOW2Disk();
    QCOW2Disk(const QCOW2Disk&) = delete;
    QCOW2Disk& operator=(const QCOW2Disk&) = delete;

    // Scattered read at a byte offset; unallocated clusters read as zeros.
    [[nodiscard]] bool read(const iovec* buffers, int count, uint64_t offset);
    // Gathered write; false when closed, past the end, or when the file write fails.
    [[nodiscard]] bool write(const iovec* buffers, int count, uint64_t offset);
    [[nodiscard]] bool readBuffer(void* into, uint64_t length, uint64_t offset);
    [[nodiscard]] bool writeBuffer(const void* from, uint64_t length, uint64_t offset);
    // Releases whole clusters and zeroes partial ones. Callers commit.
    void discard(uint64_t offset, uint64_t length);
    // Writes the changed tables, then syncs as asked.
    [[nodiscard]] bool commit(CommitSync sync);
    // Commit, release discarded clusters, sync; false when closed.
    [[nodiscard]] bool flush();
    // Idempotent: flush, rebuild the refcounts, clear the dirty bit, close the file.
    void close();

    // Moves the highest clusters into the lowest holes and cuts the file short. Returns the bytes
    // given back. Only while no other read, write or discard is in flight. Throws QCOW2Error.
    uint64_t compact();
    uint64_t compact(const std::function<bool()>& shouldStop);

    uint64_t sectorCount() const { return size / 512; }
    uint64_t reclaimableBytes();
    uint64_t allocatedEnd();
    bool isClosed();

    // Geometry, fixed at open.
    const uint64_t size;
    const uint64_t clusterSize;
    const uint64_t clusterBits;
    const uint64_t entriesPerTable;
    const uint64_t sliceEntries;
    const uint64_t clusterCount;
    const uint64_t l1Offset;
    const uint64_t refcountTableOffset;
    const uint64_t refcountTableClusters;
    const uint64_t fixedClusters;

    // The commit procedure's locks, in their order. The machine engine takes flushLock around
    // its own flush when it saves.
    std::mutex flushLock;

private:
    struct Geometry;
    struct Snapshot;
    QCOW2Disk(const Geometry& geometry, std::unique_ptr<QCOW2Storage> storage, Scheduler scheduler);

    void loadTables(uint64_t l1Size, uint64_t fileSize);
    void buildFreeList(uint64_t fileSize);

    uint64_t lookupOrAllocate(uint64_t virtualCluster, bool& scheduleNeeded);
    uint64_t allocateCluster();
    [[nodiscard]] bool clearStale(const std::vector<uint64_t>& clusters);
    [[nodiscard]] bool writeZeros(uint64_t offset, uint64_t length);
    void scheduleCommit();

    Snapshot snapshotChanges();
    [[nodiscard]] bool writeTables(const Snapshot& snapshot);
    void remark(const Snapshot& snapshot);
    [[nodiscard]] bool commitAndRelease();
    void writeRefcounts();
    void writeAll(const void* bytes, uint64_t length, uint64_t offset);

    std::optional<int64_t> beginIO();
    void endIO(int64_t generation);
    void waitForOlderIO();

    template <class Piece>
    bool walk(const iovec* buffers, int count, uint64_t offset, Piece&& piece);

    std::unique_ptr<QCOW2Storage> m_storage;
    Scheduler m_scheduler;

    std::mutex m_tableLock;
    std::mutex m_lock;
    std::vector<uint64_t> m_map;
    std::vector<uint64_t> m_tables;
    bool m_tablesChanged = false;
    std::set<uint64_t> m_changedSlices;
    bool m_commitDue = false;
    std::vector<uint64_t> m_free;  // descending; allocation takes the last (lowest)
    std::vector<uint64_t> m_freed;
    std::set<uint64_t> m_stale;
    uint64_t m_end = 0;

    std::mutex m_ioLock;
    std::condition_variable m_ioCondition;
    int64_t m_generation = 0;
    std::map<int64_t, int64_t> m_active;
    bool m_isClosed = false;
};

}  // namespace korvane
