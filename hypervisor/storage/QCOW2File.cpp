#include "hypervisor/storage/QCOW2File.h"

#include "hypervisor/storage/QCOW2Error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane {

QCOW2Storage::~QCOW2Storage() = default;

namespace {

constexpr int maximumVector = 1024;
constexpr uint64_t pageSize = 4096;

// A positional read of everything asked for: the count read (short only at the end of the file) or -1.
enum class Direction { read, write };

// pread or pwrite until `length` bytes have moved, resuming after short transfers and signals.
// The bytes moved (fewer than asked for only when a read meets the end of the file), or -1 on an
// error; a write that moves nothing is an error.
template <Direction direction>
int64_t transferFully(int fd, uint8_t* at, int64_t length, uint64_t offset) {
    int64_t done = 0;
    while (done < length) {
        const size_t want = size_t(length - done);
        const off_t position = off_t(offset + uint64_t(done));
        ssize_t n = direction == Direction::read ? pread(fd, at + done, want, position)
                                                 : pwrite(fd, at + done, want, position);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return direction == Direction::read ? done : -1;
        done += n;
    }
    return done;
}

int64_t totalLength(const iovec* buffers, int count) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += int64_t(buffers[i].iov_len);
    return total;
}

bool syncWithFallback(int fd, bool dataOnly) {
    int result;
    do result = dataOnly ? fdatasync(fd) : fsync(fd);
    while (result != 0 && errno == EINTR);
    if (result == 0 || !dataOnly) return result == 0;
    do result = fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

QCOW2File::QCOW2File(const std::string& path, Creation creation) {
    int flags = O_RDWR | O_CLOEXEC;
    if (creation == Creation::createNew) flags |= O_CREAT | O_EXCL;
    int fd;
    do fd = ::open(path.c_str(), flags, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw QCOW2Error::system("open " + path, errno);
    int locked;
    do locked = flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        throw QCOW2Error::format("the disk is in use");
    }
    // Any other failure of the lock (a file system without locks) leaves the file open unlocked.
    m_descriptor = fd;
}

QCOW2File::~QCOW2File() { close(); }

uint64_t QCOW2File::size() const {
    struct stat status;
    if (fstat(m_descriptor, &status) != 0) return 0;
    return uint64_t(status.st_size);
}

namespace {

// One vectored call, then buffer by buffer from wherever it stopped (a short transfer, a signal,
// or more buffers than one call takes). The bytes moved, or -1 on an error.
template <Direction direction>
int64_t transferVector(int fd, const iovec* buffers, int count, uint64_t offset) {
    const int64_t total = totalLength(buffers, count);
    int64_t done = 0;
    if (count <= maximumVector) {
        ssize_t n = direction == Direction::read ? preadv(fd, buffers, count, off_t(offset))
                                                 : pwritev(fd, buffers, count, off_t(offset));
        if (n == total) return n;
        if (n < 0 && errno != EINTR) return -1;
        if (n > 0) done = n;
    }
    int64_t skipped = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t length = int64_t(buffers[i].iov_len);
        if (skipped + length <= done) {
            skipped += length;
            continue;
        }
        const int64_t within = done - skipped;
        const int64_t want = length - within;
        int64_t n = transferFully<direction>(fd, static_cast<uint8_t*>(buffers[i].iov_base) + within, want,
                                             offset + uint64_t(done));
        if (n < 0) return -1;
        done += n;
        skipped += length;
        if (n < want) break;
    }
    return done;
}

}  // namespace

int64_t QCOW2File::read(void* into, int64_t length, uint64_t offset) {
    if (length <= 0) return 0;
    return transferFully<Direction::read>(m_descriptor, static_cast<uint8_t*>(into), length, offset);
}

bool QCOW2File::write(const void* from, int64_t length, uint64_t offset) {
    if (length <= 0) return true;
    // The bytes are only read: pwrite takes them as they are.
    return transferFully<Direction::write>(m_descriptor, const_cast<uint8_t*>(static_cast<const uint8_t*>(from)), length,
                                           offset) == length;
}

int64_t QCOW2File::readVector(const iovec* buffers, int count, uint64_t offset) {
    return transferVector<Direction::read>(m_descriptor, buffers, count, offset);
}

bool QCOW2File::writeVector(const iovec* buffers, int count, uint64_t offset) {
    return transferVector<Direction::write>(m_descriptor, buffers, count, offset) == totalLength(buffers, count);
}

bool QCOW2File::discard(uint64_t offset, uint64_t length) {
    if (length > UINT64_MAX - offset) return false;
    const uint64_t end = offset + length;
    const uint64_t a = offset > UINT64_MAX - (pageSize - 1) ? UINT64_MAX & ~(pageSize - 1)
                                                            : (offset + pageSize - 1) & ~(pageSize - 1);
    const uint64_t b = end & ~(pageSize - 1);
    if (a < b) {
        int result;
        do result = fallocate(m_descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(a), off_t(b - a));
        while (result != 0 && errno == EINTR);
        if (result != 0) return false;
    }
    static const std::vector<uint8_t> zeros(pageSize, 0);
    auto zero = [&](uint64_t from, uint64_t to) {
        while (from < to) {
            const uint64_t n = std::min<uint64_t>(to - from, pageSize);
            if (!write(zeros.data(), int64_t(n), from)) return false;
            from += n;
        }
        return true;
    };
    bool ok = zero(offset, std::min(end, a));
    const uint64_t tail = std::max({b, a, offset});
    if (!zero(tail, end)) ok = false;
    return ok;
}

QCOW2File::SyncKind QCOW2File::syncKind(const char* setting) {
    if (!setting) return SyncKind::full;
    if (std::strcmp(setting, "fsync") == 0) return SyncKind::fsync;
    if (std::strcmp(setting, "barrier") == 0) return SyncKind::barrier;
    return SyncKind::full;
}

bool QCOW2File::flush() {
    // Read once per process, at the first flush.
    static const SyncKind kind = syncKind(std::getenv("KORVANE_DISK_SYNC"));
    // On Linux fsync also flushes the drive's cache, so the full sync and the plain one coincide;
    // the barrier sync is a data sync.
    return syncWithFallback(m_descriptor, kind == SyncKind::barrier);
}

bool QCOW2File::barrier() { return syncWithFallback(m_descriptor, true); }

bool QCOW2File::truncate(uint64_t length) {
    int result;
    do result = ftruncate(m_descriptor, off_t(length));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

void QCOW2File::close() {
    if (m_isClosed.exchange(true)) return;
    ::close(m_descriptor);
}

}  // namespace korvane
