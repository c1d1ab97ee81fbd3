#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brisel::containers {

// Copies a tar archive so that every entry belongs to one user and group, without owner names.
// It streams: one header, one pax header's data or 1 MiB of entry data at a time; apart from the
// owner fields (and the checksums and pax sizes they change) the copy is the input byte for byte.
class TarOwner {
public:
    // pax headers carry a few records; one this large is no honest archive.
    static constexpr int64_t paxLimit = 1 << 20;

    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        ~Failure() override;
    };

    // Throws Failure for a header that isn't one (or a pax header over the limit) and
    // std::filesystem::filesystem_error for file errors; both files are closed on every way out.
    static void rewrite(const std::filesystem::path& input, const std::filesystem::path& output, int64_t uid, int64_t gid);

    // The pieces, for tests and fuzzing.
    static std::optional<int64_t> readNumber(std::span<const uint8_t> header, size_t offset, size_t width);
    static void writeNumber(int64_t value, std::span<uint8_t> header, size_t offset, size_t width);
    static void writeChecksum(std::span<uint8_t> header);
    static std::vector<std::pair<std::string, std::string>> paxRecords(std::string_view data);
    static std::string paxRecord(const std::string& key, const std::string& value);
};

// Runs the rewrite over an archive in memory (the fuzz target).
void fuzzTarOwner(std::span<const uint8_t> input);

}  // namespace brisel::containers
