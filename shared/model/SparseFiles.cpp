#include "shared/model/SparseFiles.h"

#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace brisel {

namespace {

struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void syncPath(const fs::path& path, bool directory) {
    Descriptor d(::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    if (d.fd < 0) throwErrno("open", path);
    if (::fsync(d.fd) != 0) throwErrno("fsync", path);
}

}  // namespace

uint64_t SparseFiles::dataBytes(const fs::path& file) {
    Descriptor d(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (d.fd < 0) return 0;
    struct stat info {};
    if (::fstat(d.fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    uint64_t total = 0;
    off_t position = 0;
    while (position < info.st_size) {
        off_t data = ::lseek(d.fd, position, SEEK_DATA);
        if (data < 0) break;  // ENXIO: no data after position
        off_t hole = ::lseek(d.fd, data, SEEK_HOLE);
        if (hole < 0) hole = info.st_size;
        if (hole <= data) break;
        total += uint64_t(hole - data);
        position = hole;
    }
    return total;
}

uint64_t SparseFiles::dataSize(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    if (error) return 0;
    uint64_t total = 0;
    for (; it != end; it.increment(error)) {
        if (error) break;
        if (it->is_regular_file(error) && !it->is_symlink(error)) total += dataBytes(it->path());
    }
    return total;
}

void SparseFiles::copyFolder(const fs::path& source, const fs::path& destination, const CopyObserver& observer) {
    if (::mkdir(destination.c_str(), 0755) != 0) throwErrno("mkdir", destination);
    std::error_code error;
    fs::recursive_directory_iterator it(source, error), end;
    if (error) throw std::system_error(ENOENT, std::generic_category(), "list " + source.string());
    auto isCancelled = [&] { return observer.cancelled && observer.cancelled(); };
    uint64_t total = 0;
    for (; it != end; it.increment(error)) {
        if (error) throw std::system_error(error, "list " + source.string());
        if (isCancelled()) throw files::CopyCancelled();
        fs::path relative = it->path().lexically_relative(source);
        fs::path target = destination / relative;
        fs::file_status status = it->symlink_status(error);
        if (error) throw std::system_error(error, "examine " + it->path().string());
        if (fs::is_symlink(status)) {
            fs::create_symlink(fs::read_symlink(it->path()), target);
        } else if (fs::is_directory(status)) {
            fs::create_directories(target);
        } else if (fs::is_regular_file(status)) {
            files::CopyObserver fileObserver;
            fileObserver.cancelled = observer.cancelled;
            uint64_t data = dataBytes(it->path());
            if (observer.progress) {
                // The file copy counts its offset, holes included; the move counts data bytes.
                fileObserver.progress = [&](uint64_t copied) { observer.progress(total + std::min(copied, data)); };
            }
            files::copySparse(it->path(), target, fileObserver);
            total += data;
            if (observer.progress) observer.progress(total);
        }
    }
}

void SparseFiles::syncTree(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    if (error) throw std::system_error(error, "list " + folder.string());
    for (; it != end; it.increment(error)) {
        if (error) throw std::system_error(error, "list " + folder.string());
        fs::file_status status = it->symlink_status(error);
        if (fs::is_directory(status)) syncPath(it->path(), true);
        else if (fs::is_regular_file(status)) syncPath(it->path(), false);
    }
    syncPath(folder, true);
}

void copyFileCloning(const fs::path& source, const fs::path& destination, const CopyProgress* observer) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(source, error))) {
        files::copyItem(source, destination);
        return;
    }
    try {
        files::cloneFile(source, destination);
        return;
    } catch (const std::system_error& failure) {
        if (!files::cloneUnsupported(failure.code().value())) throw;
    }
    files::CopyObserver fileObserver;
    if (observer) {
        fileObserver.cancelled = observer->cancelled;
        fileObserver.progress = observer->progress;
    }
    files::copySparse(source, destination, fileObserver);
}

}  // namespace brisel
