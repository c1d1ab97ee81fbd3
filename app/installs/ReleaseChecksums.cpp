#include "app/installs/ReleaseChecksums.h"

#include "app/installs/InstallError.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/ReleaseText.h"
#include "foundation/Hex.h"
#include "foundation/SHA.h"
#include "platform/http/Client.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace brisel {

namespace {

constexpr size_t pieceSize = 8u << 20;

std::string fileDigest(SHAAlgorithm algorithm, const std::filesystem::path& file) {
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    SHAHasher hasher(algorithm);
    std::vector<uint8_t> piece(pieceSize);
    for (;;) {
        ssize_t count = ::read(descriptor, piece.data(), piece.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int code = errno;
            ::close(descriptor);
            throw std::system_error(code, std::generic_category(), "read " + file.string());
        }
        if (count == 0) break;
        hasher.update(std::span<const uint8_t>(piece.data(), static_cast<size_t>(count)));
    }
    ::close(descriptor);
    return hexString(hasher.finish());
}

bool sameHex(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void verify(SHAAlgorithm algorithm, const std::filesystem::path& file, const std::string& expected) {
    // Publishers write digests in either case; the digest is the same number.
    if (!sameHex(fileDigest(algorithm, file), expected))
        throw InstallError::damagedDownload(file.filename().string());
}

}  // namespace

std::string fileSHA256(const std::filesystem::path& file) { return fileDigest(SHAAlgorithm::sha256, file); }
std::string fileSHA1(const std::filesystem::path& file) { return fileDigest(SHAAlgorithm::sha1, file); }

void verifySHA256(const std::filesystem::path& file, const std::string& expected) {
    verify(SHAAlgorithm::sha256, file, expected);
}

void verifySHA1(const std::filesystem::path& file, const std::string& expected) {
    verify(SHAAlgorithm::sha1, file, expected);
}

dispatch::Task<std::string> expectedChecksum(const LinuxRelease& release, http::Client* client) {
    http::Client& http = client ? *client : http::Client::shared();
    const std::string fileName = lastPathComponent(release.image);
    http::Request request;
    request.url = release.checksums;
    for (int attempt = 1;; ++attempt) {
        http::Fetched fetched = co_await http.fetch(request);
        const int status = fetched.response.status;
        if (status < 200 || status > 299) {
            if (attempt == 4) throw InstallError::downloadFailed(status);
            continue;
        }
        if (auto digest = checksumInList(decodeUTF8(fetched.body), fileName)) co_return *digest;
        throw InstallError::damagedDownload(fileName);
    }
}

}  // namespace brisel
