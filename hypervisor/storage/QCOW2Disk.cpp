#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2File.h"
#include "hypervisor/storage/QCOW2Format.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

using namespace qcow2;

struct QCOW2Disk::Geometry {
    uint64_t size = 0;
    uint64_t clusterBits = 0;
    uint64_t l1Size = 0;
    uint64_t refcountTableOffset = 0;
    uint64_t refcountTableClusters = 0;

    uint64_t clusterSize() const { return uint64_t(1) << clusterBits; }
    uint64_t entriesPerTable() const { return clusterSize() / 8; }
    uint64_t clusterCount() const { return divideRoundingUp(size, clusterSize()); }
};

struct QCOW2Disk::Snapshot {
    struct Slice {
        uint64_t number;
        uint64_t place;
        std::vector<uint8_t> image;
    };
    std::vector<Slice> slices;
    std::vector<uint8_t> l1;
    bool hasL1 = false;
};

namespace {

constexpr size_t headerLength = 112;
constexpr uint64_t zeroChunk = 1 << 20;

int failure() { return errno ? errno : EIO; }

void writeOrThrow(QCOW2Storage& storage, const void* bytes, uint64_t length, uint64_t offset) {
    errno = 0;
    if (!storage.write(bytes, int64_t(length), offset)) throw QCOW2Error::system("write", failure());
}

const std::string featuresMessage = "a qcow2 disk with features Brisel doesn't have";
const std::string layoutMessage = "a qcow2 disk laid out as Brisel doesn't";

}  // namespace

std::optional<QCOW2Disk::CommitSync> QCOW2Disk::commitSync(std::string_view rawValue) {
    if (rawValue == "none") return CommitSync::none;
    if (rawValue == "barrier") return CommitSync::barrier;
    if (rawValue == "full") return CommitSync::full;
    return std::nullopt;
}

std::string_view QCOW2Disk::rawValue(CommitSync sync) {
    switch (sync) {
    case CommitSync::none: return "none";
    case CommitSync::barrier: return "barrier";
    case CommitSync::full: return "full";
    }
    return "none";
}

QCOW2Disk::Scheduler QCOW2Disk::defaultScheduler() {
    return [](std::chrono::milliseconds delay, std::function<void()> task) {
        dispatch::global(dispatch::QoS::utility).asyncAfter(dispatch::Duration(delay), std::move(task));
    };
}

// MARK: creating

void QCOW2Disk::format(QCOW2Storage& storage, uint64_t size, uint64_t clusterBits) {
    if (clusterBits < minimumClusterBits || clusterBits > maximumClusterBits)
        throw QCOW2Error::format("cluster size 2^" + std::to_string(clusterBits));
    const uint64_t c = uint64_t(1) << clusterBits;
    const uint64_t d = divideRoundingUp(size, c);
    if (size == 0 || d > maximumVirtualClusters) throw QCOW2Error::format("a " + std::to_string(size) + "-byte disk");
    const uint64_t e = c / 8;
    const uint64_t l1Size = divideRoundingUp(d, e);
    const uint64_t l = std::max<uint64_t>(1, divideRoundingUp(l1Size * 8, c));
    const uint64_t b = (c / 2 + 2 * (d + d / e) + 31) / (c / 2);
    const uint64_t r = std::max<uint64_t>(1, divideRoundingUp(8 * b, c));

    uint8_t header[headerLength] = {};
    storeBE<uint32_t>(header + 0, magic);
    storeBE<uint32_t>(header + 4, 3);
    storeBE<uint32_t>(header + 20, uint32_t(clusterBits));
    storeBE<uint64_t>(header + 24, size);
    storeBE<uint32_t>(header + 36, uint32_t(l1Size));
    storeBE<uint64_t>(header + 40, c);
    storeBE<uint64_t>(header + 48, (l + 1) * c);
    storeBE<uint32_t>(header + 56, uint32_t(r));
    storeBE<uint64_t>(header + 80, 1);  // lazy refcounts
    storeBE<uint32_t>(header + 96, 4);
    storeBE<uint32_t>(header + 100, 104);
    writeOrThrow(storage, header, headerLength, 0);

    // One refcount block covers C/2 clusters. With small clusters and a large L1 the fixed
    // clusters outgrow one block: then consecutive blocks follow the first, each listed in the
    // refcount table, so that the counts of every cluster in use are in a listed block.
    uint64_t blocks = 1;
    while (l + r + 1 + blocks > blocks * (c / 2)) ++blocks;
    std::vector<uint8_t> entries(blocks * 8);
    for (uint64_t i = 0; i < blocks; ++i) storeBE<uint64_t>(&entries[i * 8], (l + r + 1 + i) * c);
    writeOrThrow(storage, entries.data(), entries.size(), (l + 1) * c);

    std::vector<uint8_t> block((l + r + 1 + blocks) * 2);
    for (size_t i = 0; i < block.size(); i += 2) storeBE<uint16_t>(block.data() + i, 1);
    writeOrThrow(storage, block.data(), block.size(), (l + r + 1) * c);

    errno = 0;
    if (!storage.flush()) throw QCOW2Error::system("sync", failure());
}

void QCOW2Disk::create(const std::string& path, uint64_t size, uint64_t clusterBits) {
    QCOW2File file(path, QCOW2File::Creation::createNew);
    try {
        format(file, size, clusterBits);
    } catch (...) {
        file.close();
        throw;
    }
    file.close();
}

// MARK: opening and the checks

std::shared_ptr<QCOW2Disk> QCOW2Disk::open(const std::string& path) {
    return init(std::make_unique<QCOW2File>(path, QCOW2File::Creation::openExisting));
}

std::shared_ptr<QCOW2Disk> QCOW2Disk::init(std::unique_ptr<QCOW2Storage> storage, Scheduler scheduler) {
    QCOW2Storage& file = *storage;
    auto refuse = [&](const std::string& message) {
        file.close();
        return QCOW2Error::format(message);
    };

    uint8_t header[headerLength] = {};
    const int64_t got = file.read(header, headerLength, 0);
    if (got < 104 || loadBE<uint32_t>(header) != magic) throw refuse("not a qcow2 disk");
    if (loadBE<uint32_t>(header + 4) != 3) throw refuse(featuresMessage);
    if (loadBE<uint64_t>(header + 8) != 0) throw refuse(featuresMessage);
    if (loadBE<uint32_t>(header + 32) != 0) throw refuse(featuresMessage);
    if (loadBE<uint32_t>(header + 60) != 0) throw refuse(featuresMessage);
    if (loadBE<uint32_t>(header + 96) != 4) throw refuse(featuresMessage);
    const uint32_t clusterBits = loadBE<uint32_t>(header + 20);
    if (clusterBits < minimumClusterBits || clusterBits > maximumClusterBits) throw refuse(featuresMessage);
    const uint32_t length = loadBE<uint32_t>(header + 100);
    if (length < 104) throw refuse(featuresMessage);
    if (length > 104 && header[104] != 0) throw refuse(featuresMessage);
    const uint64_t incompatible = loadBE<uint64_t>(header + 72);
    if (incompatible & ~uint64_t(1)) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(incompatible));
        throw refuse(std::string("unsupported qcow2 features 0x") + hex);
    }

    Geometry geometry;
    geometry.size = loadBE<uint64_t>(header + 24);
    geometry.clusterBits = clusterBits;
    geometry.l1Size = loadBE<uint32_t>(header + 36);
    geometry.refcountTableOffset = loadBE<uint64_t>(header + 48);
    geometry.refcountTableClusters = loadBE<uint32_t>(header + 56);
    const uint64_t c = geometry.clusterSize();
    const uint64_t v = geometry.clusterCount();
    if (v > maximumVirtualClusters) throw refuse(layoutMessage);
    if (geometry.entriesPerTable() * geometry.l1Size < v) throw refuse(layoutMessage);
    if (loadBE<uint64_t>(header + 40) != c) throw refuse(layoutMessage);
    const uint64_t l1Clusters = std::max<uint64_t>(1, divideRoundingUp(geometry.l1Size * 8, c));
    if (geometry.refcountTableOffset != (l1Clusters + 1) * c) throw refuse(layoutMessage);
    // The L1 and refcount tables must lie inside the file before anything is sized from them: a
    // damaged header must not make us allocate or scan space that no disk of ours can have.
    const uint64_t fileSize = file.size();
    const uint64_t fixedEnd = geometry.refcountTableOffset + geometry.refcountTableClusters * c;
    if (fixedEnd > divideRoundingUp(fileSize, c) * c) throw refuse(layoutMessage);

    std::shared_ptr<QCOW2Disk> disk(new QCOW2Disk(geometry, std::move(storage), std::move(scheduler)));
    try {
        disk->loadTables(geometry.l1Size, fileSize);
        disk->buildFreeList(fileSize);
        uint8_t features[24] = {};
        storeBE<uint64_t>(features, 1);       // dirty
        storeBE<uint64_t>(features + 8, 1);   // lazy refcounts
        disk->writeAll(features, sizeof features, incompatibleFeaturesOffset);
        errno = 0;
        if (!disk->m_storage->flush()) throw QCOW2Error::system("sync", failure());
    } catch (...) {
        // Nothing of a disk that failed to open may be written back at destruction.
        disk->m_isClosed = true;
        disk->m_map.clear();
        disk->m_map.shrink_to_fit();
        disk->m_storage->close();
        throw;
    }
    return disk;
}

QCOW2Disk::QCOW2Disk(const Geometry& g, std::unique_ptr<QCOW2Storage> storage, Scheduler scheduler)
    : size(g.size), clusterSize(g.clusterSize()), clusterBits(g.clusterBits), entriesPerTable(g.entriesPerTable()),
      sliceEntries(g.clusterSize() < 4096 ? g.entriesPerTable() : 512), clusterCount(g.clusterCount()),
      l1Offset(g.clusterSize()), refcountTableOffset(g.refcountTableOffset),
      refcountTableClusters(g.refcountTableClusters),
      fixedClusters(g.refcountTableOffset / g.clusterSize() + g.refcountTableClusters),
      m_storage(std::move(storage)), m_scheduler(scheduler ? std::move(scheduler) : defaultScheduler()),
      m_map(g.clusterCount(), 0) {}

QCOW2Disk::~QCOW2Disk() { close(); }

void QCOW2Disk::loadTables(uint64_t l1Size, uint64_t fileSize) {
    const uint64_t c = clusterSize;
    std::vector<uint8_t> l1(l1Size * 8, 0);
    const int64_t got = m_storage->read(l1.data(), int64_t(l1.size()), l1Offset);
    if (got < int64_t(l1.size())) std::fill(l1.begin() + std::max<int64_t>(got, 0), l1.end(), 0);
    m_tables.resize(l1Size);
    for (uint64_t i = 0; i < l1Size; ++i) m_tables[i] = loadBE<uint64_t>(&l1[i * 8]) & offsetMask;

    const uint64_t fixedEnd = fixedClusters * c;
    // Crashes can leave tables naming clusters past the end of the file, but never more than
    // every table and every virtual cluster could take.
    const uint64_t reach = divideRoundingUp(fileSize, c) * c + (l1Size + clusterCount) * c;
    uint64_t limit = fixedEnd;
    std::vector<uint8_t> table(c);
    for (uint64_t i = 0; i < l1Size; ++i) {
        const uint64_t t = m_tables[i];
        if (!t) continue;
        if (t % c || t < fixedEnd || t >= reach) throw QCOW2Error::format("a table out of place");
        const int64_t n = m_storage->read(table.data(), int64_t(c), t);
        std::fill(table.begin() + std::max<int64_t>(n, 0), table.end(), 0);
        limit = std::max(limit, t + c);
        for (uint64_t j = 0; j < entriesPerTable; ++j) {
            const uint64_t v = i * entriesPerTable + j;
            if (v >= clusterCount) break;
            const uint64_t entry = loadBE<uint64_t>(&table[j * 8]);
            if (entry & compressedFlag) throw QCOW2Error::format("compressed clusters");
            const uint64_t h = entry & offsetMask;
            if (entry & readsAsZero) {
                if (h) m_changedSlices.insert(v / sliceEntries);
                continue;
            }
            if (!h) continue;
            if (h % c || h < fixedEnd || h >= reach) throw QCOW2Error::format("a cluster out of place");
            m_map[v] = h;
            limit = std::max(limit, h + c);
        }
    }
    m_end = std::max(limit, divideRoundingUp(fileSize, c) * c);
}

void QCOW2Disk::buildFreeList(uint64_t fileSize) {
    const uint64_t c = clusterSize;
    const uint64_t n = m_end / c;
    std::vector<bool> used(n, false);
    for (uint64_t k = 0; k < fixedClusters && k < n; ++k) used[k] = true;
    auto mark = [&](uint64_t offset) {
        const uint64_t k = offset / c;
        if (used[k]) throw QCOW2Error::format("a cluster used twice");
        used[k] = true;
    };
    for (uint64_t t : m_tables)
        if (t) mark(t);
    for (uint64_t h : m_map)
        if (h) mark(h);
    // Free clusters inside the file are punched so that they read as zeros; a run of them is
    // punched at once, and a failed punch marks the whole run stale.
    uint64_t k = n;
    while (k > 0) {
        --k;
        if (used[k]) continue;
        uint64_t low = k;
        while (low > 0 && !used[low - 1]) --low;
        for (uint64_t i = k + 1; i-- > low;) m_free.push_back(i * c);
        const uint64_t start = low * c;
        const uint64_t stop = std::min((k + 1) * c, fileSize);
        if (start < fileSize && start < stop && !m_storage->discard(start, stop - start))
            for (uint64_t i = low; i <= k && i * c < fileSize; ++i) m_stale.insert(i * c);
        k = low;
    }
}

// MARK: allocation

uint64_t QCOW2Disk::allocateCluster() {
    if (!m_free.empty()) {
        const uint64_t offset = m_free.back();
        m_free.pop_back();
        m_stale.erase(offset);
        return offset;
    }
    const uint64_t offset = m_end;
    m_end += clusterSize;
    return offset;
}

uint64_t QCOW2Disk::lookupOrAllocate(uint64_t v, bool& scheduleNeeded) {
    for (;;) {
        std::vector<uint64_t> toClear;
        {
            std::lock_guard guard(m_lock);
            if (m_map[v]) return m_map[v];
            const uint64_t t = v / entriesPerTable;
            const size_t need = m_tables[t] == 0 ? 2 : 1;
            if (!m_stale.empty()) {
                const size_t k = std::min(need, m_free.size());
                bool anyStale = false;
                for (size_t i = 0; i < k; ++i) anyStale |= m_stale.count(m_free[m_free.size() - 1 - i]) != 0;
                if (anyStale) {
                    toClear.assign(m_free.end() - ptrdiff_t(k), m_free.end());
                    m_free.resize(m_free.size() - k);
                }
            }
            if (toClear.empty()) {
                if (!m_tables[t]) {
                    m_tables[t] = allocateCluster();
                    m_tablesChanged = true;
                }
                m_map[v] = allocateCluster();
                m_changedSlices.insert(v / sliceEntries);
                if (!m_commitDue) scheduleNeeded = true;
                m_commitDue = true;
                return m_map[v];
            }
        }
        if (!clearStale(toClear)) return 0;
    }
}

bool QCOW2Disk::clearStale(const std::vector<uint64_t>& clusters) {
    std::vector<uint64_t> picked;
    {
        std::lock_guard guard(m_lock);
        for (uint64_t c : clusters)
            if (m_stale.count(c)) picked.push_back(c);
    }
    bool ok = true;
    for (uint64_t c : picked)
        if (!writeZeros(c, clusterSize)) {
            ok = false;
            break;
        }
    if (ok) ok = m_storage->barrier();
    std::lock_guard guard(m_lock);
    if (ok)
        for (uint64_t c : clusters) m_stale.erase(c);
    m_free.insert(m_free.end(), clusters.begin(), clusters.end());
    return ok;
}

bool QCOW2Disk::writeZeros(uint64_t offset, uint64_t length) {
    static const std::vector<uint8_t> zeros(zeroChunk, 0);
    while (length > 0) {
        const uint64_t n = std::min(length, zeroChunk);
        if (!m_storage->write(zeros.data(), int64_t(n), offset)) return false;
        offset += n;
        length -= n;
    }
    return true;
}

void QCOW2Disk::scheduleCommit() {
    std::weak_ptr<QCOW2Disk> weak = weak_from_this();
    m_scheduler(std::chrono::milliseconds(1000), [weak] {
        auto disk = weak.lock();
        if (!disk) return;
        {
            std::lock_guard guard(disk->m_lock);
            disk->m_commitDue = false;
        }
        (void)disk->commit(CommitSync::none);
    });
}

// MARK: generations

std::optional<int64_t> QCOW2Disk::beginIO() {
    std::lock_guard guard(m_ioLock);
    if (m_isClosed) return std::nullopt;
    ++m_active[m_generation];
    return m_generation;
}

void QCOW2Disk::endIO(int64_t generation) {
    std::lock_guard guard(m_ioLock);
    auto found = m_active.find(generation);
    if (found != m_active.end() && --found->second == 0) {
        m_active.erase(found);
        m_ioCondition.notify_all();
    }
}

void QCOW2Disk::waitForOlderIO() {
    std::unique_lock guard(m_ioLock);
    const int64_t g = m_generation++;
    m_ioCondition.wait(guard, [&] { return m_active.empty() || m_active.begin()->first > g; });
}

bool QCOW2Disk::isClosed() {
    std::lock_guard guard(m_ioLock);
    return m_isClosed;
}

// MARK: reads and writes

// Splits [offset, offset + total bytes of the buffers) into pieces that stay inside one virtual
// cluster, each with the caller's buffers cut to that piece; stops at the first false.
template <class Piece>
bool QCOW2Disk::walk(const iovec* buffers, int count, uint64_t offset, Piece&& piece) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].iov_len > UINT64_MAX - total) return false;
        total += buffers[i].iov_len;
    }
    if (total == 0) return true;
    if (total > UINT64_MAX - offset) return false;
    iovec local[64];
    std::vector<iovec> heap;
    iovec* pieces = local;
    if (count > 64) {
        heap.resize(size_t(count));
        pieces = heap.data();
    }
    int index = 0;
    uint64_t within = 0;
    uint64_t p = offset, done = 0;
    while (done < total) {
        const uint64_t v = p >> clusterBits;
        if (v >= clusterCount) return false;
        const uint64_t i = p & (clusterSize - 1);
        const uint64_t n = std::min(clusterSize - i, total - done);
        int used = 0;
        uint64_t left = n;
        while (left > 0) {
            const uint64_t available = buffers[index].iov_len - within;
            if (available == 0) {
                ++index;
                within = 0;
                continue;
            }
            const uint64_t take = std::min(available, left);
            pieces[used++] = {static_cast<uint8_t*>(buffers[index].iov_base) + within, size_t(take)};
            within += take;
            left -= take;
        }
        if (!piece(v, i, n, pieces, used)) return false;
        done += n;
        p += n;
    }
    return true;
}

bool QCOW2Disk::read(const iovec* buffers, int count, uint64_t offset) {
    const auto generation = beginIO();
    if (!generation) return false;
    const bool ok = walk(buffers, count, offset, [&](uint64_t v, uint64_t i, uint64_t n, iovec* pieces, int used) {
        uint64_t h;
        {
            std::lock_guard guard(m_lock);
            h = m_map[v];
        }
        uint64_t got = 0;
        if (h) {
            const int64_t r = m_storage->readVector(pieces, used, h + i);
            if (r < 0) return false;
            got = uint64_t(r);
        }
        if (got < n) {
            uint64_t skip = got;
            for (int k = 0; k < used; ++k) {
                if (skip >= pieces[k].iov_len) {
                    skip -= pieces[k].iov_len;
                    continue;
                }
                std::memset(static_cast<uint8_t*>(pieces[k].iov_base) + skip, 0, pieces[k].iov_len - skip);
                skip = 0;
            }
        }
        return true;
    });
    endIO(*generation);
    return ok;
}

bool QCOW2Disk::write(const iovec* buffers, int count, uint64_t offset) {
    const auto generation = beginIO();
    if (!generation) return false;
    const bool ok = walk(buffers, count, offset, [&](uint64_t v, uint64_t i, uint64_t, iovec* pieces, int used) {
        bool scheduleNeeded = false;
        const uint64_t h = lookupOrAllocate(v, scheduleNeeded);
        if (scheduleNeeded) scheduleCommit();
        if (!h) return false;
        return m_storage->writeVector(pieces, used, h + i);
    });
    endIO(*generation);
    return ok;
}

bool QCOW2Disk::readBuffer(void* into, uint64_t length, uint64_t offset) {
    iovec buffer{into, size_t(length)};
    return read(&buffer, 1, offset);
}

bool QCOW2Disk::writeBuffer(const void* from, uint64_t length, uint64_t offset) {
    iovec buffer{const_cast<void*>(from), size_t(length)};
    return write(&buffer, 1, offset);
}

void QCOW2Disk::discard(uint64_t offset, uint64_t length) {
    const auto generation = beginIO();
    if (!generation) return;
    // A range whose end overflows is refused rather than wrapped.
    if (length <= UINT64_MAX - offset) {
        const uint64_t end = std::min(size, offset + length);
        uint64_t p = offset;
        while (p < end) {
            const uint64_t v = p >> clusterBits;
            const uint64_t i = p & (clusterSize - 1);
            const uint64_t n = std::min(clusterSize - i, end - p);
            if (n == clusterSize) {
                uint64_t h = 0;
                {
                    std::lock_guard guard(m_lock);
                    h = m_map[v];
                    if (h) {
                        m_map[v] = 0;
                        m_changedSlices.insert(v / sliceEntries);
                        m_freed.push_back(h);
                    }
                }
                if (h) (void)m_storage->discard(h, clusterSize);
            } else {
                uint64_t h;
                {
                    std::lock_guard guard(m_lock);
                    h = m_map[v];
                }
                if (h && !m_storage->discard(h + i, n)) (void)writeZeros(h + i, n);
            }
            p += n;
        }
    }
    endIO(*generation);
}

// MARK: committing tables

QCOW2Disk::Snapshot QCOW2Disk::snapshotChanges() {
    Snapshot snapshot;
    for (uint64_t s : m_changedSlices) {
        const uint64_t first = s * sliceEntries;
        const uint64_t table = m_tables[first / entriesPerTable];
        if (!table) continue;
        Snapshot::Slice slice{s, table + (first % entriesPerTable) * 8, std::vector<uint8_t>(sliceEntries * 8, 0)};
        for (uint64_t j = 0; j < sliceEntries && first + j < clusterCount; ++j)
            if (m_map[first + j]) storeBE<uint64_t>(&slice.image[j * 8], m_map[first + j] | copiedFlag);
        snapshot.slices.push_back(std::move(slice));
    }
    m_changedSlices.clear();
    if (m_tablesChanged) {
        snapshot.hasL1 = true;
        snapshot.l1.assign(m_tables.size() * 8, 0);
        for (size_t i = 0; i < m_tables.size(); ++i)
            if (m_tables[i]) storeBE<uint64_t>(&snapshot.l1[i * 8], m_tables[i] | copiedFlag);
        m_tablesChanged = false;
    }
    return snapshot;
}

bool QCOW2Disk::writeTables(const Snapshot& snapshot) {
    for (const auto& slice : snapshot.slices)
        if (!m_storage->write(slice.image.data(), int64_t(slice.image.size()), slice.place)) return false;
    if (snapshot.hasL1 && !m_storage->write(snapshot.l1.data(), int64_t(snapshot.l1.size()), l1Offset)) return false;
    return true;
}

void QCOW2Disk::remark(const Snapshot& snapshot) {
    std::lock_guard guard(m_lock);
    for (const auto& slice : snapshot.slices) m_changedSlices.insert(slice.number);
    if (snapshot.hasL1) m_tablesChanged = true;
}

bool QCOW2Disk::commit(CommitSync sync) {
    const auto generation = beginIO();
    if (!generation) return false;
    std::unique_lock tables(m_tableLock);
    Snapshot snapshot;
    {
        std::lock_guard guard(m_lock);
        snapshot = snapshotChanges();
    }
    bool ok = writeTables(snapshot);
    if (!ok) remark(snapshot);
    tables.unlock();
    if (ok) {
        switch (sync) {
        case CommitSync::none: break;
        case CommitSync::barrier: ok = m_storage->barrier(); break;
        case CommitSync::full: ok = m_storage->flush(); break;
        }
        if (!ok) remark(snapshot);
    }
    endIO(*generation);
    return ok;
}

bool QCOW2Disk::commitAndRelease() {
    std::vector<uint64_t> taken;
    Snapshot snapshot;
    bool tablesWritten;
    {
        std::lock_guard tables(m_tableLock);
        {
            std::lock_guard guard(m_lock);
            taken.swap(m_freed);
            snapshot = snapshotChanges();
        }
        tablesWritten = writeTables(snapshot);
        if (!tablesWritten) remark(snapshot);
    }
    std::vector<uint64_t> unpunched;
    if (!taken.empty()) {
        waitForOlderIO();
        for (uint64_t c : taken)
            if (!m_storage->discard(c, clusterSize)) unpunched.push_back(c);
    }
    const bool synced = m_storage->flush();
    std::lock_guard guard(m_lock);
    if (tablesWritten && synced) {
        m_free.insert(m_free.end(), taken.begin(), taken.end());
        std::sort(m_free.begin(), m_free.end(), std::greater<>());
        m_stale.insert(unpunched.begin(), unpunched.end());
    } else {
        if (tablesWritten) {
            for (const auto& slice : snapshot.slices) m_changedSlices.insert(slice.number);
            if (snapshot.hasL1) m_tablesChanged = true;
        }
        m_freed.insert(m_freed.end(), taken.begin(), taken.end());
    }
    return tablesWritten && synced;
}

bool QCOW2Disk::flush() {
    std::lock_guard guard(flushLock);
    if (isClosed()) return false;
    return commitAndRelease();
}

// MARK: closing

void QCOW2Disk::writeAll(const void* bytes, uint64_t length, uint64_t offset) {
    writeOrThrow(*m_storage, bytes, length, offset);
}

void QCOW2Disk::writeRefcounts() {
    const uint64_t c = clusterSize;
    const uint64_t perBlock = c / 2;
    std::vector<uint64_t> blocks;
    std::vector<uint16_t> counts;
    {
        std::lock_guard guard(m_lock);
        while (blocks.size() < divideRoundingUp(m_end / c, perBlock)) {
            if (blocks.size() + 1 > refcountTableClusters * entriesPerTable)
                throw QCOW2Error::format("refcount table too small");
            blocks.push_back(allocateCluster());
        }
        const uint64_t n = m_end / c;
        counts.assign(n, 0);
        for (uint64_t k = 0; k < fixedClusters && k < n; ++k) counts[k] = 1;
        for (uint64_t b : blocks) counts[b / c] = 1;
        for (uint64_t t : m_tables)
            if (t) counts[t / c] = 1;
        for (uint64_t h : m_map)
            if (h) counts[h / c] = 1;
    }
    std::vector<uint8_t> block(c);
    for (size_t b = 0; b < blocks.size(); ++b) {
        std::fill(block.begin(), block.end(), 0);
        for (uint64_t j = 0; j < perBlock && b * perBlock + j < counts.size(); ++j)
            storeBE<uint16_t>(&block[j * 2], counts[b * perBlock + j]);
        writeAll(block.data(), c, blocks[b]);
    }
    std::vector<uint8_t> table(blocks.size() * 8);
    for (size_t b = 0; b < blocks.size(); ++b) storeBE<uint64_t>(&table[b * 8], blocks[b]);
    writeAll(table.data(), table.size(), refcountTableOffset);
    errno = 0;
    if (!writeZeros(refcountTableOffset + table.size(), refcountTableClusters * c - table.size()))
        throw QCOW2Error::system("write", failure());
}

void QCOW2Disk::close() {
    std::lock_guard flushing(flushLock);
    {
        std::unique_lock guard(m_ioLock);
        if (m_isClosed) return;
        m_isClosed = true;
        m_ioCondition.wait(guard, [&] { return m_active.empty(); });
    }
    try {
        if (commitAndRelease()) {
            writeRefcounts();
            if (m_storage->flush()) {
                const uint8_t zeros[8] = {};
                writeAll(zeros, sizeof zeros, incompatibleFeaturesOffset);
                (void)m_storage->flush();
            }
        }
    } catch (const QCOW2Error&) {
        // A disk left dirty is valid: the next open rebuilds its state from the tables alone.
    }
    m_storage->close();
}

uint64_t QCOW2Disk::reclaimableBytes() {
    std::lock_guard guard(m_lock);
    return uint64_t(m_free.size() + m_freed.size()) * clusterSize;
}

uint64_t QCOW2Disk::allocatedEnd() {
    std::lock_guard guard(m_lock);
    return m_end;
}

}  // namespace korvane
