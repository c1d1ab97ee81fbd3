#include "app/installs/AppleArchive.h"

#include <lzfse.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace brisel::AppleArchive {

FormatError::~FormatError() = default;

namespace {

void putLittle(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t getLittle(std::string_view bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

void putBig(std::string& out, uint64_t value) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t getBig(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

void putUnsigned(std::string& out, std::string_view key, uint64_t value) {
    out += key;
    if (value < (1u << 8)) {
        out.push_back('1');
        putLittle(out, value, 1);
    } else if (value < (1u << 16)) {
        out.push_back('2');
        putLittle(out, value, 2);
    } else if (value < (uint64_t(1) << 32)) {
        out.push_back('4');
        putLittle(out, value, 4);
    } else {
        out.push_back('8');
        putLittle(out, value, 8);
    }
}

constexpr std::string_view magic = "AA01";
constexpr std::string_view legacyMagic = "YAA1";
constexpr char containerMagic[] = {'p', 'b', 'z', 'e'};

}  // namespace

std::string fileHeader(std::string_view name, uint32_t mode, uint64_t size) {
    if (name.size() > 0xffff) throw FormatError("a name longer than the format holds");
    std::string fields;
    fields += "TYP1F";
    fields += "PATP";
    putLittle(fields, name.size(), 2);
    fields += name;
    putUnsigned(fields, "MOD", mode);
    fields += "DAT";
    if (size < (1u << 16)) {
        fields.push_back('A');
        putLittle(fields, size, 2);
    } else if (size < (uint64_t(1) << 32)) {
        fields.push_back('B');
        putLittle(fields, size, 4);
    } else {
        fields.push_back('C');
        putLittle(fields, size, 8);
    }
    std::string header(magic);
    putLittle(header, 6 + fields.size(), 2);
    return header + fields;
}

uint64_t Header::dataSize() const {
    for (const auto& [key, size] : blobs)
        if (key == "DAT") return size;
    return 0;
}

uint64_t Header::blobBytes() const {
    uint64_t total = 0;
    for (const auto& blob : blobs) {
        if (total + blob.second < total) throw FormatError("blob sizes overflow");
        total += blob.second;
    }
    return total;
}

size_t headerLength(std::string_view firstSix) {
    if (firstSix.size() < 6 || (firstSix.substr(0, 4) != magic && firstSix.substr(0, 4) != legacyMagic))
        throw FormatError("not an archive entry");
    const size_t length = getLittle(firstSix, 4, 2);
    if (length < 6) throw FormatError("a header shorter than itself");
    return length;
}

Header parseHeader(std::string_view bytes) {
    const size_t length = headerLength(bytes.substr(0, 6));
    if (bytes.size() != length) throw FormatError("a header of the wrong length");
    Header header;
    size_t at = 6;
    auto need = [&](size_t count) {
        if (length - at < count) throw FormatError("a field runs past its header");
    };
    while (at < length) {
        need(4);
        const std::string key(bytes.substr(at, 3));
        const char kind = bytes[at + 3];
        at += 4;
        uint64_t value = 0;
        switch (kind) {
        case '*': break;
        case '1':
        case '2':
        case '4':
        case '8': {
            const int width = kind - '0';
            need(width);
            value = getLittle(bytes, at, width);
            at += width;
            if (key == "TYP") header.type = static_cast<char>(value <= 0x7f ? value : 0);
            if (key == "MOD") header.mode = value;
            break;
        }
        case 'P': {
            need(2);
            const size_t size = getLittle(bytes, at, 2);
            at += 2;
            need(size);
            if (key == "PAT") header.path = std::string(bytes.substr(at, size));
            at += size;
            break;
        }
        case 'F': need(4); at += 4; break;
        case 'G': need(20); at += 20; break;
        case 'H': need(32); at += 32; break;
        case 'I': need(48); at += 48; break;
        case 'J': need(64); at += 64; break;
        case 'S': need(8); at += 8; break;
        case 'T': need(12); at += 12; break;
        case 'A':
        case 'B':
        case 'C': {
            const int width = kind == 'A' ? 2 : kind == 'B' ? 4 : 8;
            need(width);
            header.blobs.emplace_back(key, getLittle(bytes, at, width));
            at += width;
            break;
        }
        default: throw FormatError("a field of an unknown kind");
        }
    }
    return header;
}

const std::string& zeroBlockEncoding() {
    static const std::string encoded = [] {
        std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
        std::vector<uint8_t> output(blockSize);
        const std::vector<uint8_t> zeros(blockSize);
        const size_t stored = lzfse_encode_buffer(output.data(), blockSize - blockSize / 16, zeros.data(), zeros.size(), scratch.data());
        return std::string(reinterpret_cast<const char*>(output.data()), stored);
    }();
    return encoded;
}

CompressedWriter::CompressedWriter(Sink sink, unsigned threads) : m_sink(std::move(sink)), m_threads(threads) {
    if (m_threads == 0) m_threads = std::max(1u, std::thread::hardware_concurrency());
    std::string header(containerMagic, 4);
    putBig(header, blockSize);
    m_sink(header);
}

void CompressedWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t take = std::min(blockSize - m_pending.size(), bytes.size());
        m_pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (m_pending.size() == blockSize) {
            m_batch.push_back(std::move(m_pending));
            m_pending.clear();
            m_pending.reserve(blockSize);
            if (m_batch.size() == m_threads) flushBatch();
        }
    }
}

void CompressedWriter::finish() {
    if (!m_pending.empty()) m_batch.push_back(std::move(m_pending));
    m_pending.clear();
    flushBatch();
}

namespace {

bool isZeroBlock(std::string_view block) {
    if (block.size() != blockSize) return false;
    static const std::string zeros(4096, '\0');
    for (size_t at = 0; at < block.size(); at += zeros.size())
        if (block.compare(at, zeros.size(), zeros) != 0) return false;
    return true;
}

// One block as the container stores it: its two sizes, then the LZFSE stream, or the bytes as they
// are when compression saves no more than a sixteenth.
std::string encodeBlock(std::string_view block) {
    std::string out;
    putBig(out, block.size());
    if (isZeroBlock(block)) {
        putBig(out, zeroBlockEncoding().size());
        return out + zeroBlockEncoding();
    }
    thread_local std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    thread_local std::vector<uint8_t> output(blockSize);
    const size_t limit = block.size() - block.size() / 16;
    const size_t stored =
        lzfse_encode_buffer(output.data(), limit, reinterpret_cast<const uint8_t*>(block.data()), block.size(), scratch.data());
    if (stored == 0 || stored >= limit) {
        putBig(out, block.size());
        out += block;
    } else {
        putBig(out, stored);
        out.append(reinterpret_cast<const char*>(output.data()), stored);
    }
    return out;
}

}  // namespace

void CompressedWriter::flushBatch() {
    std::vector<std::string> encoded(m_batch.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < m_batch.size(); ++i) workers.emplace_back([&, i] { encoded[i] = encodeBlock(m_batch[i]); });
    if (!m_batch.empty()) encoded[0] = encodeBlock(m_batch[0]);
    for (auto& worker : workers) worker.join();
    m_batch.clear();
    for (const auto& block : encoded) m_sink(block);
}

CompressedReader::CompressedReader(Source source) : m_source(std::move(source)) {}

bool CompressedReader::nextBlock() {
    auto fill = [&](uint8_t* into, size_t count) { return m_source(reinterpret_cast<char*>(into), count) == count; };
    if (!m_headerRead) {
        uint8_t header[12];
        if (!fill(header, 12) || std::memcmp(header, containerMagic, 3) != 0 || header[3] != 'e')
            throw FormatError("not an LZFSE-compressed archive");
        m_blockSize = getBig(header + 4);
        if (m_blockSize == 0 || m_blockSize > (64u << 20)) throw FormatError("a block size this reader does not take");
        m_headerRead = true;
        m_scratch.resize(lzfse_decode_scratch_size());
    }
    uint8_t sizes[16];
    const size_t got = m_source(reinterpret_cast<char*>(sizes), 16);
    if (got == 0) return false;
    if (got != 16) throw FormatError("the archive ends inside a block header");
    const uint64_t plain = getBig(sizes), stored = getBig(sizes + 8);
    if (plain > m_blockSize || stored > plain || plain == 0 || stored == 0) throw FormatError("a block of impossible sizes");
    m_stored.resize(stored);
    if (!fill(m_stored.data(), stored)) throw FormatError("the archive ends inside a block");
    if (stored == plain) {
        m_block.assign(reinterpret_cast<const char*>(m_stored.data()), stored);
    } else if (plain == blockSize && stored == zeroBlockEncoding().size() &&
               std::memcmp(m_stored.data(), zeroBlockEncoding().data(), stored) == 0) {
        m_block.assign(plain, '\0');
    } else {
        m_block.resize(plain + 1);
        const size_t decoded = lzfse_decode_buffer(reinterpret_cast<uint8_t*>(m_block.data()), plain + 1, m_stored.data(),
                                                   stored, m_scratch.data());
        if (decoded != plain) throw FormatError("a block that does not decode to its size");
        m_block.resize(plain);
    }
    m_offset = 0;
    return true;
}

size_t CompressedReader::read(char* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        if (m_offset == m_block.size()) {
            if (m_ended || !nextBlock()) {
                m_ended = true;
                break;
            }
        }
        const size_t take = std::min(count - done, m_block.size() - m_offset);
        std::memcpy(into + done, m_block.data() + m_offset, take);
        m_offset += take;
        done += take;
    }
    return done;
}

void CompressedReader::readExactly(char* into, size_t count) {
    if (read(into, count) != count) throw FormatError("the archive ends inside an entry");
}

bool CompressedReader::atEnd() {
    if (m_offset < m_block.size()) return false;
    if (m_ended) return true;
    if (!nextBlock()) {
        m_ended = true;
        return true;
    }
    return false;
}

Header readHeader(CompressedReader& reader) {
    char start[6];
    reader.readExactly(start, 6);
    std::string bytes(start, 6);
    bytes.resize(headerLength(bytes));
    reader.readExactly(bytes.data() + 6, bytes.size() - 6);
    return parseHeader(bytes);
}

}  // namespace brisel::AppleArchive
