#include "machine/containers/sandboxes/TarOwner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace brisel::containers {

namespace fs = std::filesystem;

TarOwner::Failure::~Failure() = default;

namespace {

constexpr size_t blockSize = 512;
constexpr size_t pieceSize = 1 << 20;

struct File {
    FILE* handle = nullptr;
    fs::path path;
    ~File() {
        if (handle) std::fclose(handle);
    }
};

[[noreturn]] void fileError(const char* operation, const fs::path& path) {
    throw fs::filesystem_error(operation, path, std::error_code(errno ? errno : EIO, std::generic_category()));
}

size_t readUpTo(File& file, uint8_t* buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        size_t got = std::fread(buffer + total, 1, std::min(count - total, pieceSize), file.handle);
        if (got == 0) {
            if (std::ferror(file.handle)) fileError("read", file.path);
            break;
        }
        total += got;
    }
    return total;
}

void writeAll(File& file, const void* bytes, size_t count) {
    if (count && std::fwrite(bytes, 1, count, file.handle) != count) fileError("write", file.path);
}

// Copies `count` bytes; false when the input ended first (the copy then stops quietly).
bool copy(File& input, File& output, int64_t count) {
    std::vector<uint8_t> piece(pieceSize);
    while (count > 0) {
        size_t want = size_t(std::min<int64_t>(count, int64_t(pieceSize)));
        size_t got = std::fread(piece.data(), 1, want, input.handle);
        if (got == 0) {
            if (std::ferror(input.handle)) fileError("read", input.path);
            return false;
        }
        writeAll(output, piece.data(), got);
        count -= int64_t(got);
    }
    return true;
}

}  // namespace

std::optional<int64_t> TarOwner::readNumber(std::span<const uint8_t> header, size_t offset, size_t width) {
    if (offset + width > header.size() || width == 0) return std::nullopt;
    auto field = header.subspan(offset, width);
    if (field[0] & 0x80) {
        int64_t value = field[0] & 0x3F;
        for (size_t i = 1; i < width; ++i) {
            if (value >= (int64_t(1) << 55) - 1) return std::nullopt;
            value = (value << 8) | field[i];
        }
        return value;
    }
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    int64_t value = 0;
    while (i < width && field[i] >= '0' && field[i] <= '7') {
        if (value > (std::numeric_limits<int64_t>::max() >> 3)) return std::nullopt;
        value = value * 8 + (field[i] - '0');
        ++i;
    }
    for (; i < width; ++i)
        if (field[i] != 0 && field[i] != ' ') return std::nullopt;
    return value;
}

void TarOwner::writeNumber(int64_t value, std::span<uint8_t> header, size_t offset, size_t width) {
    char octal[32];
    int length = std::snprintf(octal, sizeof octal, "%llo", static_cast<unsigned long long>(value));
    if (value >= 0 && size_t(length) < width) {
        std::memset(header.data() + offset, '0', width - 1);
        std::memcpy(header.data() + offset + (width - 1 - size_t(length)), octal, size_t(length));
        header[offset + width - 1] = 0;
        return;
    }
    uint64_t bits = static_cast<uint64_t>(value);
    for (size_t i = width; i-- > 0;) {
        header[offset + i] = uint8_t(bits & 0xFF);
        bits >>= 8;
    }
    header[offset] |= 0x80;
}

void TarOwner::writeChecksum(std::span<uint8_t> header) {
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < blockSize; ++i) sum += header[i];
    char text[16];
    std::snprintf(text, sizeof text, "%06o", sum & 0777777);
    std::memcpy(header.data() + 148, text, 6);
    header[154] = 0;
    header[155] = ' ';
}

std::vector<std::pair<std::string, std::string>> TarOwner::paxRecords(std::string_view data) {
    std::vector<std::pair<std::string, std::string>> records;
    size_t start = 0;
    while (start < data.size()) {
        size_t space = data.find(' ', start);
        if (space == std::string_view::npos) break;
        std::string_view digits = data.substr(start, space - start);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t length = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || length < 1) break;
        if (uint64_t(length) > data.size() - start) break;
        size_t recordEnd = start + size_t(length);
        if (recordEnd < space + 2) break;
        std::string_view body = data.substr(space + 1, recordEnd - 1 - (space + 1));
        auto equals = body.find('=');
        if (equals != std::string_view::npos)
            records.emplace_back(std::string(body.substr(0, equals)), std::string(body.substr(equals + 1)));
        start = recordEnd;
    }
    return records;
}

std::string TarOwner::paxRecord(const std::string& key, const std::string& value) {
    size_t base = key.size() + value.size() + 3;
    size_t length = base + std::to_string(base).size();
    if (std::to_string(length).size() > std::to_string(base).size()) length = base + std::to_string(length).size();
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

void TarOwner::rewrite(const fs::path& inputPath, const fs::path& outputPath, int64_t uid, int64_t gid) {
    File input{std::fopen(inputPath.c_str(), "rbe"), inputPath};
    if (!input.handle) fileError("open", inputPath);
    File output{std::fopen(outputPath.c_str(), "wbe"), outputPath};
    if (!output.handle) fileError("open", outputPath);
    uint8_t header[blockSize];
    for (;;) {
        size_t got = readUpTo(input, header, blockSize);
        if (got < blockSize) {
            writeAll(output, header, got);
            break;
        }
        if (std::all_of(header, header + blockSize, [](uint8_t byte) { return byte == 0; })) {
            writeAll(output, header, blockSize);
            copy(input, output, std::numeric_limits<int64_t>::max());
            break;
        }
        auto size = readNumber(header, 124, 12);
        // A size that can't be rounded up to whole blocks is no real entry either.
        if (!size || *size > std::numeric_limits<int64_t>::max() - int64_t(blockSize))
            throw Failure("the archive has a header that isn't a tar header");
        int64_t padded = (*size + int64_t(blockSize) - 1) / int64_t(blockSize) * int64_t(blockSize);
        uint8_t type = header[156];
        if (type == 'K' || type == 'L') {
            writeAll(output, header, blockSize);
            if (!copy(input, output, padded)) break;
            continue;
        }
        // Solaris' "X" is the older name of pax's per-entry header: its owner records go as well.
        if (type == 'x' || type == 'g' || type == 'X') {
            if (*size > paxLimit) throw Failure("the archive has a pax header larger than 1 MiB");
            std::string data(size_t(padded), '\0');
            size_t read = readUpTo(input, reinterpret_cast<uint8_t*>(data.data()), size_t(padded));
            data.resize(std::min(read, size_t(*size)));
            std::string rebuilt;
            for (const auto& [key, value] : paxRecords(data))
                if (key != "uid" && key != "gid" && key != "uname" && key != "gname") rebuilt += paxRecord(key, value);
            writeNumber(int64_t(rebuilt.size()), header, 124, 12);
            writeChecksum(header);
            writeAll(output, header, blockSize);
            writeAll(output, rebuilt.data(), rebuilt.size());
            std::string padding((blockSize - rebuilt.size() % blockSize) % blockSize, '\0');
            writeAll(output, padding.data(), padding.size());
            if (read < size_t(padded)) break;
            continue;
        }
        writeNumber(uid, header, 108, 8);
        writeNumber(gid, header, 116, 8);
        std::memset(header + 265, 0, 64);
        writeChecksum(header);
        writeAll(output, header, blockSize);
        if (!copy(input, output, padded)) break;
    }
    if (std::fflush(output.handle) != 0) fileError("write", outputPath);
}

void fuzzTarOwner(std::span<const uint8_t> bytes) {
    char inputName[] = "/tmp/brisel-fuzz-tar-XXXXXX";
    int descriptor = ::mkstemp(inputName);
    if (descriptor < 0) return;
    (void)!::write(descriptor, bytes.data(), bytes.size());
    ::close(descriptor);
    std::string outputName = std::string(inputName) + ".out";
    try {
        TarOwner::rewrite(inputName, outputName, 4000000, 4000000);
    } catch (const TarOwner::Failure&) {
    }
    ::unlink(inputName);
    ::unlink(outputName.c_str());
}

}  // namespace brisel::containers
