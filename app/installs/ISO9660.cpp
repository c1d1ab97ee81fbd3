#include "app/installs/ISO9660.h"

#include "app/installs/ReleaseText.h"
#include "shared/model/DecodingError.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace brisel::ISO9660 {

namespace {

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    ~OpenFile() { ::close(m_fd); }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> primaryDescriptor(int file) {
    std::string descriptor = read(file, descriptorOffset, blockSize);
    if (descriptor.size() != blockSize || descriptor.compare(1, 5, "CD001") != 0) return std::nullopt;
    return descriptor;
}

}  // namespace

std::string read(int file, uint64_t offset, uint64_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

uint32_t uint32(std::string_view bytes, size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + 3])) << 24;
}

std::vector<Record> parseRecords(std::string_view data) {
    std::vector<Record> found;
    size_t position = 0;
    while (position < data.size()) {
        size_t length = static_cast<unsigned char>(data[position]);
        if (length == 0) {
            position = position / blockSize * blockSize + blockSize;
            continue;
        }
        if (position + length > data.size() || length < 34) break;
        std::string_view record = data.substr(position, length);
        size_t identifierLength = static_cast<unsigned char>(record[32]);
        if (33 + identifierLength > length) break;
        std::string_view identifier = record.substr(33, identifierLength);
        if (identifierLength == 1 && (identifier[0] == 0 || identifier[0] == 1)) {
            position += length;
            continue;
        }
        std::string name;
        {
            std::string decoded = decodeUTF8(identifier);
            size_t start = 0;
            while (start <= decoded.size()) {
                size_t semicolon = decoded.find(';', start);
                if (semicolon == std::string::npos) semicolon = decoded.size();
                if (semicolon > start) {
                    name = decoded.substr(start, semicolon - start);
                    break;
                }
                start = semicolon + 1;
            }
        }
        std::string alternate;
        size_t use = 33 + identifierLength + (identifierLength % 2 == 0 ? 1 : 0);
        while (use + 4 <= length) {
            size_t entryLength = static_cast<unsigned char>(record[use + 2]);
            if (entryLength == 0 || use + entryLength > length) break;
            if (record[use] == 'N' && record[use + 1] == 'M' && entryLength >= 6)
                alternate.append(record.substr(use + 5, entryLength - 5));
            use += entryLength;
        }
        if (!alternate.empty()) name = decodeUTF8(alternate);
        found.push_back(Record{std::move(name), uint32(record, 2), static_cast<int64_t>(uint32(record, 10))});
        position += length;
    }
    return found;
}

std::vector<Record> records(int file, uint64_t extent, uint64_t size) {
    return parseRecords(read(file, extent * blockSize, std::min(size, directoryReadLimit)));
}

std::optional<Location> find(std::string_view path, const std::filesystem::path& image) {
    OpenFile file(image);
    auto descriptor = primaryDescriptor(file.fd());
    if (!descriptor) return std::nullopt;
    uint64_t extent = uint32(*descriptor, 158);
    uint64_t size = uint32(*descriptor, 166);
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) {
            std::string_view piece = path.substr(start, slash - start);
            bool matched = false;
            for (const auto& record : records(file.fd(), extent, size)) {
                if (equalIgnoringCase(record.name, piece)) {
                    extent = record.extent;
                    size = static_cast<uint64_t>(record.size);
                    matched = true;
                    break;
                }
            }
            if (!matched) return std::nullopt;
        }
        start = slash + 1;
    }
    return Location{extent * blockSize, static_cast<int64_t>(size)};
}

std::optional<std::string> text(std::string_view path, const std::filesystem::path& image) {
    auto location = find(path, image);
    if (!location) return std::nullopt;
    OpenFile file(image);
    return decodeUTF8(read(file.fd(), location->offset, std::min<uint64_t>(static_cast<uint64_t>(location->size), textReadLimit)));
}

std::string volumeIdentifier(const std::filesystem::path& image) {
    OpenFile file(image);
    auto descriptor = primaryDescriptor(file.fd());
    if (!descriptor) throw BriselError("the install disk isn't an ISO image");
    return trimmed(decodeUTF8(std::string_view(*descriptor).substr(40, 32)), std::string_view(" \t\0", 3));
}

}  // namespace brisel::ISO9660
