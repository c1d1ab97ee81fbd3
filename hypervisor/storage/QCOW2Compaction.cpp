// Compaction and conversion: the two operations of QCOW2Disk that work on a whole disk.
#include "hypervisor/storage/QCOW2Disk.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace korvane {

namespace {

constexpr size_t batchSize = 256;

int failure() { return errno ? errno : EIO; }

// aligned_alloc wants a size that is a multiple of the alignment; clusters may be smaller.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size)
        : bytes(static_cast<uint8_t*>(std::aligned_alloc(16384, (size + 16383) / 16384 * 16384))) {
        if (!bytes) throw std::bad_alloc();
    }
    ~AlignedBuffer() { std::free(bytes); }
    uint8_t* bytes;
};

bool allZero(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (bytes[i]) return false;
    return true;
}

}  // namespace

uint64_t QCOW2Disk::compact() { return compact({}); }

uint64_t QCOW2Disk::compact(const std::function<bool()>& shouldStop) {
    if (isClosed()) return 0;
    auto flushOrThrow = [&] {
        std::lock_guard guard(flushLock);
        if (isClosed()) throw QCOW2Error::system("flush", EBADF);
        errno = 0;
        if (!commitAndRelease()) throw QCOW2Error::system("flush", failure());
    };
    flushOrThrow();

    const uint64_t c = clusterSize;
    uint64_t oldEnd;
    std::map<uint64_t, int64_t> owners;  // host offset → owner: v ≥ 0 a virtual cluster, −1 − i table i
    std::vector<uint64_t> freeAscending;
    {
        std::lock_guard guard(m_lock);
        oldEnd = m_end;
        for (size_t i = 0; i < m_tables.size(); ++i)
            if (m_tables[i]) owners[m_tables[i]] = -1 - int64_t(i);
        for (uint64_t v = 0; v < clusterCount; ++v)
            if (m_map[v]) owners[m_map[v]] = int64_t(v);
        freeAscending.assign(m_free.rbegin(), m_free.rend());
        std::sort(freeAscending.begin(), freeAscending.end());
    }
    std::vector<uint64_t> used;
    used.reserve(owners.size());
    for (auto it = owners.rbegin(); it != owners.rend(); ++it) used.push_back(it->first);

    std::vector<std::pair<uint64_t, uint64_t>> moves;  // (from, to)
    for (size_t k = 0; k < used.size() && k < freeAscending.size() && freeAscending[k] < used[k]; ++k)
        moves.emplace_back(used[k], freeAscending[k]);

    AlignedBuffer buffer(c);
    const uint64_t page = std::min<uint64_t>(c, 4096);
    std::vector<uint64_t> destinations;
    for (size_t start = 0; start < moves.size(); start += batchSize) {
        const size_t stop = std::min(moves.size(), start + batchSize);
        for (size_t k = start; k < stop; ++k) {
            const auto [from, to] = moves[k];
            errno = 0;
            const int64_t got = m_storage->read(buffer.bytes, int64_t(c), from);
            if (got < 0) throw QCOW2Error::system("read", failure());
            std::memset(buffer.bytes + got, 0, c - uint64_t(got));
            bool isStale;
            {
                std::lock_guard guard(m_lock);
                isStale = m_stale.count(to) != 0;
            }
            errno = 0;
            if (isStale) {
                if (!m_storage->write(buffer.bytes, int64_t(c), to)) throw QCOW2Error::system("write", failure());
                continue;
            }
            // The destination reads as zeros: write only runs of pages that are not all zero.
            for (uint64_t p = 0; p < c;) {
                if (allZero(buffer.bytes + p, page)) {
                    p += page;
                    continue;
                }
                uint64_t q = p + page;
                while (q < c && !allZero(buffer.bytes + q, page)) q += page;
                if (!m_storage->write(buffer.bytes + p, int64_t(q - p), to + p))
                    throw QCOW2Error::system("write", failure());
                p = q;
            }
        }
        errno = 0;
        if (!m_storage->flush()) throw QCOW2Error::system("sync", failure());
        {
            std::lock_guard guard(m_lock);
            for (size_t k = start; k < stop; ++k) {
                const auto [from, to] = moves[k];
                auto owner = owners.find(from);
                if (owner == owners.end()) continue;
                const int64_t who = owner->second;
                owners.erase(owner);
                owners[to] = who;
                if (who < 0) {
                    m_tables[size_t(-1 - who)] = to;
                    m_tablesChanged = true;
                } else {
                    m_map[uint64_t(who)] = to;
                    m_changedSlices.insert(uint64_t(who) / sliceEntries);
                }
                // The destination holds live data from here on: it must never be handed out
                // again, even if a later step fails and the free list is not rebuilt.
                // (free is kept descending and the destinations are its lowest members.)
                auto inFree = std::lower_bound(m_free.begin(), m_free.end(), to, std::greater<>());
                if (inFree != m_free.end() && *inFree == to) m_free.erase(inFree);
                m_stale.erase(to);
                destinations.push_back(to);
            }
        }
        flushOrThrow();
        if (shouldStop && stop < moves.size() && shouldStop()) break;
    }

    const uint64_t newEnd = owners.empty() ? fixedClusters * c
                                           : std::max(fixedClusters * c, owners.rbegin()->first + c);
    errno = 0;
    if (!m_storage->truncate(newEnd) || !m_storage->flush()) throw QCOW2Error::system("truncate", failure());
    {
        std::lock_guard guard(m_lock);
        m_end = newEnd;
        std::sort(destinations.begin(), destinations.end());
        m_free.clear();
        for (uint64_t f : freeAscending)
            if (f < newEnd && !std::binary_search(destinations.begin(), destinations.end(), f)) m_free.push_back(f);
        std::sort(m_free.begin(), m_free.end(), std::greater<>());
        std::set<uint64_t> stale;
        for (uint64_t s : m_stale)
            if (std::binary_search(m_free.begin(), m_free.end(), s, std::greater<>())) stale.insert(s);
        m_stale.swap(stale);
    }
    return oldEnd > newEnd ? oldEnd - newEnd : 0;
}

void QCOW2Disk::convert(const std::string& source, const std::string& destination,
                        const std::function<void(double)>& progress, const std::function<bool()>& isCancelled) {
    int fd;
    do fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw QCOW2Error::system("open " + source, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status;
    if (fstat(fd, &status) != 0) throw QCOW2Error::system("open " + source, errno);
    const uint64_t s = uint64_t(status.st_size);

    create(destination, s, defaultClusterBits);
    std::shared_ptr<QCOW2Disk> disk;
    try {
        disk = open(destination);
        const uint64_t c = disk->clusterSize;
        std::vector<uint8_t> chunk(c);
        uint64_t p = 0;
        double lastReported = 0;
        while ((p == 0 && s > 0) || (p > 0 && p < s)) {
            const off_t data = lseek(fd, off_t(p), SEEK_DATA);
            if (data < 0) break;  // no data at or after p
            const uint64_t d = uint64_t(data);
            off_t hole = lseek(fd, data, SEEK_HOLE);
            const uint64_t regionEnd = hole < 0 || uint64_t(hole) > s ? s : uint64_t(hole);
            p = d / c * c;
            while (p < regionEnd) {
                if (isCancelled && isCancelled()) throw CancellationError();
                const uint64_t n = std::min(s - p, c);
                uint64_t got = 0;
                while (got < n) {
                    ssize_t r = pread(fd, chunk.data() + got, n - got, off_t(p + got));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) throw QCOW2Error::system("read", r < 0 ? errno : EIO);
                    got += uint64_t(r);
                }
                const bool zero = n % 8 == 0 && allZero(chunk.data(), n);
                if (!zero && !disk->writeBuffer(chunk.data(), n, p)) throw QCOW2Error::system("write", failure());
                p += c;
            }
            const double fraction = double(std::min(p, s)) / double(std::max<uint64_t>(s, 1));
            if (fraction - lastReported >= 0.01) {
                if (progress) progress(fraction);
                lastReported = fraction;
            }
        }
        errno = 0;
        if (!disk->flush()) throw QCOW2Error::system("flush", failure());
        disk->close();
        disk.reset();
        if (progress) progress(1.0);
    } catch (...) {
        if (disk) disk->close();
        disk.reset();
        ::unlink(destination.c_str());
        throw;
    }
}

}  // namespace korvane
