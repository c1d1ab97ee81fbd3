#include "foundation/SHA.h"

#include "foundation/FoundationError.h"
#include "foundation/Hex.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brisel {

struct SHAHasher::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* method(SHAAlgorithm algorithm) {
    switch (algorithm) {
    case SHAAlgorithm::sha1: return EVP_sha1();
    case SHAAlgorithm::sha256: return EVP_sha256();
    case SHAAlgorithm::sha512: return EVP_sha512();
    }
    return EVP_sha256();
}

}

SHAHasher::SHAHasher(SHAAlgorithm algorithm) : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, method(algorithm), nullptr) != 1)
        throw FoundationError("Could not start a SHA digest in OpenSSL.");
}

SHAHasher::~SHAHasher() = default;
SHAHasher::SHAHasher(SHAHasher&&) noexcept = default;
SHAHasher& SHAHasher::operator=(SHAHasher&&) noexcept = default;

void SHAHasher::update(std::span<const uint8_t> bytes) {
    if (m_state->finished) throw FoundationError("The SHA digest was already finished.");
    if (!bytes.empty() && EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size()) != 1)
        throw FoundationError("Could not update a SHA digest in OpenSSL.");
}

void SHAHasher::update(std::string_view bytes) {
    update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> SHAHasher::finish() {
    if (m_state->finished) throw FoundationError("The SHA digest was already finished.");
    m_state->finished = true;
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &size) != 1)
        throw FoundationError("Could not finish a SHA digest in OpenSSL.");
    digest.resize(size);
    return digest;
}

size_t SHAHasher::digestSize(SHAAlgorithm algorithm) {
    return size_t(EVP_MD_get_size(method(algorithm)));
}

std::vector<uint8_t> shaDigest(SHAAlgorithm algorithm, std::span<const uint8_t> bytes) {
    SHAHasher hasher(algorithm);
    hasher.update(bytes);
    return hasher.finish();
}

std::vector<uint8_t> shaDigest(SHAAlgorithm algorithm, std::string_view bytes) {
    SHAHasher hasher(algorithm);
    hasher.update(bytes);
    return hasher.finish();
}

std::string shaHex(SHAAlgorithm algorithm, std::string_view bytes) {
    return hexString(shaDigest(algorithm, bytes));
}

std::vector<uint8_t> shaDigestOfFile(SHAAlgorithm algorithm, const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FoundationError::system("open", path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    SHAHasher hasher(algorithm);
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FoundationError::system("read", path, errno);
        }
        if (got == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), size_t(got)));
    }
    return hasher.finish();
}

}
