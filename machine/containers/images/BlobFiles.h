#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel::containers {

// Blobs live in the engine folder's "Blobs", named by digest with ":" written as "-".
std::filesystem::path blobPath(const std::filesystem::path& blobs, std::string_view digest);
// Whether a digest is "sha256:" and 64 lower-case hexadecimal digits: only such digests name files.
bool isDigest(std::string_view text);
// The file's size; 0 when it can't be read.
int64_t fileSize(const std::filesystem::path& file);
// SHA-256 of the file's contents in lower-case hexadecimal; throws the read error.
std::string fileDigest(const std::filesystem::path& file);
// The OCI layer media type of a blob by its first bytes: gzip, zstd or plain tar.
std::string layerMediaType(const std::filesystem::path& blob);
// Moves a finished file into place; when the move fails but the destination exists (another writer
// stored the same blob first), the source is dropped and the move counts as done.
void moveIntoPlace(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace brisel::containers
