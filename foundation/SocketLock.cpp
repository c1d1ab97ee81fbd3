#include "foundation/SocketLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel {

SocketLock::Failure::Failure(Problem problem, const std::string& sentence, int code)
    : FoundationError(sentence, code), m_problem(problem) {}

SocketLock::Failure::~Failure() = default;

std::filesystem::path SocketLock::pathFor(const std::filesystem::path& socketPath) {
    return std::filesystem::path(socketPath.string() + ".lock");
}

namespace {

struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // required by open-file-description locks
    return lock;
}

}  // namespace

int SocketLock::acquire(const std::filesystem::path& lockPath) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Failure(Problem::cannotOpen, FoundationError::system("open the lock file", lockPath, errno).what(), errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_uid != ::getuid() || !S_ISREG(status.st_mode) ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1) {
        ::close(fd);
        throw Failure(Problem::notPrivate,
                      "The lock file " + curlyQuoted(lockPath.string()) +
                          " must be a private file of this account (mode 0600, one link).",
                      EPERM);
    }
    struct flock lock = wholeFile(F_WRLCK);
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES)
            throw Failure(Problem::held, "Another process holds the lock " + curlyQuoted(lockPath.string()) + ".",
                          EADDRINUSE);
        throw Failure(Problem::cannotOpen, FoundationError::system("lock", lockPath, error).what(), error);
    }
    return fd;
}

bool SocketLock::isHeld(const std::filesystem::path& lockPath) {
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A read lock's test finds any write lock held on the file.
    struct flock lock = wholeFile(F_RDLCK);
    bool held = ::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

}  // namespace brisel
