#include "machine/containers/images/BlobFiles.h"

#include "foundation/Hex.h"
#include "foundation/SHA.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace brisel::containers {

namespace fs = std::filesystem;

bool isDigest(std::string_view text) {
    return text.size() == 71 && text.starts_with("sha256:") &&
           std::all_of(text.begin() + 7, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path blobPath(const fs::path& blobs, std::string_view digest) {
    std::string name(digest);
    std::replace(name.begin(), name.end(), ':', '-');
    // A digest from outside that could name another folder never becomes a path.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") name = "invalid-digest";
    return blobs / name;
}

int64_t fileSize(const fs::path& file) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    return error ? 0 : int64_t(size);
}

std::string fileDigest(const fs::path& file) {
    return hexString(shaDigestOfFile(SHAAlgorithm::sha256, file));
}

std::string layerMediaType(const fs::path& blob) {
    unsigned char head[4] = {};
    if (FILE* file = std::fopen(blob.c_str(), "rbe")) {
        size_t got = std::fread(head, 1, 4, file);
        std::fclose(file);
        if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) return "application/vnd.oci.image.layer.v1.tar+gzip";
        if (got == 4 && head[0] == 0x28 && head[1] == 0xB5 && head[2] == 0x2F && head[3] == 0xFD)
            return "application/vnd.oci.image.layer.v1.tar+zstd";
    }
    return "application/vnd.oci.image.layer.v1.tar";
}

void moveIntoPlace(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::rename(source, destination, error);
    if (!error) return;
    std::error_code ignored;
    if (fs::exists(destination, ignored)) {
        fs::remove(source, ignored);
        return;
    }
    throw fs::filesystem_error("move into place", source, destination, error);
}

}  // namespace brisel::containers
