#pragma once
// The archive format of transfer files: a plain stream of entries (a header of typed fields, then
// the entry's blob bytes) inside a container of independently compressed LZFSE blocks ("pbze").
// Only what transfer files use is written; the reader accepts every field width and kind of the
// format and refuses anything else.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::AppleArchive {

inline constexpr uint64_t blockSize = 1u << 20;

class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~FormatError() override;
};

// A regular-file entry's header: TYP 'F', PAT name, MOD mode, DAT size (smallest widths).
std::string fileHeader(std::string_view name, uint32_t mode, uint64_t size);

struct Header {
    char type = 0;  // TYP: 'F' regular file, 'D' folder, 'L' link, …; 0 when absent
    std::optional<std::string> path;
    std::optional<uint64_t> mode;
    std::vector<std::pair<std::string, uint64_t>> blobs;  // key and size, in header order
    uint64_t dataSize() const;                            // the DAT blob's size (0 without one)
    uint64_t blobBytes() const;                           // all blob bytes after the header
};
// Parses one whole header (magic, length and fields). Throws FormatError.
Header parseHeader(std::string_view bytes);
// The header length a header starting with these six bytes claims (magic checked).
size_t headerLength(std::string_view firstSix);

// Writes the compressed container: bytes in, 1 MiB LZFSE blocks out through `sink`.
class CompressedWriter {
public:
    using Sink = std::function<void(std::string_view)>;
    // Blocks are compressed `threads` at a time (0: one per processor) and written in order.
    explicit CompressedWriter(Sink sink, unsigned threads = 0);
    void write(std::string_view bytes);
    // Emits the last, short block.
    void finish();

private:
    void flushBatch();
    Sink m_sink;
    unsigned m_threads;
    std::string m_pending;
    std::vector<std::string> m_batch;
};

// The stored form of a whole block of zeros (sparse disks are mostly such blocks: compressing and
// decoding them once is enough).
const std::string& zeroBlockEncoding();

// Reads the plain stream out of a compressed container given by `source` (reads up to n bytes,
// returns fewer only at the end). Throws FormatError on a damaged container.
class CompressedReader {
public:
    using Source = std::function<size_t(char*, size_t)>;
    explicit CompressedReader(Source source);
    // Up to `count` plain bytes; fewer only at the end of the stream.
    size_t read(char* into, size_t count);
    // Exactly `count` bytes, else FormatError ("ends early").
    void readExactly(char* into, size_t count);
    bool atEnd();

private:
    bool nextBlock();
    Source m_source;
    bool m_headerRead = false;
    uint64_t m_blockSize = 0;
    std::vector<uint8_t> m_stored;
    std::vector<uint8_t> m_scratch;
    std::string m_block;
    size_t m_offset = 0;
    bool m_ended = false;
};

// The next entry's header from the plain stream. Throws FormatError.
Header readHeader(CompressedReader& reader);

}  // namespace brisel::AppleArchive
