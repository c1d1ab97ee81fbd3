#include "hypervisor/platform/CFIFlash.h"

#include "hypervisor/device/EngineError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

uint32_t queryByte(uint64_t address) {
    switch (address) {
    case 0x10: return 0x51;
    case 0x11: return 0x52;
    case 0x12: return 0x59;
    case 0x13: return 0x01;
    case 0x27: return 0x19;
    case 0x28: return 0x01;
    case 0x2A: return 0x06;
    case 0x2C: return 0x01;
    case 0x2D: return 0x7F;
    case 0x30: return 0x02;
    default: return 0;  // 0x14, 0x2E, 0x2F and every other address read 0
    }
}

uint64_t fitWidth(uint32_t value, int width) {
    switch (width) {
    case 1: return value & 0xFF;
    case 2: return value & 0xFFFF;
    case 8: return uint64_t(value) << 32 | value;
    default: return value;
    }
}

bool fits(uint64_t offset, int width, uint64_t size) {
    return width > 0 && width <= 8 && offset <= size && uint64_t(width) <= size - offset;
}

}  // namespace

CFIFlash::CFIFlash(uint64_t base, uint64_t size, const std::string& path) : m_base(base), m_size(size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw EngineError::system("open " + path, errno);
    struct stat status {};
    off_t length = ::fstat(fd, &status) == 0 ? status.st_size : 0;
    if (length <= 0 || uint64_t(length) < size) {
        // A failed truncate is decided by the mapping below.
        [[maybe_unused]] int ignored = ::ftruncate(fd, off_t(size));
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int mapError = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) throw EngineError::system("mmap " + path, mapError);
    m_memory = static_cast<uint8_t*>(mapped);
    if (length < 0) length = 0;
    if (uint64_t(length) < size) std::memset(m_memory + length, 0xFF, size - uint64_t(length));
}

CFIFlash::~CFIFlash() {
    ::msync(m_memory, m_size, MS_SYNC);
    ::munmap(m_memory, m_size);
}

std::string CFIFlash::modeName(const Mode& mode) {
    switch (mode.kind) {
    case ModeKind::bufferData: return "bufferData(" + std::to_string(mode.remaining) + ")";
    case ModeKind::array: return "array";
    case ModeKind::status: return "status";
    case ModeKind::identify: return "identify";
    case ModeKind::query: return "query";
    case ModeKind::program: return "program";
    case ModeKind::eraseSetup: return "eraseSetup";
    case ModeKind::lockSetup: return "lockSetup";
    case ModeKind::bufferCount: return "bufferCount";
    case ModeKind::bufferConfirm: return "bufferConfirm";
    }
    return "?";
}

uint64_t CFIFlash::read(uint64_t offset, int width) {
    if (trace && m_mode.kind != ModeKind::array)
        std::fprintf(stderr, "[flash] read 0x%llx w%d mode %s\n", (unsigned long long)offset, width,
                     modeName(m_mode).c_str());
    switch (m_mode.kind) {
    case ModeKind::array: {
        if (!fits(offset, width, m_size)) return 0;
        uint64_t value = 0;
        std::memcpy(&value, m_memory + offset, size_t(width));  // little-endian host
        return value;
    }
    case ModeKind::identify: {
        uint64_t address = (offset / 4) % 256;
        uint32_t value = address == 0 ? 0x00890089 : address == 1 ? 0x00180018 : 0;
        return fitWidth(value, width);
    }
    case ModeKind::query: return fitWidth(queryByte(offset / 4) * 0x10001, width);
    default:
        switch (width) {
        case 4: return 0x00800080;
        case 8: return 0x0080008000800080ull;
        default: return 0x80;
        }
    }
}

void CFIFlash::setMode(Mode next) {
    bool wasArray = m_mode.kind == ModeKind::array;
    m_mode = next;
    bool isArray = next.kind == ModeKind::array;
    if (wasArray != isArray && onArrayMode) onArrayMode(isArray);
}

void CFIFlash::write(uint64_t offset, int width, uint64_t value) {
    if (trace)
        std::fprintf(stderr, "[flash] write 0x%llx w%d 0x%llx mode %s\n", (unsigned long long)offset, width,
                     (unsigned long long)value, modeName(m_mode).c_str());
    uint8_t command = uint8_t(value);
    auto program = [&] {
        if (!fits(offset, width, m_size)) return;
        for (int i = 0; i < width; ++i) m_memory[offset + i] &= uint8_t(value >> (8 * i));
    };
    switch (m_mode.kind) {
    case ModeKind::array:
    case ModeKind::status:
    case ModeKind::identify:
    case ModeKind::query:
        switch (command) {
        case 0x10:
        case 0x40: setMode({ModeKind::program}); break;
        case 0x20: setMode({ModeKind::eraseSetup}); break;
        case 0x50:
        case 0x70: setMode({ModeKind::status}); break;
        case 0x60: setMode({ModeKind::lockSetup}); break;
        case 0x90: setMode({ModeKind::identify}); break;
        case 0x98: setMode({ModeKind::query}); break;
        case 0xE8: setMode({ModeKind::bufferCount}); break;
        case 0xFF: setMode({ModeKind::array}); break;
        default: break;
        }
        return;
    case ModeKind::program:
        program();
        setMode({ModeKind::status});
        return;
    case ModeKind::eraseSetup:
        if (command == 0xD0 && offset < m_size) {
            uint64_t start = offset & ~(eraseBlock - 1);
            uint64_t length = std::min(eraseBlock, m_size - start);
            std::memset(m_memory + start, 0xFF, length);
        }
        setMode({ModeKind::status});
        return;
    case ModeKind::lockSetup:
    case ModeKind::bufferConfirm: setMode({ModeKind::status}); return;
    case ModeKind::bufferCount: setMode({ModeKind::bufferData, int64_t(value & 0xFFFF) + 1}); return;
    case ModeKind::bufferData:
        program();
        if (m_mode.remaining <= 1)
            setMode({ModeKind::bufferConfirm});
        else
            setMode({ModeKind::bufferData, m_mode.remaining - 1});
        return;
    }
}

std::vector<uint8_t> CFIFlash::saveState() { return {}; }

void CFIFlash::restoreState(std::span<const uint8_t>) { setMode({ModeKind::array}); }

}  // namespace korvane
