#pragma once
// Pixel surfaces in shared memory: the GPU draws a screen into one, the screen view (possibly in
// another process) maps the same memory through descriptor() and shows it.
#include "platform/graphics/Image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

namespace graphics {

// bgrx pixels in a memfd, rows of bytesPerRow (4 × width rounded up to 64 bytes, as hardware
// surfaces align their rows).
class SharedSurface {
public:
    // Throws std::system_error: EINVAL for a side below 1 or a size past what can be mapped,
    // otherwise the error of making or mapping the memory.
    static std::shared_ptr<SharedSurface> make(int64_t width, int64_t height);
    ~SharedSurface();
    SharedSurface(const SharedSurface&) = delete;
    SharedSurface& operator=(const SharedSurface&) = delete;

    int64_t width() const { return m_width; }
    int64_t height() const { return m_height; }
    int64_t bytesPerRow() const { return m_bytesPerRow; }
    uint8_t* bytes() { return m_bytes; }
    const uint8_t* bytes() const { return m_bytes; }
    // The memfd; another process maps bytesPerRow × height bytes of it.
    int descriptor() const { return m_descriptor; }

    // Readers share the surface; a writer has it alone. Within this process only.
    void lockForReading() const { m_lock.lock_shared(); }
    void unlockForReading() const { m_lock.unlock_shared(); }
    void lockForWriting() { m_lock.lock(); }
    void unlockForWriting() { m_lock.unlock(); }

private:
    SharedSurface(int64_t width, int64_t height, int64_t bytesPerRow, int descriptor, uint8_t* bytes);

    int64_t m_width, m_height, m_bytesPerRow;
    int m_descriptor;
    uint8_t* m_bytes;
    mutable std::shared_mutex m_lock;
};

// A copy of the surface's pixels taken under its read lock, as a bgrx image; nothing when the
// memory for the copy is not there.
std::optional<Image> surfaceImage(const SharedSurface& surface);

}  // namespace graphics
