#include "foundation/AtomicFile.h"

#include "foundation/FoundationError.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace brisel {

namespace {

// Closes a descriptor on every path out of a scope; close errors after a successful fsync carry no
// news about the data.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

void writeAll(int fd, std::string_view contents, const std::filesystem::path& path) {
    const char* data = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw FoundationError::system("write", path, errno);
        }
        data += written;
        left -= size_t(written);
    }
}

constexpr std::string_view temporaryMark = ".writing-";

bool isTemporaryName(std::string_view name) {
    // ".<name>.writing-XXXXXX", the X's being mkostemp's six characters.
    if (name.size() < 1 + 1 + temporaryMark.size() + 6 || name[0] != '.') return false;
    return name.substr(name.size() - 6 - temporaryMark.size(), temporaryMark.size()) == temporaryMark;
}

// Creates the temporary and locks it before anything is written. A sweep may find the name between
// the two and remove it (it is not locked yet): then it is made again.
int createLockedTemporary(const std::filesystem::path& folder, const std::string& name, std::string& created,
                          const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string pattern = (folder / ("." + name + std::string(temporaryMark) + "XXXXXX")).string();
        std::vector<char> temporary(pattern.begin(), pattern.end());
        temporary.push_back('\0');
        int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) throw FoundationError::system("create a temporary file for", path, errno);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int code = errno;
            ::unlink(temporary.data());
            ::close(fd);
            throw FoundationError::system("lock the temporary file for", path, code);
        }
        struct stat status {};
        if (::fstat(fd, &status) == 0 && status.st_nlink > 0) {
            created = temporary.data();
            return fd;
        }
        ::close(fd);
    }
    throw FoundationError("Could not keep a temporary file for " + curlyQuoted(path.string()) + ": it was removed each time.");
}

}

size_t sweepStaleTemporaries(const std::filesystem::path& folder) {
    size_t removed = 0;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) return 0;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(directory)) {
        if (isTemporaryName(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(directory);
    for (const auto& name : candidates) {
        const std::filesystem::path path = folder / name;
        Descriptor file;
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (file.fd < 0) continue;
        // A writer holds its lock until the temporary is renamed or removed: a lock we can take
        // belongs to no one.
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {}, named {};
        if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        // Only the file we locked: the name may have been taken again meanwhile.
        if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw FoundationError("The path " + curlyQuoted(path.string()) + " does not name a file.");

    std::string temporaryPath;
    Descriptor file;
    file.fd = createLockedTemporary(folder, name, temporaryPath, path);

    try {
        if (::fchmod(file.fd, mode & 07777) != 0) throw FoundationError::system("set the mode of", path, errno);
        writeAll(file.fd, contents, path);
        if (::fsync(file.fd) != 0) throw FoundationError::system("sync", path, errno);
        // Renamed while still open and locked: until then a sweep sees a live writer. The close
        // after it releases the lock; its error carries no news once the data was synced.
        if (::rename(temporaryPath.c_str(), path.c_str()) != 0) throw FoundationError::system("replace", path, errno);
    } catch (...) {
        ::unlink(temporaryPath.c_str());
        throw;
    }
    ::close(file.fd);
    file.fd = -1;

    // The rename is only durable once the folder's entry is on disk.
    Descriptor directory;
    directory.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory.fd < 0) throw FoundationError::system("open the folder of", path, errno);
    if (::fsync(directory.fd) != 0 && errno != EINVAL) throw FoundationError::system("sync the folder of", path, errno);
}

std::string readFileContents(const std::filesystem::path& path, size_t limit) {
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw FoundationError::system("open", path, errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) throw FoundationError::system("inspect", path, errno);
    if (!S_ISREG(status.st_mode)) throw FoundationError("The path " + curlyQuoted(path.string()) + " is not a regular file.");
    const std::string tooLarge = "The file " + curlyQuoted(path.string()) + " is larger than the " + std::to_string(limit)
        + " bytes allowed.";
    if (uint64_t(status.st_size) > limit) throw FoundationError(tooLarge, EFBIG);

    std::string contents;
    contents.reserve(size_t(status.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FoundationError::system("read", path, errno);
        }
        if (got == 0) break;
        // The file may grow while we read it.
        if (contents.size() + size_t(got) > limit) throw FoundationError(tooLarge, EFBIG);
        contents.append(buffer, size_t(got));
    }
    return contents;
}

}
