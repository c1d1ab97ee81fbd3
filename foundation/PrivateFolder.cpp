#include "foundation/PrivateFolder.h"

#include "foundation/FoundationError.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brisel {

void preparePrivateDirectory(const std::filesystem::path& path, uid_t user) {
    bool created = false;
    if (::mkdir(path.c_str(), 0700) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        throw FoundationError::system("create the private folder", path, errno);
    }

    // Opened without following links, the checks below are about this very folder, not about whatever
    // a name points to by the time we look.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat status {};
        if (error == ELOOP || (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)))
            throw FoundationError("The private folder " + curlyQuoted(path.string())
                                      + " is a symbolic link; remove it so that a real folder can take its place.",
                                  ELOOP);
        if (error == ENOTDIR)
            throw FoundationError("The private folder " + curlyQuoted(path.string()) + " is not a folder; remove it.",
                                  ENOTDIR);
        throw FoundationError::system("open the private folder", path, error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // The umask may have taken bits from a folder we just made.
    if (created && ::fchmod(fd, 0700) != 0) throw FoundationError::system("set the mode of", path, errno);

    struct stat status {};
    if (::fstat(fd, &status) != 0) throw FoundationError::system("inspect the private folder", path, errno);
    if (status.st_uid != user)
        throw FoundationError("The private folder " + curlyQuoted(path.string()) + " belongs to user "
                                  + std::to_string(status.st_uid) + ", not to user " + std::to_string(user)
                                  + "; remove it so that it can be made again.",
                              EPERM);
    if ((status.st_mode & 077) != 0)
        throw FoundationError("The private folder " + curlyQuoted(path.string())
                                  + " can be used by other users; restrict it with “chmod 700”.",
                              EPERM);
}

void preparePrivateDirectory(const std::filesystem::path& path) {
    preparePrivateDirectory(path, ::getuid());
}

std::filesystem::path privateFolder(const PrivateFolderPlaces& places) {
    const std::string uid = std::to_string(places.user);
    const std::filesystem::path runtime = places.runUser / uid;
    struct stat status {};
    std::filesystem::path folder;
    if (::lstat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == places.user)
        folder = runtime / "brisel";
    else
        folder = places.temporary / ("brisel-" + uid);
    preparePrivateDirectory(folder, places.user);
    return folder;
}

std::filesystem::path privateFolder() {
    return privateFolder(PrivateFolderPlaces{::getuid()});
}

std::filesystem::path scratchFolder(uid_t user, const std::filesystem::path& home) {
    if (home.empty() || !home.is_absolute())
        throw FoundationError("User " + std::to_string(user) + " has no usable home folder for scratch data.");
    const std::filesystem::path cache = home / ".cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
        throw FoundationError::system("create the cache folder", cache, errno);
    const std::filesystem::path folder = cache / "brisel";
    preparePrivateDirectory(folder, user);
    return folder;
}

std::filesystem::path scratchFolder() {
    const uid_t user = ::getuid();
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? size_t(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0) throw FoundationError::system("look up the home folder of user " + std::to_string(user), error);
    if (!found || !found->pw_dir)
        throw FoundationError("User " + std::to_string(user) + " has no entry in the password database.");
    return scratchFolder(user, found->pw_dir);
}

}
