#include "machine/containers/engine/ContainerLog.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::containers {

namespace {

uint64_t bigEndian(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int index = 0; index < count; ++index) value = value << 8 | bytes[index];
    return value;
}

void putBigEndian(std::string& into, uint64_t value, int count) {
    for (int index = count - 1; index >= 0; --index) into += char((value >> (8 * index)) & 0xff);
}

ContainerLog::Record recordAt(const unsigned char* header) {
    ContainerLog::Record record;
    record.stream = header[0];
    auto nanoseconds = bigEndian(header + 1, 8);
    record.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    record.data.assign(reinterpret_cast<const char*>(header + ContainerLog::headerSize), size_t(bigEndian(header + 9, 4)));
    return record;
}

}  // namespace

ContainerLog::ContainerLog(std::filesystem::path file) : m_file(std::move(file)) {}

ContainerLog::~ContainerLog() {
    if (m_handle >= 0) ::close(m_handle);
}

void ContainerLog::append(std::string_view data, uint8_t stream) {
    {
        std::lock_guard guard(m_lock);
        if (m_handle < 0) {
            std::error_code error;
            std::filesystem::create_directories(m_file.parent_path(), error);
            m_handle = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        }
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
        std::string buffer;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\n', start);
            end = end == std::string_view::npos ? data.size() : end + 1;
            buffer += char(stream);
            putBigEndian(buffer, uint64_t(now.count()), 8);
            putBigEndian(buffer, uint32_t(end - start), 4);
            buffer.append(data.substr(start, end - start));
            start = end;
        }
        // Written whole, so that a reader never sees half of an append's records from one write.
        const char* bytes = buffer.data();
        size_t left = buffer.size();
        while (m_handle >= 0 && left > 0) {
            ssize_t written = ::write(m_handle, bytes, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            bytes += written;
            left -= size_t(written);
        }
    }
    m_grown.notify_all();
}

std::pair<uint64_t, bool> ContainerLog::read(uint64_t offset, size_t chunkSize,
                                             const std::function<bool(const std::vector<Record>&)>& handler) const {
    int file = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return {offset, false};
    struct stat status = {};
    if (::fstat(file, &status) != 0 || ::lseek(file, off_t(offset), SEEK_SET) < 0) {
        ::close(file);
        return {offset, false};
    }
    uint64_t end = uint64_t(status.st_size);
    uint64_t position = offset;
    std::string buffer;
    std::vector<char> piece(std::max<size_t>(chunkSize, 1));
    while (position + buffer.size() < end) {
        size_t wanted = size_t(std::min<uint64_t>(piece.size(), end - position - buffer.size()));
        ssize_t got = ::read(file, piece.data(), wanted);
        if (got <= 0) break;
        buffer.append(piece.data(), size_t(got));
        std::vector<Record> records;
        size_t used = 0;
        while (buffer.size() - used >= headerSize) {
            auto* header = reinterpret_cast<const unsigned char*>(buffer.data() + used);
            size_t length = size_t(bigEndian(header + 9, 4));
            if (buffer.size() - used - headerSize < length) break;
            records.push_back(recordAt(header));
            used += headerSize + length;
        }
        buffer.erase(0, used);
        position += used;
        if (!records.empty() && !handler(records)) {
            ::close(file);
            return {0, true};
        }
    }
    ::close(file);
    return {position, false};
}

std::pair<std::vector<ContainerLog::Record>, uint64_t> ContainerLog::tail(int64_t count) const {
    int file = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return {{}, 0};
    struct stat status = {};
    if (::fstat(file, &status) != 0 || status.st_size == 0) {
        ::close(file);
        return {{}, 0};
    }
    size_t size = size_t(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    ::close(file);
    if (mapped == MAP_FAILED) return {{}, 0};
    auto* bytes = static_cast<const unsigned char*>(mapped);
    size_t keep = size_t(std::clamp<int64_t>(count, 0, int64_t(size / headerSize)));
    std::vector<size_t> ring(keep);
    size_t seen = 0, offset = 0;
    while (size - offset >= headerSize) {
        size_t length = size_t(bigEndian(bytes + offset + 9, 4));
        if (size - offset - headerSize < length) break;
        if (keep > 0) ring[seen % keep] = offset;
        ++seen;
        offset += headerSize + length;
    }
    std::vector<Record> records;
    size_t taken = std::min(keep, seen);
    for (size_t index = seen - taken; index < seen; ++index) records.push_back(recordAt(bytes + ring[index % keep]));
    ::munmap(mapped, size);
    return {records, offset};
}

std::optional<uint64_t> ContainerLog::size() const {
    struct stat status = {};
    if (::stat(m_file.c_str(), &status) != 0) return std::nullopt;
    return uint64_t(status.st_size);
}

void ContainerLog::remove() {
    std::lock_guard guard(m_lock);
    if (m_handle >= 0) ::close(m_handle);
    m_handle = -1;
    std::error_code error;
    std::filesystem::remove(m_file, error);
}

void ContainerLog::waitForGrowth(uint64_t offset, std::chrono::milliseconds timeout) {
    std::unique_lock guard(m_lock);
    if (size().value_or(0) > offset) return;
    m_grown.wait_for(guard, timeout);
}

}  // namespace brisel::containers
