#include "hypervisor/usb/USBStorage.h"

#include "hypervisor/device/EngineError.h"
#include "foundation/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvane {
namespace {

using brisel::PropertyList;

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

std::vector<uint8_t> USBStorage::saveState() {
    PropertyList record;
    {
        std::lock_guard guard(m_lock);
        PropertyList::Array chunks;
        for (const Bytes& chunk : m_pendingIn) chunks.emplace_back(PropertyList::Data{chunk});
        record["pendingIn"] = PropertyList(std::move(chunks));
        if (m_pendingOut) {
            record["outTag"] = PropertyList(int64_t(m_pendingOut->tag));
            record["outCommand"] = PropertyList(PropertyList::Data{m_pendingOut->command});
            record["outExpected"] = PropertyList(int64_t(m_pendingOut->expected));
            record["outReceived"] = PropertyList(PropertyList::Data{m_pendingOut->received});
        }
        record["sense"] = PropertyList(PropertyList::Data{Bytes(m_sense.begin(), m_sense.end())});
        record["mediaChanged"] = PropertyList(m_mediaChanged);
    }
    return record.encode();
}

void USBStorage::restoreState(std::span<const uint8_t> data) {
    PropertyList record = PropertyList::decode(data);
    if (!record.is(PropertyList::Kind::dictionary)) damaged("isn't a dictionary");
    const PropertyList* pendingIn = record.find("pendingIn");
    const PropertyList* sense = record.find("sense");
    const PropertyList* mediaChanged = record.find("mediaChanged");
    if (!pendingIn || !pendingIn->is(PropertyList::Kind::array)) damaged("has no list of waiting data");
    if (!sense || !sense->is(PropertyList::Kind::data)) damaged("has no sense bytes");
    if (!mediaChanged || !mediaChanged->is(PropertyList::Kind::boolean)) damaged("has no medium-change flag");
    std::deque<Bytes> chunks;
    for (const PropertyList& chunk : pendingIn->array()) {
        if (!chunk.is(PropertyList::Kind::data)) damaged("has waiting data that isn't bytes");
        chunks.push_back(chunk.data().bytes);
    }
    // A command waiting for data comes back only when all four of its values do.
    std::optional<PendingOut> pendingOut;
    const PropertyList* tag = record.find("outTag");
    const PropertyList* command = record.find("outCommand");
    const PropertyList* expected = record.find("outExpected");
    const PropertyList* received = record.find("outReceived");
    if (tag && command && expected && received) {
        if (!tag->is(PropertyList::Kind::integer) || tag->integer() < 0 || tag->integer() > int64_t(UINT32_MAX))
            damaged("has a command tag that isn't a 32-bit number");
        if (!command->is(PropertyList::Kind::data) || command->data().bytes.size() > 16)
            damaged("has a command block that isn't up to 16 bytes");
        if (!expected->is(PropertyList::Kind::integer) || expected->integer() < 0 ||
            expected->integer() > int64_t(UINT32_MAX))
            damaged("has an expected data length that isn't a 32-bit number");
        if (!received->is(PropertyList::Kind::data) ||
            received->data().bytes.size() >= uint64_t(expected->integer()))
            damaged("has more data for a waiting command than it expects");
        pendingOut = PendingOut{uint32_t(tag->integer()), command->data().bytes, uint64_t(expected->integer()),
                                received->data().bytes};
    }
    std::lock_guard guard(m_lock);
    m_pendingIn = std::move(chunks);
    m_pendingOut = std::move(pendingOut);
    if (sense->data().bytes.size() == 3) std::copy_n(sense->data().bytes.begin(), 3, m_sense.begin());
    m_mediaChanged = mediaChanged->boolean();
}

}  // namespace korvane
