#pragma once
// A session bus of our own with a keyring daemon on it, for tests of code that keeps secrets. Starting
// it points this process's DBUS_SESSION_BUS_ADDRESS, HOME and XDG_RUNTIME_DIR at private folders; the
// two daemons are ended by their process ids when the object goes.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keychain::testing {

class PrivateKeyring {
public:
    // `Daemon::none` gives the bus alone: a desktop whose Secret Service is stopped.
    enum class Daemon { keyring, none };
    explicit PrivateKeyring(Daemon daemon = Daemon::keyring);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;
    bool ready() const { return m_ready; }
    // The private folder: HOME, XDG_RUNTIME_DIR and the bus socket are inside it.
    const std::filesystem::path& folder() const { return m_folder; }

private:
    static pid_t spawn(std::vector<std::string> arguments, const std::optional<std::string>& input);
    static bool waitFor(const std::string& path);
    static bool ownsSecretsName(const std::string& bus);

    std::filesystem::path m_folder;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
    bool m_ready = false;
};

}  // namespace keychain::testing
