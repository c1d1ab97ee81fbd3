#include "platform/workspace/Trash.h"

#include "platform/workspace/MountTable.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace workspace {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

fs::path homeTrash(const TrashPlaces& places) { return places.home / ".local" / "share" / "Trash"; }

// Percent-encodes everything but the unreserved characters and "/", as the trash info's Path wants.
std::string encodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void makePrivateFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir", folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) fail("stat", folder);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        errno = EPERM;
        fail("trash folder", folder);
    }
}

}  // namespace

TrashPlaces TrashPlaces::current() {
    const passwd* entry = ::getpwuid(::getuid());
    return {entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path("/tmp"), ::getuid()};
}

fs::path moveToTrash(const fs::path& item, const TrashPlaces& places) {
    fs::path absolute = fs::absolute(item).lexically_normal();
    if (absolute.filename().empty()) absolute = absolute.parent_path();
    struct stat itemInfo {};
    if (::lstat(absolute.c_str(), &itemInfo) != 0) fail("stat", absolute);

    fs::path trash = homeTrash(places);
    std::string infoPath = absolute.string();
    struct stat homeInfo {};
    bool useHome = ::stat(places.home.c_str(), &homeInfo) == 0 && homeInfo.st_dev == itemInfo.st_dev;
    if (!useHome) {
        auto mount = MountTable::current().mountOf(absolute.parent_path());
        if (!mount) {
            errno = ENOENT;
            fail("find the volume of", absolute);
        }
        trash = mount->mountPoint / (".Trash-" + std::to_string(places.user));
        // Items in a volume's own trash are recorded by their path from the volume's top.
        infoPath = absolute.lexically_relative(mount->mountPoint).string();
    } else {
        fs::create_directories(trash.parent_path());
    }
    makePrivateFolder(trash);
    makePrivateFolder(trash / "files");
    makePrivateFolder(trash / "info");

    // The info file is made first, exclusively, so two trashings of the same name can't collide.
    std::string base = absolute.filename().string();
    for (int attempt = 1; attempt < 10000; ++attempt) {
        std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
        fs::path info = trash / "info" / (name + ".trashinfo");
        int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail("create", info);
        }
        std::time_t now = std::time(nullptr);
        std::tm local {};
        ::localtime_r(&now, &local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        std::string text = "[Trash Info]\nPath=" + encodePath(infoPath) + "\nDeletionDate=" + date + "\n";
        bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
        int saved = errno;
        ::close(fd);
        fs::path destination = trash / "files" / name;
        if (written && ::renameat2(AT_FDCWD, absolute.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            return destination;
        }
        if (written) saved = errno;
        ::unlink(info.c_str());
        if (saved == EEXIST) continue;
        errno = saved;
        fail("move to the trash", absolute);
    }
    errno = EEXIST;
    fail("move to the trash", absolute);
}

bool isInTrash(const fs::path& path, const TrashPlaces& places) {
    fs::path normal = fs::absolute(path).lexically_normal();
    for (const auto& part : normal) {
        std::string name = part.string();
        if (name == ".Trash" || name == ".Trashes" || name.rfind(".Trash-", 0) == 0) return true;
    }
    fs::path trash = homeTrash(places).lexically_normal();
    auto relative = normal.lexically_relative(trash);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace workspace
