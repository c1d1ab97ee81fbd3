#pragma once
// A small read-only ISO 9660 reader: finds files by path in an image file and reads them, without
// mounting. Rock Ridge names are used where a record has them; nothing else of the extensions is.
// Every number comes from the image and is bounds-checked; a malformed directory just ends early.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::ISO9660 {

inline constexpr uint64_t blockSize = 2048;
inline constexpr uint64_t descriptorOffset = 32768;
inline constexpr uint64_t directoryReadLimit = 16u << 20;
inline constexpr uint64_t textReadLimit = 1u << 20;

struct Record {
    std::string name;
    uint64_t extent = 0;
    int64_t size = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

struct Location {
    uint64_t offset = 0;
    int64_t size = 0;
    friend bool operator==(const Location&, const Location&) = default;
};

// Up to `count` bytes at `offset` of the open file; fewer at its end. Throws std::system_error.
std::string read(int file, uint64_t offset, uint64_t count);
uint32_t uint32(std::string_view bytes, size_t offset);
// The records of one directory, in their order on the disc ("." and ".." left out).
std::vector<Record> records(int file, uint64_t extent, uint64_t size);
// Parses directory data that is already read (what records() does after its read).
std::vector<Record> parseRecords(std::string_view data);

// Nothing when the image is not ISO 9660 or the path is missing; throws only when the file cannot
// be opened or read.
std::optional<Location> find(std::string_view path, const std::filesystem::path& image);
std::optional<std::string> text(std::string_view path, const std::filesystem::path& image);
// Throws BriselError "the install disk isn't an ISO image" without a primary volume descriptor.
std::string volumeIdentifier(const std::filesystem::path& image);

}  // namespace brisel::ISO9660
