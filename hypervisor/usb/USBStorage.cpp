#include "hypervisor/usb/USBStorage.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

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

// MARK: Bulk-Only Transport

Bytes USBStorage::statusWrapper(uint32_t tag, int64_t residue, bool failed) {
    const uint32_t r = residue < 0 ? 0 : uint32_t(std::min<int64_t>(residue, UINT32_MAX));
    return Bytes{0x55, 0x53, 0x42, 0x53, uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24),
                 uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24), uint8_t(failed ? 1 : 0)};
}

std::optional<Bytes> USBStorage::receive(int, int length) {
    std::lock_guard guard(m_lock);
    if (m_pendingIn.empty()) return std::nullopt;
    Chunk& chunk = m_pendingIn.front();
    const size_t maximum = size_t(std::max(length, 0));
    if (chunk.fromFile) {
        const size_t piece = size_t(std::min<uint64_t>({chunk.remaining, maximum, readPiece}));
        Bytes answer(piece);
        size_t got = 0;
        while (got < piece) {
            ssize_t n = ::pread(m_file, answer.data() + got, piece - got, off_t(chunk.offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        chunk.sent += got;
        chunk.offset += got;
        chunk.remaining -= got;
        if (got < piece) {
            // The file ended early (it shrank under us) or failed: the data stops here, and the
            // status wrapper behind it says so.
            answer.resize(got);
            chunk.remaining = 0;
            setSense(3, 0x11);
            if (m_pendingIn.size() > 1) {
                Bytes& status = m_pendingIn[1].bytes;
                const Bytes replaced = statusWrapper(uint32_t(status[4] | status[5] << 8 | status[6] << 16 | uint32_t(status[7]) << 24),
                                                     int64_t(chunk.transferLength - chunk.sent), true);
                status = replaced;
            }
        }
        if (chunk.remaining == 0) m_pendingIn.pop_front();
        return answer;
    }
    if (chunk.bytes.size() > maximum) {
        Bytes answer(chunk.bytes.begin(), chunk.bytes.begin() + std::ptrdiff_t(maximum));
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + std::ptrdiff_t(maximum));
        return answer;
    }
    Bytes answer = std::move(chunk.bytes);
    m_pendingIn.pop_front();
    return answer;
}

void USBStorage::send(int, std::span<const uint8_t> data) {
    {
        std::unique_lock guard(m_lock);
        if (m_pendingOut) {
            // While a command waits for data, every buffer is its data, whatever it holds.
            if (!acceptOut(*m_pendingOut, data)) return;
            PendingOut pending = std::move(*m_pendingOut);
            m_pendingOut.reset();
            const bool failed = finishOut(pending);
            m_pendingIn.push_back(Chunk{statusWrapper(pending.tag, 0, failed)});
        } else {
            if (data.size() < 31 || data[0] != 0x55 || data[1] != 0x53 || data[2] != 0x42 || data[3] != 0x43) return;
            const uint32_t tag = uint32_t(data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24);
            const uint64_t length = uint32_t(data[8] | data[9] << 8 | data[10] << 16 | uint32_t(data[11]) << 24);
            const bool toHost = data[12] & 0x80;
            const size_t commandLength = std::min<size_t>(data[14], 16);
            const auto command = data.subspan(15, commandLength);
            if (!toHost && length != 0) {
                m_pendingOut = PendingOut{tag, Bytes(command.begin(), command.end()), length, {}, 0, false};
                return;
            }
            Reply reply = runCommand(command, toHost ? length : 0);
            uint64_t replied = reply.data.size();
            if (toHost && length != 0) {
                if (reply.readLength) {
                    replied = std::min(reply.readLength, length);
                    Chunk chunk;
                    chunk.fromFile = true;
                    chunk.offset = reply.readOffset;
                    chunk.remaining = replied;
                    chunk.transferLength = length;
                    m_pendingIn.push_back(std::move(chunk));
                } else {
                    if (reply.data.size() > length) reply.data.resize(size_t(length));
                    replied = reply.data.size();
                    m_pendingIn.push_back(Chunk{std::move(reply.data)});
                }
            } else {
                replied = 0;
            }
            m_pendingIn.push_back(Chunk{statusWrapper(tag, int64_t(length) - int64_t(replied), reply.failed)});
        }
    }
    notifyData();
}

USBStorage::WritePlan USBStorage::planWrite(std::span<const uint8_t> command, uint64_t expected) const {
    WritePlan plan;
    if (command.empty()) {
        plan.failsQuietly = true;
        return plan;
    }
    const uint8_t op = command[0];
    if (op != 0x2A && op != 0xAA && op != 0x8A) return plan;  // other data-out commands pass; the data goes
    if (!writable()) {
        plan.failure = std::array<uint8_t, 3>{7, 0x27, 0};
        return plan;
    }
    auto field = [&](size_t from, size_t bytes) {
        uint64_t value = 0;
        if (command.size() < from + bytes) return value;
        for (size_t i = 0; i < bytes; ++i) value = value << 8 | command[from + i];
        return value;
    };
    uint64_t address = 0, count = 0;
    if (op == 0x2A) address = field(2, 4), count = field(7, 2);
    else if (op == 0xAA) address = field(2, 4), count = field(6, 4);
    else address = field(2, 8), count = field(10, 4);
    const uint64_t bytes = count * blockSize();
    if (address + count < address || address + count > m_blockCount || expected < bytes) {
        plan.failure = std::array<uint8_t, 3>{5, 0x21, 0};
        return plan;
    }
    plan.write = true;
    plan.offset = address * blockSize();
    plan.length = bytes;
    return plan;
}

bool USBStorage::acceptOut(PendingOut& pending, std::span<const uint8_t> data) {
    const bool complete = pending.written + pending.received.size() + data.size() >= pending.expected;
    if (pending.received.empty() && (complete || data.size() >= writePiece)) {
        // A whole piece in one buffer goes to the file straight from it.
        passOn(pending, data);
        return complete;
    }
    pending.received.insert(pending.received.end(), data.begin(), data.end());
    if (complete || pending.received.size() >= writePiece) {
        passOn(pending, pending.received);
        pending.received.clear();
    }
    return complete;
}

void USBStorage::passOn(PendingOut& pending, std::span<const uint8_t> data) {
    const WritePlan plan = planWrite(pending.command, pending.expected);
    if (plan.write && !pending.writeFailed && pending.written < plan.length) {
        const size_t bytes = size_t(std::min<uint64_t>(data.size(), plan.length - pending.written));
        size_t done = 0;
        while (done < bytes) {
            ssize_t n = ::pwrite(m_file, data.data() + done, bytes - done, off_t(plan.offset + pending.written + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done < bytes) pending.writeFailed = true;
    }
    pending.written += data.size();
}

bool USBStorage::finishOut(PendingOut& pending) {
    const WritePlan plan = planWrite(pending.command, pending.expected);
    if (plan.failsQuietly) return true;
    if (plan.failure) {
        setSense((*plan.failure)[0], (*plan.failure)[1], (*plan.failure)[2]);
        return true;
    }
    if (pending.writeFailed) {
        setSense(3, 0x0C);  // write error
        return true;
    }
    return false;
}

void USBStorage::setSense(uint8_t key, uint8_t asc, uint8_t ascq) { m_sense = {key, asc, ascq}; }

// MARK: SCSI and MMC commands

USBStorage::Reply USBStorage::runCommand(std::span<const uint8_t> command, uint64_t transferLength) {
    Reply reply;
    auto fail = [&](uint8_t key, uint8_t asc, uint8_t ascq = 0) {
        setSense(key, asc, ascq);
        reply.failed = true;
        reply.data.clear();
        return reply;
    };
    if (command.empty()) return fail(5, 0x20);
    const uint8_t op = command[0];
    if (op == 0x03) {  // REQUEST SENSE
        reply.data.assign(18, 0);
        reply.data[0] = 0x70;
        reply.data[2] = m_sense[0];
        reply.data[7] = 10;
        reply.data[12] = m_sense[1];
        reply.data[13] = m_sense[2];
        m_sense = {};
        return reply;
    }
    m_sense = {};
    const uint8_t type = m_optical ? 0x05 : 0x00;
    const uint8_t protect = writable() ? 0 : 0x80;
    const uint64_t lastBlock = m_blockCount ? m_blockCount - 1 : 0;
    auto be = [&](uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) reply.data.push_back(uint8_t(value >> (8 * i)));
    };
    auto field = [&](size_t from, size_t bytes) {
        uint64_t value = 0;
        if (command.size() < from + bytes) return value;
        for (size_t i = 0; i < bytes; ++i) value = value << 8 | command[from + i];
        return value;
    };
    auto opticalOnly = [&] { return !m_optical; };
    switch (op) {
    case 0x00:  // TEST UNIT READY
        if (m_mediaChanged) {
            m_mediaChanged = false;
            return fail(6, 0x28);
        }
        return reply;
    case 0x12: {  // INQUIRY
        if (command.size() >= 3 && (command[1] & 1)) {
            const uint8_t page = command[2];
            if (page == 0x00) {
                reply.data = {type, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
            } else if (page == 0x80) {
                const std::string serial = "BRISEL0001";
                reply.data = {type, 0x80, 0x00, uint8_t(serial.size())};
                reply.data.insert(reply.data.end(), serial.begin(), serial.end());
            } else {
                reply.data = {type, page, 0x00, 0x00};
            }
            return reply;
        }
        reply.data = {type, 0x80, 0x05, 0x02, 0x1F, 0, 0, 0};
        std::string text = "Brisel  ";
        std::string product = std::string("Virtual ") + (m_optical ? "DVD-ROM" : "Disk");
        product.resize(16, ' ');
        text += product + "1.0 ";
        reply.data.insert(reply.data.end(), text.begin(), text.end());
        return reply;
    }
    case 0x1A: reply.data = {0x03, 0x00, protect, 0x00}; return reply;
    case 0x5A: reply.data = {0x00, 0x06, 0x00, protect, 0, 0, 0, 0}; return reply;
    case 0x1B: case 0x1E: case 0xBB: return reply;
    case 0x35:  // SYNCHRONIZE CACHE: what the guest wrote reaches stable storage
        if (::fdatasync(m_file) != 0 && errno != EINVAL && errno != EROFS) return fail(3, 0x0C);
        return reply;
    case 0x23:
        reply.data = {0, 0, 0, 8};
        be(std::min<uint64_t>(m_blockCount, 0xFFFFFFFF), 4);
        reply.data.push_back(0x02);
        be(blockSize(), 3);
        return reply;
    case 0x25:  // READ CAPACITY(10)
        if (m_blockCount == 0) return fail(2, 0x3A);  // no medium: there is no last block to name
        be(std::min<uint64_t>(lastBlock, 0xFFFFFFFF), 4);
        be(blockSize(), 4);
        return reply;
    case 0x9E:
        if (command.size() < 2 || (command[1] & 0x1F) != 0x10) return fail(5, 0x20);
        if (m_blockCount == 0) return fail(2, 0x3A);
        be(lastBlock, 8);
        be(blockSize(), 4);
        reply.data.resize(32, 0);
        return reply;
    case 0x28: case 0xA8: case 0x88: {
        uint64_t address = 0, count = 0;
        if (op == 0x28) address = field(2, 4), count = field(7, 2);
        else if (op == 0xA8) address = field(2, 4), count = field(6, 4);
        else address = field(2, 8), count = field(10, 4);
        if (address + count < address || address + count > m_blockCount) return fail(5, 0x21);
        reply.readOffset = address * blockSize();
        // Only what the wrapper lets through is ever read.
        reply.readLength = std::min<uint64_t>(count * blockSize(), transferLength);
        return reply;
    }
    case 0x43: {  // READ TOC
        if (opticalOnly()) return fail(5, 0x20);
        const bool msf = command.size() >= 2 && (command[1] & 2);
        const int format = command.size() >= 3 ? command[2] & 0xF : 0;
        auto address = [&](uint64_t block) {
            if (!msf) return be(block, 4);
            const uint64_t frames = std::min<uint64_t>(block + 150, 1151999);
            reply.data.insert(reply.data.end(), {0, uint8_t(frames / 4500), uint8_t(frames / 75 % 60), uint8_t(frames % 75)});
        };
        if (format == 1) {
            reply.data = {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00};
            address(0);
            return reply;
        }
        reply.data = {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00};
        address(0);
        reply.data.insert(reply.data.end(), {0x00, 0x14, 0xAA, 0x00});
        address(m_blockCount);
        return reply;
    }
    case 0x46:
        if (opticalOnly()) return fail(5, 0x20);
        reply.data = {0, 0, 0, 0x0C, 0, 0, 0, 0x10, 0, 0, 0x03, 0x04, 0x00, 0x10, 0x01, 0x00};
        return reply;
    case 0x4A:
        if (opticalOnly()) return fail(5, 0x20);
        reply.data = {0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00};
        return reply;
    case 0x51:
        if (opticalOnly()) return fail(5, 0x20);
        reply.data = {0x00, 0x20, 0x0E, 0x01, 0x01, 0x01, 0x01};
        reply.data.resize(34, 0);
        return reply;
    case 0x52: {
        if (opticalOnly()) return fail(5, 0x20);
        reply.data = {0x00, 0x22, 0x01, 0x01, 0x00, 0x04, 0x01};
        reply.data.resize(36, 0);
        const uint64_t size = std::min<uint64_t>(m_blockCount, 0xFFFFFFFF);
        for (int i = 0; i < 4; ++i) reply.data[size_t(24 + i)] = uint8_t(size >> (8 * (3 - i)));
        return reply;
    }
    case 0xAD: {
        if (opticalOnly()) return fail(5, 0x20);
        reply.data.assign(2052, 0);
        const uint8_t head[] = {0x08, 0x02, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00};
        std::copy(std::begin(head), std::end(head), reply.data.begin());
        const uint32_t end = uint32_t((std::min<uint64_t>(m_blockCount, 0xFFFFFF) + 0x2FFFF) & 0xFFFFFF);
        reply.data[13] = uint8_t(end >> 16);
        reply.data[14] = uint8_t(end >> 8);
        reply.data[15] = uint8_t(end);
        return reply;
    }
    case 0xBD:
        if (opticalOnly()) return fail(5, 0x20);
        reply.data.assign(8, 0);
        return reply;
    default: return fail(5, 0x20);
    }
}

// Read data still in the file: saved as where it lies, not as its bytes.
struct SavedRead {
    uint64_t chunk = 0;  // its place in pendingIn, where an empty array stands for it
    uint64_t offset = 0, remaining = 0, sent = 0, transferLength = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("chunk", chunk);
        c.field("offset", offset);
        c.field("remaining", remaining);
        c.field("sent", sent);
        c.field("transferLength", transferLength);
    }
};

struct USBStorage::Saved {
    std::vector<Bytes> pendingIn;
    // A command waiting for data: all four, or none.
    std::optional<uint32_t> outTag, outExpected;
    std::optional<Bytes> outCommand, outReceived;
    Bytes sense;
    bool mediaChanged = false;
    // The part of a waiting command's data already passed to the file, and reads not yet sent.
    std::optional<uint64_t> outWritten;
    std::optional<bool> outWriteFailed;
    std::optional<std::vector<SavedRead>> pendingReads;
    template <class Coder>
    void code(Coder& c) {
        c.field("pendingIn", pendingIn);
        c.optionalField("outTag", outTag);
        c.optionalField("outCommand", outCommand);
        c.optionalField("outExpected", outExpected);
        c.optionalField("outReceived", outReceived);
        c.field("sense", sense);
        c.field("mediaChanged", mediaChanged);
        c.optionalField("outWritten", outWritten);
        c.optionalField("outWriteFailed", outWriteFailed);
        c.optionalField("pendingReads", pendingReads);
    }
};

std::vector<uint8_t> USBStorage::saveState() {
    Saved saved;
    {
        std::lock_guard guard(m_lock);
        for (const Chunk& chunk : m_pendingIn) {
            if (chunk.fromFile) {
                if (!saved.pendingReads) saved.pendingReads.emplace();
                saved.pendingReads->push_back(
                    SavedRead{saved.pendingIn.size(), chunk.offset, chunk.remaining, chunk.sent, chunk.transferLength});
            }
            saved.pendingIn.push_back(chunk.bytes);
        }
        if (m_pendingOut) {
            saved.outTag = m_pendingOut->tag;
            saved.outCommand = m_pendingOut->command;
            saved.outExpected = uint32_t(m_pendingOut->expected);
            saved.outReceived = m_pendingOut->received;
            if (m_pendingOut->written) saved.outWritten = m_pendingOut->written;
            if (m_pendingOut->writeFailed) saved.outWriteFailed = true;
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
        const uint64_t written = saved.outWritten.value_or(0);
        if (written > *saved.outExpected || saved.outReceived->size() >= *saved.outExpected - written)
            damaged("has more data for a waiting command than it expects");
        pendingOut = PendingOut{*saved.outTag, *saved.outCommand, *saved.outExpected, *saved.outReceived, written,
                                saved.outWriteFailed.value_or(false)};
    }
    std::deque<Chunk> pendingIn;
    for (Bytes& bytes : saved.pendingIn) pendingIn.push_back(Chunk{std::move(bytes)});
    if (saved.pendingReads) {
        for (const SavedRead& read : *saved.pendingReads) {
            if (read.chunk >= pendingIn.size() || pendingIn[read.chunk].fromFile || read.remaining == 0 ||
                read.offset + read.remaining < read.offset ||
                read.offset + read.remaining > m_blockCount * blockSize() || read.sent > read.transferLength ||
                read.remaining > read.transferLength - read.sent)
                damaged("has read data outside its medium");
            Chunk& chunk = pendingIn[read.chunk];
            chunk = Chunk{{}, true, read.offset, read.remaining, read.sent, read.transferLength};
        }
    }
    std::lock_guard guard(m_lock);
    m_pendingIn = std::move(pendingIn);
    m_pendingOut = std::move(pendingOut);
    if (saved.sense.size() == 3) std::copy_n(saved.sense.begin(), 3, m_sense.begin());
    m_mediaChanged = saved.mediaChanged;
}

}  // namespace korvane
