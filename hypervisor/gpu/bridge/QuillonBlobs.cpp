// Host blobs to a file and back: a blob's bytes are written where they hold data, so untouched and
// zero pages stay holes, and come back into a fresh shared-memory object handed to the renderer.
#include "hypervisor/gpu/bridge/Quillon.h"

#define VIRGL_RENDERER_UNSTABLE_APIS 1
extern "C" {
#include <virgl/virglrenderer.h>
}

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t largestRun = 64ull << 20;

bool allZero(const uint8_t* bytes, size_t length) {
    if (length == 0) return true;
    return bytes[0] == 0 && memcmp(bytes, bytes + 1, length - 1) == 0;
}

int writeAll(int fd, const uint8_t* bytes, uint64_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t wrote = pwrite(fd, bytes, size_t(std::min(length, largestRun)), off_t(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return -errno;
        if (wrote == 0) return -EIO;
        bytes += wrote;
        offset += uint64_t(wrote);
        length -= uint64_t(wrote);
    }
    return 0;
}

int readAll(int fd, uint8_t* bytes, uint64_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t got = pread(fd, bytes, size_t(std::min(length, largestRun)), off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) return -EIO;
        bytes += got;
        offset += uint64_t(got);
        length -= uint64_t(got);
    }
    return 0;
}

// Calls `region(start, end)` for each data region of `fd` within [from, to). Pages the kernel
// holds for the file count as data wherever they are, swapped out included.
template <class Region> int eachDataRegion(int fd, uint64_t from, uint64_t to, Region region) {
    uint64_t at = from;
    while (at < to) {
        off_t data = lseek(fd, off_t(at), SEEK_DATA);
        if (data < 0) return errno == ENXIO ? 0 : -errno;
        if (uint64_t(data) >= to) return 0;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return -errno;
        uint64_t end = std::min(uint64_t(hole), to);
        if (int result = region(uint64_t(data), end); result != 0) return result;
        at = end;
    }
    return 0;
}

}  // namespace

extern "C" {

int quillon_save_blob(uint32_t resource, int out, uint64_t fileOffset, uint64_t* sizeOut, uint64_t* writtenOut) {
    *sizeOut = *writtenOut = 0;
    uint32_t kind = 0;
    int fd = -1;
    if (virgl_renderer_resource_export_blob(resource, &kind, &fd) != 0 || fd < 0) return -EOPNOTSUPP;
    if (kind != VIRGL_RENDERER_BLOB_FD_TYPE_SHM) {
        close(fd);
        return -EOPNOTSUPP;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size <= 0) {
        close(fd);
        return -EOPNOTSUPP;
    }
    uint64_t size = uint64_t(status.st_size);
    void* mapped = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        int error = errno;
        close(fd);
        return -error;
    }
    const auto* bytes = static_cast<const uint8_t*>(mapped);
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    uint64_t written = 0;
    int result = eachDataRegion(fd, 0, size, [&](uint64_t start, uint64_t end) {
        uint64_t at = start;
        while (at < end) {
            uint64_t run = at;
            while (run < end && run - at < largestRun) {
                uint64_t length = std::min(page, end - run);
                if (allZero(bytes + run, size_t(length))) break;
                run += length;
            }
            if (run == at) {  // a zero page: a hole in the file
                at += std::min(page, end - at);
                continue;
            }
            if (int failed = writeAll(out, bytes + at, run - at, fileOffset + at); failed != 0) return failed;
            written += run - at;
            at = run;
        }
        return 0;
    });
    munmap(mapped, size_t(size));
    close(fd);
    if (result != 0) return result;
    *sizeOut = size;
    *writtenOut = written;
    return 0;
}

int quillon_restore_blob(uint32_t resource, uint64_t size, int in, uint64_t fileOffset, uint64_t savedLength) {
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random) random = uint32_t(attempt) * 0x9e3779b9u;
        char name[64];
        snprintf(name, sizeof name, "/brisel-%d-%x", int(getpid()), random);
        fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0) {
            shm_unlink(name);
        } else if (errno != EEXIST) {
            return -errno;
        }
    }
    if (fd < 0) return -EEXIST;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto fail = [fd](int error) {
        close(fd);
        return error;
    };
    if (ftruncate(fd, off_t(size)) != 0) return fail(-errno);
    if (in >= 0 && savedLength > 0 && size > 0) {
        void* mapped = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) return fail(-errno);
        auto* bytes = static_cast<uint8_t*>(mapped);
        uint64_t length = std::min(savedLength, size);
        int result = eachDataRegion(in, fileOffset, fileOffset + length, [&](uint64_t start, uint64_t end) {
            return readAll(in, bytes + (start - fileOffset), end - start, start);
        });
        munmap(mapped, size_t(size));
        if (result != 0) return fail(result);
    }
    virgl_renderer_resource_import_blob_args arguments = {resource, VIRGL_RENDERER_BLOB_MEM_HOST3D,
                                                          VIRGL_RENDERER_BLOB_FD_TYPE_SHM, fd, size};
    int result = virgl_renderer_resource_import_blob(&arguments);
    if (result != 0) close(fd);
    return result;
}

}  // extern "C"
