#pragma once
// The byte store under a QCOW2 disk. Every data operation is positional, so calls from several
// threads may run at once; the engine orders what must be ordered. I/O reports failure as a
// result, never by throwing.
#include <sys/uio.h>

#include <cstdint>

namespace korvane {

class QCOW2Storage {
public:
    virtual ~QCOW2Storage();
    // Length of the file in bytes.
    virtual uint64_t size() const = 0;
    // Bytes read, fewer only at the end of the file; -1 on failure.
    virtual int64_t read(void* into, int64_t length, uint64_t offset) = 0;
    // All bytes written.
    [[nodiscard]] virtual bool write(const void* from, int64_t length, uint64_t offset) = 0;
    // Bytes read into the buffers in order, fewer only at the end of the file; -1 on failure.
    virtual int64_t readVector(const iovec* buffers, int count, uint64_t offset) = 0;
    [[nodiscard]] virtual bool writeVector(const iovec* buffers, int count, uint64_t offset) = 0;
    // The range now reads as zeros.
    [[nodiscard]] virtual bool discard(uint64_t offset, uint64_t length) = 0;
    // Written data is durable.
    [[nodiscard]] virtual bool flush() = 0;
    // Writes issued before are ordered before writes issued after.
    [[nodiscard]] virtual bool barrier() = 0;
    [[nodiscard]] virtual bool truncate(uint64_t length) = 0;
    virtual void close() = 0;
};

}  // namespace korvane
