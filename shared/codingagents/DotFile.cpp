#include "shared/codingagents/DotFile.h"

#include "foundation/UUID.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace brisel {

namespace fs = std::filesystem;

namespace {

std::mutex homeLock;
std::optional<fs::path> homeOverride;

fs::path homeFolder() {
    {
        std::lock_guard lock(homeLock);
        if (homeOverride) return *homeOverride;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string systemText(int code) { return std::strerror(code); }

}  // namespace

DotFile::Problem::Problem(Kind kind, std::string path, std::string reason)
    : std::runtime_error((kind == Kind::unreadable ? "Brisel can't read " : "Brisel can't write ") + path + ": " + reason),
      m_kind(kind),
      m_path(std::move(path)),
      m_reason(std::move(reason)) {}

void DotFile::setHomeFolder(std::optional<fs::path> home) {
    std::lock_guard lock(homeLock);
    homeOverride = std::move(home);
}

std::string DotFile::displayPath(const fs::path& file) {
    const std::string text = file.string();
    std::string home = homeFolder().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() > 1 && (text == home || text.starts_with(home + "/"))) return "~" + text.substr(home.size());
    return text;
}

std::optional<std::vector<uint8_t>> DotFile::read(const fs::path& file, uint64_t maxBytes) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Problem(Problem::Kind::unreadable, displayPath(file), systemText(errno));
    }
    if (!S_ISREG(status.st_mode) || uint64_t(status.st_size) > maxBytes)
        throw Problem(Problem::Kind::unreadable, displayPath(file), "it isn't a settings file.");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Problem(Problem::Kind::unreadable, displayPath(file), systemText(errno));
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int code = errno;
            ::close(fd);
            throw Problem(Problem::Kind::unreadable, displayPath(file), systemText(code));
        }
        if (count == 0) break;
        // A file that grows while it is read is still held to the limit.
        if (bytes.size() + size_t(count) > maxBytes) {
            ::close(fd);
            throw Problem(Problem::Kind::unreadable, displayPath(file), "it isn't a settings file.");
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    ::close(fd);
    return bytes;
}

void DotFile::createFolders(const fs::path& folder, mode_t mode, const fs::path& forFile) {
    fs::path current = folder.lexically_normal();
    if (!current.has_filename() && current != current.root_path()) current = current.parent_path();
    std::vector<fs::path> missing;
    for (;;) {
        struct stat status {};
        if (::stat(current.c_str(), &status) == 0) break;
        if (errno != ENOENT || current == current.root_path() || current.empty())
            throw Problem(Problem::Kind::unwritable, displayPath(forFile), systemText(errno == ENOENT ? ENOENT : errno));
        missing.push_back(current);
        current = current.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) == 0) {
            ::chmod(it->c_str(), mode);  // the mode as asked, whatever the creation mask
        } else if (errno != EEXIST) {
            throw Problem(Problem::Kind::unwritable, displayPath(forFile), systemText(errno));
        }
    }
}

void DotFile::write(const std::vector<uint8_t>& bytes, const fs::path& file, mode_t mode, mode_t folderMode) {
    fs::path target = file;
    // Resolve links in the path: writing through a link replaces what it points to.
    if (char* resolved = ::realpath(file.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    } else if (char* folder = ::realpath(file.parent_path().c_str(), nullptr)) {
        target = fs::path(folder) / file.filename();
        std::free(folder);
    }
    createFolders(target.parent_path(), folderMode, file);
    struct stat status {};
    const mode_t bits = ::stat(target.c_str(), &status) == 0 ? mode_t(status.st_mode & 07777) : mode;
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".brisel-" + UUID::random().string());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd < 0) throw Problem(Problem::Kind::unwritable, displayPath(file), systemText(errno));
    int failure = 0;
    for (size_t written = 0; written < bytes.size() && !failure;) {
        ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) failure = count < 0 ? errno : EIO;
        else written += size_t(count);
    }
    if (!failure && ::fchmod(fd, bits) != 0) failure = errno;
    if (::close(fd) != 0 && !failure) failure = errno;
    if (!failure && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure) {
        ::unlink(temporary.c_str());
        throw Problem(Problem::Kind::unwritable, displayPath(file), systemText(failure));
    }
}

}  // namespace brisel
