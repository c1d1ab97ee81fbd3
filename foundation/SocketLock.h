#pragma once
// The lock file that says a socket's server is alive: the socket's path with ".lock" appended, a
// regular file of our own user with mode 0600 and exactly one link. A server holds an exclusive lock
// on it while it serves; clients test the lock without waiting to tell a live server from a socket
// file left behind by a dead one.
//
// The locks are open-file-description locks: they belong to the open file, not to the process, so a
// second open in the same process conflicts like one in another process, and a test in the holding
// process sees the lock too. They also conflict with classic record locks of other programs.
#include "foundation/FoundationError.h"

#include <filesystem>

namespace brisel {

class SocketLock {
public:
    enum class Problem { cannotOpen, notPrivate, held };

    class Failure : public FoundationError {
    public:
        Failure(Problem problem, const std::string& sentence, int code = 0);
        ~Failure() override;
        Problem problem() const { return m_problem; }

    private:
        Problem m_problem;
    };

    // "<socket>.lock".
    static std::filesystem::path pathFor(const std::filesystem::path& socketPath);

    // Opens the lock file (created with mode 0600 when missing, never through a symbolic link,
    // close-on-exec), checks that it is private and takes the exclusive lock without waiting. The
    // descriptor returned holds the lock until it is closed. Failure says which step failed.
    static int acquire(const std::filesystem::path& lockPath);

    // Whether a server holds the lock: true when someone holds it or the test itself fails; false
    // when the file cannot be opened or nobody holds it. Never waits and never creates the file.
    static bool isHeld(const std::filesystem::path& lockPath);
};

}  // namespace brisel
