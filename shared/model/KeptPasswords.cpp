#include "shared/model/KeptPasswords.h"

#include "platform/keychain/Keychain.h"

#include <mutex>

namespace brisel {

KeptPasswords::Store::~Store() = default;

namespace {

bool isUTF8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

class KeychainStore final : public KeptPasswords::Store {
public:
    void write(const std::string& service, const std::string& account, const std::string& label,
               const std::string& description, const std::string& password) override {
        keychain::addGenericPassword(
            {service, account, label, description, std::vector<uint8_t>(password.begin(), password.end())});
    }
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        try {
            auto bytes = keychain::findGenericPassword(service, account);
            if (!bytes) return std::nullopt;
            return std::string(bytes->begin(), bytes->end());
        } catch (const keychain::Failure&) {
            return std::nullopt;
        }
    }
};

std::mutex g_mutex;
std::shared_ptr<KeptPasswords::Store> g_store;

std::shared_ptr<KeptPasswords::Store> currentStore() {
    std::lock_guard lock(g_mutex);
    if (!g_store) g_store = std::make_shared<KeychainStore>();
    return g_store;
}

}  // namespace

void KeptPasswords::setStore(std::shared_ptr<Store> store) {
    std::lock_guard lock(g_mutex);
    g_store = std::move(store);
}

void KeptPasswords::writeKeychainItem(const std::string& password, const UUID& machine, const std::string& machineName) {
    currentStore()->write(service, machine.string(), "Brisel: " + machineName, "VM account password", password);
}

std::optional<std::string> KeptPasswords::readKeychainItem(const UUID& machine) {
    auto password = currentStore()->read(service, machine.string());
    if (!password || !isUTF8(*password)) return std::nullopt;
    return password;
}

}  // namespace brisel
