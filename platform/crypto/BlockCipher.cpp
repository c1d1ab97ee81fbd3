#include "platform/crypto/BlockCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace crypto {

std::optional<Block> aes128Encrypt(const Block& key, const Block& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return std::nullopt;
    Block out{};
    int written = 0, last = 0;
    if (EVP_EncryptUpdate(context.get(), out.data(), &written, block.data(), int(block.size())) != 1 || written != 16 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1)
        return std::nullopt;
    return out;
}

bool randomBytes(std::span<uint8_t> into) { return into.empty() || RAND_bytes(into.data(), int(into.size())) == 1; }

}  // namespace crypto
