#pragma once
// One running app per library: an exclusive flock on the library root folder itself, held for the
// life of the process, and the kernel's lock table to find who holds it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brisel {

struct LibraryLockOptions {
    int tries = 30;
    std::chrono::milliseconds pause{100};
    // Asked after each try that found the lock held; true ends the wait at once (the holder was
    // reached and took over), and the answer is false.
    std::function<bool()> whileHeld;
};

// True when this process may go on as the app: it holds the lock, or the lock can't be attempted.
// False when another process held it through every try.
bool acquireLibraryLock(const std::filesystem::path& root, LibraryLockOptions options = {});
// The held lock's descriptor, -1 before it is taken.
int libraryLockDescriptor();

// The processes that hold a flock on the file (device, inode), from /proc/locks text; waiters are
// not holders.
std::vector<pid_t> lockHolders(std::string_view procLocks, dev_t device, ino_t inode);
std::vector<pid_t> lockHolders(const std::filesystem::path& file);
void fuzzProcLocks(std::span<const uint8_t> input);

}  // namespace brisel
