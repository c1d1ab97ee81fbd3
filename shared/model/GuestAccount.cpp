#include "shared/model/GuestAccount.h"

#include "shared/model/BriselMessage.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace brisel {

namespace {

uint64_t random64() {
    uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        throw std::runtime_error("The system's random source failed.");
    return value;
}

// A uniform index below `bound` without modulo bias (multiply-and-reject).
uint64_t uniform(uint64_t bound) {
    unsigned __int128 product = (unsigned __int128)random64() * bound;
    uint64_t low = uint64_t(product);
    if (low < bound) {
        uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = (unsigned __int128)random64() * bound;
            low = uint64_t(product);
        }
    }
    return uint64_t(product >> 64);
}

}  // namespace

std::string GuestAccount::randomPassword(size_t groups, size_t groupLength) {
    const size_t count = std::strlen(passwordAlphabet);
    std::string text;
    for (size_t g = 0; g < groups; ++g) {
        if (g > 0) text.push_back('-');
        for (size_t i = 0; i < groupLength; ++i) text.push_back(passwordAlphabet[uniform(count)]);
    }
    return text;
}

GuestAccount GuestAccount::suggested(const std::string& userName, const std::string& fullName) {
    GuestAccount account;
    account.fullName = fullName.empty() ? "Brisel User" : fullName;
    // With no framework here to reject a user name, the first candidate (the host user's) is taken.
    account.name = userName.empty() ? "user" : userName;
    account.password = "";
    account.logsInAutomatically = true;
    account.enablesRemoteLogin = false;
    return account;
}

GuestAccount GuestAccount::suggested() {
    std::string userName, fullName;
    if (const passwd* entry = ::getpwuid(::getuid())) {
        if (entry->pw_name) userName = entry->pw_name;
        if (entry->pw_gecos) {
            fullName = entry->pw_gecos;
            fullName = fullName.substr(0, fullName.find(','));  // the GECOS field's first part is the full name
        }
    }
    return suggested(userName, fullName);
}

void GuestAccount::macProvisioningOptions(const GuestAccount& account, int64_t hostMacOSMajorVersion) {
    if (hostMacOSMajorVersion < 27) return;
    if (account.name.empty()) throw BriselMessage("The account needs a user name.");
    if (account.password.empty()) throw BriselMessage("The account needs a password.");
}

}  // namespace brisel
