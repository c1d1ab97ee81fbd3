#include "app/shell/LibraryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace brisel {

namespace {
int lockDescriptor = -1;

template <class T>
bool parse(std::string_view text, T& value, int base = 10) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

bool acquireLibraryLock(const fs::path& root, LibraryLockOptions options) {
    std::error_code ignored;
    fs::create_directories(root, ignored);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    for (int attempt = 0; attempt < options.tries; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockDescriptor = fd;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return true;
        }
        if (options.whileHeld && options.whileHeld()) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(options.pause);
    }
    ::close(fd);
    return false;
}

int libraryLockDescriptor() { return lockDescriptor; }

std::vector<pid_t> lockHolders(std::string_view text, dev_t device, ino_t inode) {
    std::vector<pid_t> holders;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 4711 fe:01:1234 0 EOF"; a waiter's line has "->" after the number.
        std::vector<std::string_view> fields;
        size_t at = 0;
        while (at < line.size() && fields.size() < 8) {
            while (at < line.size() && line[at] == ' ') ++at;
            size_t stop = line.find(' ', at);
            if (stop == std::string_view::npos) stop = line.size();
            if (stop > at) fields.push_back(line.substr(at, stop - at));
            at = stop;
        }
        if (fields.size() < 6 || fields[1] == "->" || fields[1] != "FLOCK") continue;
        std::string_view identity = fields[5];
        size_t first = identity.find(':'), second = identity.find(':', first == std::string_view::npos ? 0 : first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        unsigned major = 0, minor = 0;
        uint64_t number = 0;
        pid_t pid = 0;
        if (!parse(identity.substr(0, first), major, 16) || !parse(identity.substr(first + 1, second - first - 1), minor, 16) ||
            !parse(identity.substr(second + 1), number) || !parse(fields[4], pid) || pid <= 0) {
            continue;
        }
        if (makedev(major, minor) == device && number == uint64_t(inode)) holders.push_back(pid);
    }
    return holders;
}

std::vector<pid_t> lockHolders(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    std::ifstream in("/proc/locks");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return lockHolders(text, info.st_dev, info.st_ino);
}

void fuzzProcLocks(std::span<const uint8_t> input) {
    (void)lockHolders(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), makedev(0xfe, 1), 1234);
}

}  // namespace brisel
