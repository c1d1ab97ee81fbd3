#pragma once
// Generic-password items of the user's keychain, kept by the desktop's Secret Service (libsecret).
// There is no fall-back store: without a Secret Service every operation fails with Keychain::Failure,
// so a secret is never written anywhere in the clear.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keychain {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~Failure() override;
};

struct GenericPassword {
    std::string service;
    std::string account;
    std::string label;        // shown by keyring managers
    std::string description;  // what kind of secret this is
    std::vector<uint8_t> secret;
};

// Adds (or replaces) the item of (service, account). Throws Failure.
void addGenericPassword(const GenericPassword& item);
// Removes the item of (service, account). Returns whether one was there. Throws Failure.
bool deleteGenericPassword(const std::string& service, const std::string& account);
// The secret of (service, account), nullopt when there is no such item. Throws Failure.
std::optional<std::vector<uint8_t>> findGenericPassword(const std::string& service, const std::string& account);

}  // namespace keychain
