#include "machine/agents/ExecutionSpool.h"

#include "foundation/FoundationError.h"
#include "foundation/PrivateFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

namespace brisel {

namespace {

std::mutex& liveLock() {
    static std::mutex lock;
    return lock;
}
std::set<std::string>& liveFolders() {
    static std::set<std::string> folders;
    return folders;
}
std::mutex& rootLock() {
    static std::mutex lock;
    return lock;
}
std::optional<std::filesystem::path>& rootPath() {
    static std::optional<std::filesystem::path> path;
    return path;
}

// The root folder, opened as a directory that is no link, or -1.
int openRoot() {
    std::filesystem::path path;
    try {
        path = ExecutionSpool::root();
        preparePrivateDirectory(path);
    } catch (const std::exception&) {
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything below the open folder `fd` without following links; closes `fd`.
void removeContents(int fd, int depth) {
    DIR* directory = fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const auto& name : names) {
        struct stat info{};
        if (fstatat(dirfd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode) && depth < 16) {
            int child = openat(dirfd(directory), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) removeContents(child, depth + 1);
            unlinkat(dirfd(directory), name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(directory), name.c_str(), 0);
        }
    }
    closedir(directory);
}

void removeFolder(const std::string& name) {
    int root = openRoot();
    if (root < 0) return;
    int folder = openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) removeContents(folder, 0);
    unlinkat(root, name.c_str(), AT_REMOVEDIR);
    ::close(root);
}

}  // namespace

std::filesystem::path ExecutionSpool::root() {
    std::lock_guard guard(rootLock());
    if (!rootPath()) rootPath() = scratchFolder() / "brisel-exec";
    return *rootPath();
}

void ExecutionSpool::setRoot(std::filesystem::path root) {
    std::lock_guard guard(rootLock());
    rootPath() = std::move(root);
}

ExecutionSpool::ExecutionSpool(const UUID& job) : m_name(job.string()) {}

ExecutionSpool::~ExecutionSpool() { cleanUp(); }

void ExecutionSpool::write(std::span<const uint8_t> bytes, bool standardError) {
    int s = standardError ? 1 : 0;
    if (bytes.empty()) return;
    int64_t room = m_full[s] ? 0 : streamCap - m_sizes[s];
    auto piece = bytes.subspan(0, static_cast<size_t>(std::min<int64_t>(room, int64_t(bytes.size()))));
    if (piece.size() < bytes.size()) m_dropped = true;
    if (piece.empty()) return;
    if (m_files[s] < 0) {
        if (!m_made) {
            m_made = true;
            {
                std::lock_guard guard(liveLock());
                liveFolders().insert(m_name);
            }
            int root = openRoot();
            if (root >= 0) {
                // A folder of this name that is already there (a link, another user's) is not ours.
                if (mkdirat(root, m_name.c_str(), 0700) == 0) {
                    m_folder = openat(root, m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                }
                ::close(root);
            }
        }
        if (m_folder >= 0) {
            m_files[s] = openat(m_folder, standardError ? "stderr" : "stdout",
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
    }
    size_t written = 0;
    if (m_files[s] >= 0) {
        while (written < piece.size()) {
            ssize_t n = pwrite(m_files[s], piece.data() + written, piece.size() - written,
                               static_cast<off_t>(m_sizes[s] + int64_t(written)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    }
    m_sizes[s] += int64_t(written);
    if (written < piece.size()) {
        m_full[s] = true;
        m_dropped = true;
    }
}

std::vector<uint8_t> ExecutionSpool::read(int stream, int64_t offset, int64_t most) const {
    if (stream < 0 || stream > 1 || m_files[stream] < 0 || offset < 0) return {};
    int64_t n = std::min(m_sizes[stream] - offset, most);
    if (n < 1) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t r = pread(m_files[stream], bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void ExecutionSpool::cleanUp() {
    for (int& fd : m_files) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (m_folder >= 0) {
        ::close(m_folder);
        m_folder = -1;
    }
    if (m_made) {
        removeFolder(m_name);
        std::lock_guard guard(liveLock());
        liveFolders().erase(m_name);
        m_made = false;
    }
}

void ExecutionSpool::cleanUpLiveFolders() {
    std::set<std::string> folders;
    {
        std::lock_guard guard(liveLock());
        folders = liveFolders();
    }
    for (const auto& name : folders) removeFolder(name);
}

void ExecutionSpool::sweepRoot(std::chrono::seconds age) {
    int root = openRoot();
    if (root < 0) return;
    DIR* directory = fdopendir(root);
    if (!directory) {
        ::close(root);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& name : names) {
        struct statx info{};
        if (statx(dirfd(directory), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) continue;
        if (!(info.stx_mask & STATX_BTIME)) continue;  // a creation date that can't be read: left alone
        auto made = std::chrono::system_clock::time_point(std::chrono::seconds(info.stx_btime.tv_sec));
        if (now - made <= age) continue;
        if (S_ISDIR(info.stx_mode)) {
            int folder = openat(dirfd(directory), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder >= 0) removeContents(folder, 0);
            unlinkat(dirfd(directory), name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(directory), name.c_str(), 0);
        }
    }
    closedir(directory);
}

}  // namespace brisel
