#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace brisel {

struct GuestAccount {
    std::string name;
    std::string fullName;
    std::string password;
    bool logsInAutomatically = true;
    bool enablesRemoteLogin = false;

    friend bool operator==(const GuestAccount&, const GuestAccount&) = default;

    static constexpr const char* passwordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static std::string randomPassword(size_t groups, size_t groupLength);
    // The account offered to a new machine, from the host user's names.
    static GuestAccount suggested();
    static GuestAccount suggested(const std::string& userName, const std::string& fullName);

    // The check a macOS guest's provisioning makes of an account before it is created: hosts whose
    // system provisions macOS guests (27 and later) refuse an account without a user name or password
    // with BriselMessage; earlier hosts provision nothing and accept every account.
    static void macProvisioningOptions(const GuestAccount& account, int64_t hostMacOSMajorVersion);
};

struct GuestVersion {
    std::string name;
    std::string build;
    friend bool operator==(const GuestVersion&, const GuestVersion&) = default;
};

// The user signed in inside the guest, as the guest tools report it.
struct GuestToolsUser {
    std::string name;
    std::string fullName;
    friend bool operator==(const GuestToolsUser&, const GuestToolsUser&) = default;
};

}  // namespace brisel
