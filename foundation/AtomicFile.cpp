#include "foundation/AtomicFile.h"

#include "foundation/FoundationError.h"

#include <cerrno>
#include <fcntl.h>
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

}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw FoundationError("The path " + curlyQuoted(path.string()) + " does not name a file.");

    std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');

    Descriptor file;
    file.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file.fd < 0) throw FoundationError::system("create a temporary file for", path, errno);
    const std::string temporaryPath(temporary.data());

    try {
        if (::fchmod(file.fd, mode & 07777) != 0) throw FoundationError::system("set the mode of", path, errno);
        writeAll(file.fd, contents, path);
        if (::fsync(file.fd) != 0) throw FoundationError::system("sync", path, errno);
        int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) throw FoundationError::system("close", path, errno);
        if (::rename(temporaryPath.c_str(), path.c_str()) != 0) throw FoundationError::system("replace", path, errno);
    } catch (...) {
        ::unlink(temporaryPath.c_str());
        throw;
    }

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
