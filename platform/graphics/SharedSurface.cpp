#include "platform/graphics/SharedSurface.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

namespace graphics {

namespace {

// Rows are padded to 64 bytes; a side above 2^24 is no screen and keeps every product small.
constexpr int64_t rowAlignment = 64;
constexpr int64_t largestSide = int64_t(1) << 24;

[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

std::shared_ptr<SharedSurface> SharedSurface::make(int64_t width, int64_t height) {
    const std::string size = std::to_string(width) + " × " + std::to_string(height);
    if (width < 1 || height < 1 || width > largestSide || height > largestSide)
        fail(EINVAL, "A shared surface of " + size + " pixels can't be made");
    const int64_t bytesPerRow = (width * 4 + rowAlignment - 1) / rowAlignment * rowAlignment;
    const int64_t length = bytesPerRow * height;
    if (uint64_t(length) > uint64_t(std::numeric_limits<off_t>::max()))
        fail(EINVAL, "A shared surface of " + size + " pixels can't be made");

    int descriptor = memfd_create("brisel-surface", MFD_CLOEXEC);
    if (descriptor < 0) fail(errno, "Making the shared memory of a " + size + " surface");
    if (ftruncate(descriptor, off_t(length)) != 0) {
        int code = errno;
        close(descriptor);
        fail(code, "Sizing the shared memory of a " + size + " surface");
    }
    void* bytes = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (bytes == MAP_FAILED) {
        int code = errno;
        close(descriptor);
        fail(code, "Mapping the shared memory of a " + size + " surface");
    }
    return std::shared_ptr<SharedSurface>(
        new SharedSurface(width, height, bytesPerRow, descriptor, static_cast<uint8_t*>(bytes)));
}

SharedSurface::SharedSurface(int64_t width, int64_t height, int64_t bytesPerRow, int descriptor, uint8_t* bytes)
    : m_width(width), m_height(height), m_bytesPerRow(bytesPerRow), m_descriptor(descriptor), m_bytes(bytes) {}

SharedSurface::~SharedSurface() {
    munmap(m_bytes, size_t(m_bytesPerRow * m_height));
    close(m_descriptor);
}

std::optional<Image> surfaceImage(const SharedSurface& surface) {
    surface.lockForReading();
    std::optional<Image> image;
    try {
        image = Image::copying(surface.bytes(), surface.width(), surface.height(), surface.bytesPerRow(),
                               PixelLayout::bgrx);
    } catch (const std::bad_alloc&) {
        image.reset();
    }
    surface.unlockForReading();
    return image;
}

}  // namespace graphics
