#include "hypervisor/usb/USBStorage.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvane {
namespace {

[[noreturn]] void damaged(const std::string& problem) {
    throw EngineError::guest("The saved state of a USB storage device " + problem + ".");
}

}  // namespace

USBStorage::USBStorage(const std::filesystem::path& path, bool optical, uint16_t productID, std::string name)
    : m_path(path), m_optical(optical), m_productID(productID), m_name(std::move(name)) {
    m_file = ::open(path.c_str(), (optical ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (m_file < 0) throw EngineError::system("open " + path.string(), errno);
    struct stat status {};
    if (::fstat(m_file, &status) != 0) {
        int error = errno;
        ::close(m_file);
        throw EngineError::system("fstat " + path.string(), error);
    }
    // A folder opens read-only, but it is no medium.
    if (S_ISDIR(status.st_mode)) {
        ::close(m_file);
        throw EngineError::system("open " + path.string(), EISDIR);
    }
    m_blockCount = status.st_size > 0 ? uint64_t(status.st_size) / blockSize() : 0;
}

USBStorage::~USBStorage() {
    if (m_file < 0) return;
    ::fsync(m_file);
    ::close(m_file);
}

std::optional<Bytes> USBStorage::stringDescriptor(uint8_t index) const {
    switch (index) {
    case 0: return Bytes{0x04, 0x03, 0x09, 0x04};
    case 1: return usbStringDescriptor("Brisel");
    case 2: return usbStringDescriptor(m_name);
    case 3: {
        char serial[16];
        std::snprintf(serial, sizeof serial, "BRISEL%06X", unsigned(m_productID));
        return usbStringDescriptor(serial);
    }
    default: return std::nullopt;
    }
}

std::optional<Bytes> USBStorage::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t,
                                         uint16_t, std::span<const uint8_t>) {
    const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
    switch (requestType) {
    case 0x80:
        switch (request) {
        case 0x00: return Bytes{0x00, 0x00};
        case 0x06:
            if (high == 1)
                return Bytes{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x27, 0x06, uint8_t(m_productID),
                             uint8_t(m_productID >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
            if (high == 2)
                return Bytes{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                             0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00, 0x07, 0x05, 0x81, 0x02,
                             0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
            if (high == 3) return stringDescriptor(low);
            return std::nullopt;
        case 0x08: return Bytes{0x01};
        default: return std::nullopt;
        }
    case 0x81:
    case 0x82:
        if (request == 0x00) return Bytes{0x00, 0x00};
        return std::nullopt;
    case 0xA1:
        if (request == 0xFE) return Bytes{0x00};  // Get Max LUN: one logical unit
        return std::nullopt;
    case 0x00:
        if (request == 0x01 || request == 0x03 || request == 0x09) return Bytes{};
        return std::nullopt;
    case 0x01:
        if (request == 0x0B) return Bytes{};
        return std::nullopt;
    case 0x02:
        if (request == 0x01) return Bytes{};
        return std::nullopt;
    case 0x21:
        if (request == 0xFF) {  // Bulk-Only Mass Storage Reset: sense and media change stay
            std::lock_guard guard(m_lock);
            m_pendingIn.clear();
            m_pendingOut.reset();
            return Bytes{};
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Bytes> USBStorage::receive(int, int length) {
    std::lock_guard guard(m_lock);
    if (m_pendingIn.empty()) return std::nullopt;
    Bytes& chunk = m_pendingIn.front();
    const size_t maximum = size_t(std::max(length, 0));
    if (chunk.size() > maximum) {
        Bytes answer(chunk.begin(), chunk.begin() + std::ptrdiff_t(maximum));
        chunk.erase(chunk.begin(), chunk.begin() + std::ptrdiff_t(maximum));
        return answer;
    }
    Bytes answer = std::move(chunk);
    m_pendingIn.pop_front();
    return answer;
}

struct USBStorage::Saved {
    std::vector<Bytes> pendingIn;
    // A command waiting for data: all four, or none.
    std::optional<uint32_t> outTag, outExpected;
    std::optional<Bytes> outCommand, outReceived;
    Bytes sense;
    bool mediaChanged = false;
    template <class Coder>
    void code(Coder& c) {
        c.field("pendingIn", pendingIn);
        c.optionalField("outTag", outTag);
        c.optionalField("outCommand", outCommand);
        c.optionalField("outExpected", outExpected);
        c.optionalField("outReceived", outReceived);
        c.field("sense", sense);
        c.field("mediaChanged", mediaChanged);
    }
};

std::vector<uint8_t> USBStorage::saveState() {
    Saved saved;
    {
        std::lock_guard guard(m_lock);
        saved.pendingIn.assign(m_pendingIn.begin(), m_pendingIn.end());
        if (m_pendingOut) {
            saved.outTag = m_pendingOut->tag;
            saved.outCommand = m_pendingOut->command;
            saved.outExpected = uint32_t(m_pendingOut->expected);
            saved.outReceived = m_pendingOut->received;
        }
        saved.sense.assign(m_sense.begin(), m_sense.end());
        saved.mediaChanged = m_mediaChanged;
    }
    return saveRecord(saved);
}

void USBStorage::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<Saved>(data, "USB storage device");
    // A command waiting for data comes back only when all four of its values do.
    std::optional<PendingOut> pendingOut;
    if (saved.outTag && saved.outCommand && saved.outExpected && saved.outReceived) {
        if (saved.outCommand->size() > 16) damaged("has a command block that isn't up to 16 bytes");
        if (saved.outReceived->size() >= *saved.outExpected) damaged("has more data for a waiting command than it expects");
        pendingOut = PendingOut{*saved.outTag, *saved.outCommand, *saved.outExpected, *saved.outReceived};
    }
    std::lock_guard guard(m_lock);
    m_pendingIn.assign(std::make_move_iterator(saved.pendingIn.begin()), std::make_move_iterator(saved.pendingIn.end()));
    m_pendingOut = std::move(pendingOut);
    if (saved.sense.size() == 3) std::copy_n(saved.sense.begin(), 3, m_sense.begin());
    m_mediaChanged = saved.mediaChanged;
}

}  // namespace korvane
