#include "shared/model/MachineConfigFile.h"

#include "shared/model/KeptPasswords.h"
#include "shared/model/MachineSnapshots.h"
#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {

namespace fs = std::filesystem;

MachineConfigFile::Lock::Lock(const fs::path& folder) {
    fs::path path = folder / ".config.json.lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) throw FoundationError::system("open the configuration lock", path, errno);
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::close(m_fd);
        throw FoundationError::system("lock the configuration", path, code);
    }
}

MachineConfigFile::Lock::~Lock() { ::close(m_fd); }

namespace {

MachineConfig decodeFile(const fs::path& folder) {
    return MachineConfig::decode(readFileContents(MachineConfigFile::path(folder), 16u << 20));
}

}  // namespace

MachineConfig MachineConfigFile::read(const fs::path& folder) {
    // Only a revert cut off half way leaves the journal; reading without the lock otherwise keeps a
    // read-only bundle readable and never waits for a revert that is still copying.
    if (MachineSnapshots::hasInterruptedRevert(folder)) MachineSnapshots::recoverInterruptedRevert(folder);
    MachineConfig config = decodeFile(folder);
    if (config.account.password.empty()) {
        if (auto password = KeptPasswords::readKeychainItem(config.id)) config.account.password = *password;
    }
    return config;
}

void MachineConfigFile::writeLocked(const fs::path& folder, MachineConfig config) {
    // Keys this version does not know come from the file as it is now, unless the caller carries its own.
    if (config.unknownKeys.empty()) {
        try {
            config.unknownKeys = decodeFile(folder).unknownKeys;
        } catch (const std::exception&) {
            // no file yet, or one that cannot be read: nothing to keep
        }
    }
    if (!config.account.password.empty()) {
        // A password is never stored in the clear: when the keychain refuses it, its error ends the
        // write before the file is touched.
        KeptPasswords::writeKeychainItem(config.account.password, config.id, config.name);
        config.account.password.clear();
    }
    writeFileAtomically(path(folder), config.encode());
}

void MachineConfigFile::write(const fs::path& folder, const MachineConfig& config) {
    Lock lock(folder);
    MachineSnapshots::recoverInterruptedRevertLocked(folder);
    writeLocked(folder, config);
}

MachineConfig MachineConfigFile::update(const fs::path& folder, const std::function<void(MachineConfig&)>& change) {
    Lock lock(folder);
    MachineSnapshots::recoverInterruptedRevertLocked(folder);
    MachineConfig config = decodeFile(folder);
    change(config);
    writeLocked(folder, config);
    return config;
}

}  // namespace brisel
