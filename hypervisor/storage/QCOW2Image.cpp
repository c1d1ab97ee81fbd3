#include "hypervisor/storage/QCOW2Image.h"

#include "hypervisor/storage/QCOW2Error.h"
#include "hypervisor/storage/QCOW2Format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

using namespace qcow2;

QCOW2ImageError QCOW2ImageError::unsupported(const std::string& detail) {
    return QCOW2ImageError(Kind::unsupported, "a qcow2 disk with " + detail);
}

QCOW2ImageError QCOW2ImageError::system(const std::string& call, int error) {
    char buffer[256];
    return QCOW2ImageError(Kind::system, call + ": " + strerror_r(error, buffer, sizeof buffer));
}

QCOW2ImageError QCOW2ImageError::make(Kind kind) {
    switch (kind) {
    case Kind::notQCOW2: return QCOW2ImageError(kind, "not a qcow2 disk");
    case Kind::backingFile: return QCOW2ImageError(kind, "a qcow2 disk with a backing file");
    case Kind::encrypted: return QCOW2ImageError(kind, "an encrypted qcow2 disk");
    case Kind::corrupt: return QCOW2ImageError(kind, "a qcow2 disk marked corrupt");
    case Kind::zstd: return QCOW2ImageError(kind, "a qcow2 disk compressed with zstd");
    case Kind::unsupported:
    case Kind::system:
    case Kind::damaged: break;
    }
    return QCOW2ImageError(Kind::damaged, "a damaged qcow2 disk");
}

namespace {

using Kind = QCOW2ImageError::Kind;
QCOW2ImageError damaged() { return QCOW2ImageError::make(Kind::damaged); }

// Reads until length bytes or the end of the file; the count read.
uint64_t readSome(int fd, uint8_t* into, uint64_t length, uint64_t offset) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, into + done, length - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw QCOW2ImageError::system("read", errno);
        }
        if (n == 0) break;
        done += uint64_t(n);
    }
    return done;
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decodeUTF8(const std::vector<uint8_t>& bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        uint32_t code = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        if (valid) {
            static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= smallest[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (valid) {
            out.append(reinterpret_cast<const char*>(&bytes[i]), length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

QCOW2Image::QCOW2Image(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw QCOW2ImageError::system("open", errno);
    // The image is streamed once: keep it out of the page cache as far as the kernel lets us.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    m_descriptor = fd;
    try {
        struct stat status;
        if (fstat(fd, &status) != 0) throw QCOW2ImageError::system("stat", errno);
        m_fileLength = uint64_t(status.st_size);

        uint8_t header[112] = {};
        if (readSome(fd, header, sizeof header, 0) < 72) throw QCOW2ImageError::make(Kind::notQCOW2);
        if (loadBE<uint32_t>(header) != magic) throw QCOW2ImageError::make(Kind::notQCOW2);
        m_version = loadBE<uint32_t>(header + 4);
        if (m_version != 2 && m_version != 3) throw QCOW2ImageError::unsupported("version " + std::to_string(m_version));
        if (loadBE<uint64_t>(header + 8) != 0) throw QCOW2ImageError::make(Kind::backingFile);
        m_clusterBits = loadBE<uint32_t>(header + 20);
        if (m_clusterBits < minimumClusterBits || m_clusterBits > maximumClusterBits)
            throw QCOW2ImageError::unsupported("clusters of 2^" + std::to_string(m_clusterBits) + " bytes");
        if (loadBE<uint32_t>(header + 32) != 0) throw QCOW2ImageError::make(Kind::encrypted);
        if (m_version == 3) {
            const uint64_t incompatible = loadBE<uint64_t>(header + 72);
            if (incompatible & 2) throw QCOW2ImageError::make(Kind::corrupt);
            if (incompatible & ~uint64_t(0xB)) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(incompatible));
                throw QCOW2ImageError::unsupported(std::string("features 0x") + hex);
            }
            if (incompatible & 8) {
                if (loadBE<uint32_t>(header + 100) < 105) throw damaged();
                if (header[104] == 1) throw QCOW2ImageError::make(Kind::zstd);
                if (header[104] != 0)
                    throw QCOW2ImageError::unsupported("compression type " + std::to_string(header[104]));
            }
        }
        m_size = loadBE<uint64_t>(header + 24);
        m_clusterSize = uint64_t(1) << m_clusterBits;
        m_entriesPerTable = m_clusterSize / 8;
        m_diskClusters = divideRoundingUp(m_size, m_clusterSize);
        const uint64_t l1Size = loadBE<uint32_t>(header + 36);
        if (m_size > (uint64_t(1) << 61) || l1Size > 0x400000 || l1Size * m_entriesPerTable < m_diskClusters)
            throw damaged();
        if (l1Size != 0) {
            const uint64_t l1Offset = loadBE<uint64_t>(header + 40);
            // The header holds the first cluster; a table anywhere else but on a cluster of its own
            // would read header bytes or parts of other tables as table entries.
            if (l1Offset < m_clusterSize || l1Offset % m_clusterSize) throw damaged();
            if (l1Offset > m_fileLength || l1Size * 8 > m_fileLength - l1Offset) throw damaged();
            std::vector<uint8_t> l1(l1Size * 8);
            if (readSome(fd, l1.data(), l1.size(), l1Offset) != l1.size()) throw QCOW2ImageError::system("read", EIO);
            const uint64_t used = std::min(divideRoundingUp(m_diskClusters, m_entriesPerTable), l1Size);
            m_tables.resize(used);
            for (uint64_t i = 0; i < used; ++i) {
                const uint64_t t = loadBE<uint64_t>(&l1[i * 8]) & offsetMask;
                if (t && (t % m_clusterSize || t > m_fileLength || m_clusterSize > m_fileLength - t)) throw damaged();
                m_tables[i] = t;
            }
        }
        readSnapshotNames(loadBE<uint32_t>(header + 60), loadBE<uint64_t>(header + 64));
    } catch (...) {
        ::close(fd);
        m_descriptor = -1;
        throw;
    }
}

QCOW2Image::~QCOW2Image() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

void QCOW2Image::readSnapshotNames(uint32_t count, uint64_t offset) {
    if (count < 1) return;
    if (count > 65536 || offset == 0 || offset >= m_fileLength) throw damaged();
    uint64_t entry = offset;
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t fixed[40];
        if (entry >= m_fileLength || readSome(m_descriptor, fixed, 40, entry) != 40) throw damaged();
        const uint64_t identifierLength = loadBE<uint16_t>(fixed + 12);
        const uint64_t nameLength = loadBE<uint16_t>(fixed + 14);
        const uint64_t extra = loadBE<uint32_t>(fixed + 36);
        if (extra > 65536) throw damaged();
        std::vector<uint8_t> name(nameLength);
        const uint64_t at = entry + 40 + extra + identifierLength;
        if (readSome(m_descriptor, name.data(), nameLength, at) != nameLength) throw damaged();
        m_snapshotNames.push_back(decodeUTF8(name));
        entry += (40 + extra + identifierLength + nameLength + 7) / 8 * 8;
    }
}

QCOW2Image::MapEntry QCOW2Image::mapEntry(uint64_t entry) const {
    MapEntry result;
    if (entry & compressedFlag) {
        const uint32_t x = 62 - (m_clusterBits - 8);
        const uint64_t host = entry & ((uint64_t(1) << x) - 1);
        const uint64_t sectors = (entry >> x) & ((uint64_t(1) << (m_clusterBits - 8)) - 1);
        if (host >= m_fileLength) throw damaged();
        result.kind = MapEntry::Kind::compressed;
        result.offset = host;
        result.length = std::min((sectors + 1) * 512 - host % 512, m_fileLength - host);
        return result;
    }
    if ((entry & readsAsZero) && m_version >= 3) return result;
    const uint64_t host = entry & offsetMask;
    if (host == 0) return result;
    if (host % m_clusterSize || host >= m_fileLength) throw damaged();
    result.kind = MapEntry::Kind::data;
    result.offset = host;
    return result;
}

void QCOW2Image::readTable(uint64_t offset, std::vector<uint8_t>& table) const {
    table.resize(m_clusterSize);
    if (readSome(m_descriptor, table.data(), m_clusterSize, offset) != m_clusterSize) throw damaged();
}

void QCOW2Image::readAt(uint8_t* into, uint64_t length, uint64_t offset) const {
    const uint64_t got = readSome(m_descriptor, into, length, offset);
    std::memset(into + got, 0, length - got);
}

void QCOW2Image::inflateCluster(const MapEntry& entry, uint8_t* cluster) const {
    std::vector<uint8_t> compressed(entry.length);
    readAt(compressed.data(), entry.length, entry.offset);
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw damaged();
    stream.next_in = compressed.data();
    stream.avail_in = uInt(compressed.size());
    stream.next_out = cluster;
    stream.avail_out = uInt(m_clusterSize);
    const int status = inflate(&stream, Z_FINISH);
    const bool full = stream.avail_out == 0;
    inflateEnd(&stream);
    // The stored byte count is rounded to sectors, so the stream may be followed by padding.
    if (!full || (status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK)) throw damaged();
}

void QCOW2Image::read(void* into, uint64_t count, uint64_t offset) const {
    if (offset > m_size || m_size - offset < count) throw damaged();
    uint8_t* out = static_cast<uint8_t*>(into);
    std::vector<uint8_t> table;
    uint64_t cachedTable = UINT64_MAX;
    std::vector<uint8_t> cluster;
    uint64_t position = offset, left = count;
    while (left > 0) {
        const uint64_t u = position / m_clusterSize;
        const uint64_t t = u / m_entriesPerTable;
        const uint64_t v = position % m_clusterSize;
        const uint64_t piece = std::min(m_clusterSize - v, left);
        uint64_t entry = 0;
        if (t < m_tables.size() && m_tables[t]) {
            if (cachedTable != t) {
                readTable(m_tables[t], table);
                cachedTable = t;
            }
            entry = loadBE<uint64_t>(&table[(u % m_entriesPerTable) * 8]);
        }
        const MapEntry mapped = mapEntry(entry);
        switch (mapped.kind) {
        case MapEntry::Kind::data: readAt(out, piece, mapped.offset + v); break;
        case MapEntry::Kind::compressed:
            cluster.resize(m_clusterSize);
            inflateCluster(mapped, cluster.data());
            std::memcpy(out, cluster.data() + v, piece);
            break;
        case MapEntry::Kind::zero: std::memset(out, 0, piece); break;
        }
        out += piece;
        position += piece;
        left -= piece;
    }
}

uint64_t QCOW2Image::allocatedBytes() const {
    uint64_t total = 0;
    std::vector<uint8_t> table;
    for (uint64_t t = 0; t < m_tables.size(); ++t) {
        if (!m_tables[t]) continue;
        readTable(m_tables[t], table);
        const uint64_t entries = std::min(m_entriesPerTable, m_diskClusters - t * m_entriesPerTable);
        for (uint64_t j = 0; j < entries; ++j)
            if (mapEntry(loadBE<uint64_t>(&table[j * 8])).kind != MapEntry::Kind::zero) total += m_clusterSize;
    }
    return std::min(m_size, total);
}

void QCOW2Image::copyAllocated(uint64_t batchBytes, const std::function<void(double)>& progress,
                               const std::function<bool()>& isCancelled,
                               const std::function<void(const uint8_t*, uint64_t, uint64_t)>& write) const {
    const uint64_t c = m_clusterSize;
    const uint64_t k = std::max<uint64_t>(batchBytes / c, 1);
    std::vector<uint8_t> buffer(k * c);
    const double denominator = double(std::max<uint64_t>(allocatedBytes(), 1));
    uint64_t processed = 0;
    double lastReported = 0;
    auto checkCancelled = [&] {
        if (isCancelled && isCancelled()) throw CancellationError();
    };

    bool open = false;
    uint64_t start = 0, held = 0;                  // the batch: first virtual cluster, clusters held
    uint64_t runSlot = 0, runHost = 0, runCount = 0;  // pending read of consecutive data clusters
    auto readRun = [&] {
        if (runCount) readAt(&buffer[runSlot * c], runCount * c, runHost);
        runCount = 0;
    };
    auto allZeroSlot = [&](uint64_t slot) {
        const uint8_t* p = &buffer[slot * c];
        for (uint64_t i = 0; i < c; i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word) return false;
        }
        return true;
    };
    auto endBatch = [&] {
        if (!open) return;
        readRun();
        for (uint64_t slot = 0; slot < held;) {
            if (allZeroSlot(slot)) {
                ++slot;
                continue;
            }
            uint64_t end = slot + 1;
            while (end < held && !allZeroSlot(end)) ++end;
            const uint64_t virtualOffset = (start + slot) * c;
            write(&buffer[slot * c], std::min((end - slot) * c, m_size - virtualOffset), virtualOffset);
            slot = end;
        }
        processed += held * c;
        const double fraction = std::min(double(processed) / denominator, 1.0);
        if (fraction - lastReported >= 0.002) {
            if (progress) progress(fraction);
            lastReported = fraction;
        }
        open = false;
        held = 0;
    };

    std::vector<uint8_t> table;
    for (uint64_t t = 0; t < m_tables.size(); ++t) {
        if (!m_tables[t]) {
            endBatch();
            continue;
        }
        checkCancelled();
        readTable(m_tables[t], table);
        const uint64_t entries = std::min(m_entriesPerTable, m_diskClusters - t * m_entriesPerTable);
        for (uint64_t j = 0; j < entries; ++j) {
            const uint64_t u = t * m_entriesPerTable + j;
            const MapEntry mapped = mapEntry(loadBE<uint64_t>(&table[j * 8]));
            if (mapped.kind == MapEntry::Kind::zero) {
                endBatch();
                continue;
            }
            if (!(open && u == start + held && held < k)) {
                endBatch();
                checkCancelled();
                open = true;
                start = u;
                held = 0;
            }
            const uint64_t slot = held++;
            if (mapped.kind == MapEntry::Kind::data) {
                if (runCount && runHost + runCount * c == mapped.offset && runSlot + runCount == slot) {
                    ++runCount;
                } else {
                    readRun();
                    runSlot = slot;
                    runHost = mapped.offset;
                    runCount = 1;
                }
            } else {
                inflateCluster(mapped, &buffer[slot * c]);
            }
        }
    }
    endBatch();
    if (progress) progress(1.0);
}

}  // namespace korvane
