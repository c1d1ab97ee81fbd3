#include "platform/virtualization/EFIVariableStore.h"

#include "foundation/FoundationError.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace virtualization {

namespace {

// GUIDs in their stored (mixed-endian) byte order.
constexpr std::array<uint8_t, 16> systemNvDataVolume = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                                        0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
constexpr std::array<uint8_t, 16> workingBlockSignature = {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49,
                                                           0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95};

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> emptyEFIVariableStore() {
    using L = EFIVariableStoreLayout;
    std::vector<uint8_t> b(L::volumeSize, 0xFF);
    // Firmware volume header: zero vector, file system GUID, length, "_FVH", attributes, header
    // length, checksum, no extended header, revision 2, one block-map entry and its terminator.
    std::fill(b.begin(), b.begin() + L::volumeHeaderSize, 0);
    std::memcpy(&b[0x10], systemNvDataVolume.data(), 16);
    put64(b, 0x20, L::volumeSize);
    std::memcpy(&b[0x28], "_FVH", 4);
    put32(b, 0x2C, 0x00000E36);  // read/write enabled and status, sticky write, memory mapped, erase polarity 1
    put16(b, 0x30, uint16_t(L::volumeHeaderSize));
    b[0x37] = 2;
    // The block map describes the whole 64 MiB flash bank in its 256 KiB erase blocks.
    put32(b, 0x38, 256);
    put32(b, 0x3C, uint32_t(L::blockSize));
    uint16_t sum = 0;
    for (size_t i = 0; i < L::volumeHeaderSize; i += 2) sum = uint16_t(sum + (b[i] | (b[i + 1] << 8)));
    put16(b, 0x32, uint16_t(0x10000 - sum));

    // Variable store header: format "formatted" (0x5A), state "healthy" (0xFE).
    const size_t store = L::volumeHeaderSize;
    std::fill(b.begin() + store, b.begin() + store + L::storeHeaderSize, 0);
    std::memcpy(&b[store], L::authenticatedVariableStore.data(), 16);
    put32(b, store + 16, uint32_t(L::blockSize - L::volumeHeaderSize));
    b[store + 20] = 0x5A;
    b[store + 21] = 0xFE;

    // Fault-tolerant-write working block header, its CRC taken with the CRC field and the state
    // byte in their erased form.
    const size_t work = L::workingBlockOffset;
    std::memcpy(&b[work], workingBlockSignature.data(), 16);
    put32(b, work + 16, 0xFFFFFFFF);
    b[work + 20] = 0xFF;
    b[work + 21] = b[work + 22] = b[work + 23] = 0xFF;
    put64(b, work + 24, L::blockSize - 0x20);
    uint32_t crc = uint32_t(::crc32(0, &b[work], 0x20));
    put32(b, work + 16, crc);
    b[work + 20] = 0xFE;  // working block valid
    return b;
}

void createEFIVariableStore(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes = emptyEFIVariableStore();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw brisel::FoundationError::system("create the EFI variable store", path, errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int code = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw brisel::FoundationError::system("write the EFI variable store", path, code);
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int code = errno;
        ::unlink(path.c_str());
        throw brisel::FoundationError::system("write the EFI variable store", path, code);
    }
}

}  // namespace virtualization
