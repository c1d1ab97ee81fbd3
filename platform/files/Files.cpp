#include "platform/files/Files.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace files {

namespace fs = std::filesystem;

const char* CopyCancelled::what() const noexcept { return "The copy was cancelled."; }

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

[[noreturn]] void throwErrno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

void writeAll(int fd, const char* data, size_t size, const fs::path& destination) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write " + destination.string());
        }
        data += n;
        size -= size_t(n);
    }
}

}  // namespace

bool cloneUnsupported(int code) {
    return code == EOPNOTSUPP || code == ENOTSUP || code == EXDEV || code == EINVAL || code == ENOTTY ||
           code == ENOSYS;
}

void cloneFile(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) throwErrno(errno, "lstat " + source.string());
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        fs::path target = fs::read_symlink(source, error);
        if (error) throw std::system_error(error, "readlink " + source.string());
        if (::symlink(target.c_str(), destination.c_str()) != 0) throwErrno(errno, "symlink " + destination.string());
        return;
    }
    if (!S_ISREG(info.st_mode)) throwErrno(EOPNOTSUPP, "clone " + source.string());
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) throwErrno(errno, "open " + source.string());
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.get() < 0) throwErrno(errno, "create " + destination.string());
    if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
        int code = errno;
        ::unlink(destination.c_str());
        throwErrno(code, "clone " + source.string());
    }
}

void copySparse(const fs::path& source, const fs::path& destination, const CopyObserver& observer) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwErrno(errno, "open " + source.string());
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) throwErrno(errno, "stat " + source.string());
    if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, "copy " + source.string());
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.get() < 0) throwErrno(errno, "create " + destination.string());
    auto removePartial = [&] { ::unlink(destination.c_str()); };
    try {
        const off_t size = info.st_size;
        constexpr size_t chunk = 4u << 20;
        std::vector<char> buffer(chunk);
        uint64_t copied = 0;
        off_t offset = 0;
        while (offset < size) {
            if (observer.cancelled && observer.cancelled()) throw CopyCancelled();
            off_t data = ::lseek(in.get(), offset, SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) break;  // only a hole remains
                data = offset;              // no SEEK_DATA here: copy everything
            }
            off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
            if (hole < 0) hole = size;
            if (data > offset) {
                copied += uint64_t(data - offset);
                offset = data;
            }
            while (offset < hole) {
                if (observer.cancelled && observer.cancelled()) throw CopyCancelled();
                size_t want = size_t(std::min<off_t>(off_t(chunk), hole - offset));
                ssize_t n = ::pread(in.get(), buffer.data(), want, offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throwErrno(errno, "read " + source.string());
                }
                if (n == 0) break;  // the file shrank under us
                if (::lseek(out.get(), offset, SEEK_SET) < 0) throwErrno(errno, "seek " + destination.string());
                writeAll(out.get(), buffer.data(), size_t(n), destination);
                offset += n;
                copied += uint64_t(n);
                if (observer.progress) observer.progress(copied);
            }
            if (hole >= size) break;
            if (hole > offset) offset = hole;
        }
        if (::ftruncate(out.get(), size) != 0) throwErrno(errno, "truncate " + destination.string());
        if (observer.progress) observer.progress(uint64_t(size));
        if (::close(out.release()) != 0) throwErrno(errno, "close " + destination.string());
    } catch (...) {
        removePartial();
        throw;
    }
}

void copyItem(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) throwErrno(errno, "lstat " + source.string());
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(destination.c_str(), info.st_mode & 07777) != 0) throwErrno(errno, "mkdir " + destination.string());
        std::error_code error;
        for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error))
            copyItem(it->path(), destination / it->path().filename());
        if (error) throw std::system_error(error, "list " + source.string());
        return;
    }
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
        try {
            cloneFile(source, destination);
            return;
        } catch (const std::system_error& failure) {
            if (!cloneUnsupported(failure.code().value()) || S_ISLNK(info.st_mode)) throw;
        }
        copySparse(source, destination);
        return;
    }
    std::error_code error;  // sockets, fifos and devices: as the standard library copies them
    fs::copy(source, destination, fs::copy_options::copy_symlinks, error);
    if (error) throw std::system_error(error, "copy " + source.string());
}

std::optional<uint64_t> allocatedSize(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return uint64_t(info.st_blocks) * 512;
}

std::optional<uint64_t> privateSize(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    constexpr unsigned batch = 256;
    std::vector<uint8_t> storage(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    uint64_t start = 0;
    uint64_t total = 0;
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        std::fill(storage.begin(), storage.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = batch;
        if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        if (map->fm_mapped_extents == 0) return total;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (!(extent.fe_flags & FIEMAP_EXTENT_SHARED)) total += extent.fe_length;
            start = extent.fe_logical + extent.fe_length;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) return total;
    }
    return total;
}

std::optional<bool> volumeClones(const fs::path& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return std::nullopt;
    switch (static_cast<unsigned long>(info.f_type)) {
    case BTRFS_SUPER_MAGIC:
    case 0xca451a4e:  // bcachefs
        return true;
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case TMPFS_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0:  // exfat
    case RAMFS_MAGIC:
    case NFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x65735546:  // fuse
    case 0x5346544e:  // ntfs
        return false;
    default:
        return std::nullopt;  // xfs and others clone or not depending on how they were made
    }
}

namespace {

// Undoes the octal escapes (\040 and the like) of /proc/self/mountinfo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7') octal = false;
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out.push_back(char(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::optional<std::string> volumeName(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) return std::nullopt;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    fs::path best;
    size_t bestLength = 0;
    const std::string text = canonical.string();
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        std::string point = unescapeMountField(mountPoint);
        bool contains = text == point || point == "/" ||
                        (text.size() > point.size() && text.compare(0, point.size(), point) == 0 &&
                         text[point.size()] == '/');
        if (contains && point.size() >= bestLength) {
            best = point;
            bestLength = point.size();
        }
    }
    if (best.empty() || best == "/") return std::nullopt;
    std::string name = best.filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<uint64_t> volumeAvailableSpace(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

}  // namespace files
