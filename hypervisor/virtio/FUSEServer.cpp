#include "hypervisor/virtio/FUSEServer.h"

#include "hypervisor/virtio/UTF8.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace korvane {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

FUSEServer::Error guest(int number) { return {number, false}; }
FUSEServer::Error host(int number) { return {number, true}; }

// Opens path beneath dir: no absolute symbolic link, no ".." and no link may lead out of it.
int openat2Beneath(int dir, const char* path, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    return int(fd);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct stat rootAttributes() {
    struct stat st {};
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    st.st_ino = 1;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_blksize = 4096;
    st.st_atim = st.st_mtim = st.st_ctim = now;
    return st;
}

enum Opcode : uint32_t {
    LOOKUP = 1, FORGET = 2, GETATTR = 3, SETATTR = 4, READLINK = 5, MKNOD = 8, MKDIR = 9, UNLINK = 10,
    RMDIR = 11, RENAME = 12, OPEN = 14, READ = 15, WRITE = 16, STATFS = 17, RELEASE = 18, FSYNC = 20,
    FLUSH = 25, INIT = 26, OPENDIR = 27, READDIR = 28, RELEASEDIR = 29, FSYNCDIR = 30, ACCESS = 34,
    CREATE = 35, INTERRUPT = 36, DESTROY = 38, BATCH_FORGET = 42, READDIRPLUS = 44, RENAME2 = 45,
};

constexpr uint32_t maximumTransfer = 1048576;
constexpr size_t headerSize = 40;

}  // namespace

struct FUSEServer::Location {
    Fd root;
    Fd parent;  // the directory holding name; invalid when name is "" (the share's root)
    std::string name;
    int dir() const { return parent.get() >= 0 ? parent.get() : root.get(); }
};

struct FUSEServer::Request {
    uint32_t opcode = 0;
    uint64_t unique = 0;
    uint64_t nodeid = 0;
    std::span<const uint8_t> args;

    uint64_t field(size_t at, int width) const {
        if (at > args.size() || size_t(width) > args.size() - at) return 0;
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint64_t(args[at + i]) << (8 * i);
        return v;
    }
    uint32_t u32(size_t at) const { return uint32_t(field(at, 4)); }
    uint64_t u64(size_t at) const { return field(at, 8); }
    // A name from at to the first zero byte or the end.
    std::string name(size_t at) const {
        if (at >= args.size()) return {};
        auto rest = args.subspan(at);
        size_t end = 0;
        while (end < rest.size() && rest[end] != 0) ++end;
        return repairUTF8(std::string_view(reinterpret_cast<const char*>(rest.data()), end));
    }
    std::vector<uint8_t> reply(const std::vector<uint8_t>& body = {}) const {
        std::vector<uint8_t> out;
        out.reserve(16 + body.size());
        put32(out, uint32_t(16 + body.size()));
        put32(out, 0);
        put64(out, unique);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    std::vector<uint8_t> fail(Error error) const {
        std::vector<uint8_t> out;
        put32(out, 16);
        put32(out, uint32_t(-(error.isHost ? guestErrno(error.number) : error.number)));
        put64(out, unique);
        return out;
    }
};

FUSEServer::FUSEServer(const std::vector<FolderShare>& shares) {
    configure(shares);
    reset();
}

FUSEServer::~FUSEServer() {
    for (auto& [handle, file] : m_files) ::close(file.fd);
}

void FUSEServer::configure(const std::vector<FolderShare>& shares) {
    m_folders.clear();
    m_folderOrder.clear();
    for (const FolderShare& share : shares) {
        if (share.name.empty() || share.name.find('/') != std::string::npos || m_folders.count(share.name)) continue;
        char resolved[PATH_MAX];
        std::string root = ::realpath(share.folder.c_str(), resolved) ? std::string(resolved) : share.folder;
        m_folders[share.name] = Folder{root, share.readOnly, share.deletesWhenReadOnly};
        m_folderOrder.push_back(share.name);
    }
}

void FUSEServer::reset() {
    for (auto& [handle, file] : m_files) ::close(file.fd);
    m_files.clear();
    m_directories.clear();
    m_handlesPerShare.clear();
    m_nodes.clear();
    m_nodeIDs.clear();
    m_nodes[rootID] = Node{"", 1};
    m_nodeIDs[""] = rootID;
}

std::string FUSEServer::shareOfPath(const std::string& path) const { return path.substr(0, path.find('/')); }

const FUSEServer::Folder* FUSEServer::folderOf(const std::string& path) const {
    if (path.empty()) return nullptr;
    auto it = m_folders.find(shareOfPath(path));
    return it == m_folders.end() ? nullptr : &it->second;
}

std::string FUSEServer::hostPath(const std::string& path) const {
    const Folder* folder = folderOf(path);
    if (!folder) return {};
    size_t slash = path.find('/');
    return slash == std::string::npos ? folder->root : folder->root + path.substr(slash);
}

std::optional<std::string> FUSEServer::shareName(const std::string& name) const {
    if (m_folders.count(name)) return name;
    for (const std::string& share : m_folderOrder)
        if (share.size() == name.size() && strncasecmp(share.c_str(), name.c_str(), name.size()) == 0) return share;
    return std::nullopt;
}

FUSEServer::Outcome<std::string> FUSEServer::childPath(uint64_t directory, const std::string& name) const {
    auto node = m_nodes.find(directory);
    if (node == m_nodes.end()) return guest(ENOENT);
    if (name.empty() || name == "." || name == "..") return guest(EINVAL);
    if (name.size() > 255) return guest(ENAMETOOLONG);
    if (name.find('/') != std::string::npos) return guest(EINVAL);
    const std::string& path = node->second.path;
    if (path.empty()) {
        auto share = shareName(name);
        if (!share) return guest(ENOENT);
        return *share;
    }
    const Folder* folder = folderOf(path);
    if (!folder) return guest(ENOENT);
    char resolved[PATH_MAX];
    if (!::realpath(hostPath(path).c_str(), resolved)) return host(errno);
    std::string real = resolved;
    if (real != folder->root && real.compare(0, folder->root.size() + 1, folder->root + "/") != 0) return guest(EACCES);
    return path + "/" + name;
}

FUSEServer::Outcome<FUSEServer::Location> FUSEServer::locate(const std::string& path) const {
    const Folder* folder = folderOf(path);
    if (!folder) return host(ENOENT);
    Location location;
    location.root = Fd(::open(folder->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (location.root.get() < 0) return host(errno);
    size_t slash = path.find('/');
    if (slash == std::string::npos) return location;
    std::string relative = path.substr(slash + 1);
    size_t last = relative.rfind('/');
    if (last == std::string::npos) {
        location.name = relative;
        return location;
    }
    location.parent = Fd(openat2Beneath(location.root.get(), relative.substr(0, last).c_str(), O_PATH | O_DIRECTORY, 0));
    if (location.parent.get() < 0) return host(errno);
    location.name = relative.substr(last + 1);
    return location;
}

FUSEServer::Outcome<int> FUSEServer::openBeneath(const std::string& path, int flags, mode_t mode) const {
    const Folder* folder = folderOf(path);
    if (!folder) return host(ENOENT);
    Fd root(::open(folder->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return host(errno);
    size_t slash = path.find('/');
    std::string relative = slash == std::string::npos ? "." : path.substr(slash + 1);
    int fd = openat2Beneath(root.get(), relative.c_str(), flags, mode);
    if (fd < 0) return host(errno);
    return fd;
}

FUSEServer::Outcome<struct stat> FUSEServer::statPath(const std::string& path) const {
    if (path.empty()) return rootAttributes();
    auto location = locate(path);
    if (auto* e = std::get_if<Error>(&location)) return *e;
    auto& l = std::get<Location>(location);
    struct stat st {};
    int result = l.name.empty() ? ::fstat(l.root.get(), &st) : ::fstatat(l.dir(), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return host(errno);
    return st;
}

uint64_t FUSEServer::nodeFor(const std::string& path) {
    auto it = m_nodeIDs.find(path);
    if (it != m_nodeIDs.end()) {
        ++m_nodes[it->second].lookups;
        return it->second;
    }
    uint64_t id = m_nextNode++;
    m_nodes[id] = Node{path, 1};
    m_nodeIDs[path] = id;
    return id;
}

void FUSEServer::forget(uint64_t id, uint64_t count) {
    if (id == rootID) return;
    auto it = m_nodes.find(id);
    if (it == m_nodes.end()) return;
    if (count < it->second.lookups) {
        it->second.lookups -= count;
        return;
    }
    auto path = m_nodeIDs.find(it->second.path);
    if (path != m_nodeIDs.end() && path->second == id) m_nodeIDs.erase(path);
    m_nodes.erase(it);
}

bool FUSEServer::mayAddHandle(const std::string& share) const {
    auto it = m_handlesPerShare.find(share);
    return it == m_handlesPerShare.end() || it->second < maximumHandlesPerShare;
}

uint64_t FUSEServer::addHandle() { return m_nextHandle++; }

FUSEServer::Outcome<uint64_t> FUSEServer::openFile(const std::string& path, int hostFlags, mode_t mode) {
    const Folder* folder = folderOf(path);
    bool writes = (hostFlags & O_ACCMODE) != O_RDONLY || (hostFlags & (O_CREAT | O_TRUNC));
    if ((!folder || folder->readOnly) && writes) return guest(EACCES);
    if (path.empty()) return guest(EISDIR);
    std::string share = shareOfPath(path);
    if (!mayAddHandle(share)) return guest(EMFILE);
    auto fd = openBeneath(path, hostFlags | O_NOFOLLOW, mode);
    if (auto* e = std::get_if<Error>(&fd)) return *e;
    uint64_t handle = addHandle();
    m_files[handle] = OpenFile{std::get<int>(fd), share};
    ++m_handlesPerShare[share];
    return handle;
}

int FUSEServer::guestErrno(int hostError) {
    // The host already numbers errors as the guest does; a read-only file system reads as a
    // refusal, as the share's own read-only rule does.
    if (hostError == EROFS) return EACCES;
    if (hostError <= 0 || hostError >= 4096) return EIO;
    return hostError;
}

void FUSEServer::appendAttributes(std::vector<uint8_t>& out, const struct stat& st) {
    put64(out, st.st_ino);
    put64(out, uint64_t(st.st_size));
    put64(out, uint64_t(st.st_blocks));
    put64(out, uint64_t(st.st_atim.tv_sec));
    put64(out, uint64_t(st.st_mtim.tv_sec));
    put64(out, uint64_t(st.st_ctim.tv_sec));
    put32(out, uint32_t(st.st_atim.tv_nsec));
    put32(out, uint32_t(st.st_mtim.tv_nsec));
    put32(out, uint32_t(st.st_ctim.tv_nsec));
    put32(out, st.st_mode);
    put32(out, uint32_t(st.st_nlink));
    put32(out, st.st_uid);
    put32(out, st.st_gid);
    put32(out, 0);
    put32(out, uint32_t(st.st_blksize));
    put32(out, 0);
}

void FUSEServer::appendEntry(std::vector<uint8_t>& out, uint64_t node, const struct stat& st) {
    put64(out, node);
    put64(out, 0);
    put64(out, 1);
    put64(out, 1);
    put32(out, 0);
    put32(out, 0);
    appendAttributes(out, st);
}

void FUSEServer::appendAttributeReply(std::vector<uint8_t>& out, const struct stat& st) {
    put64(out, 1);
    put32(out, 0);
    put32(out, 0);
    appendAttributes(out, st);
}

std::vector<uint8_t> FUSEServer::handle(std::span<const uint8_t> bytes) {
    if (bytes.size() < headerSize) return {};
    Request request;
    auto header = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint64_t(bytes[at + i]) << (8 * i);
        return v;
    };
    request.opcode = uint32_t(header(4, 4));
    request.unique = header(8, 8);
    request.nodeid = header(16, 8);
    request.args = bytes.subspan(headerSize);
    return dispatch(request);
}

std::vector<uint8_t> FUSEServer::dispatch(Request& r) {
    switch (r.opcode) {
    case LOOKUP: return lookup(r);
    case FORGET:
        forget(r.nodeid, r.args.size() < 8 ? 1 : r.u64(0));
        return {};
    case BATCH_FORGET: {
        if (r.args.size() < 8) return {};
        uint32_t count = r.u32(0);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t at = 8 + 16 * i;
            if (at + 16 > r.args.size()) break;
            forget(r.u64(at), r.u64(at + 8));
        }
        return {};
    }
    case GETATTR: {
        auto node = m_nodes.find(r.nodeid);
        if (node == m_nodes.end()) return r.fail(guest(ENOENT));
        auto st = statPath(node->second.path);
        if (auto* e = std::get_if<Error>(&st)) return r.fail(*e);
        std::vector<uint8_t> body;
        appendAttributeReply(body, std::get<struct stat>(st));
        return r.reply(body);
    }
    case SETATTR: return setAttributes(r);
    case READLINK: return readLink(r);
    case MKNOD: return makeNode(r);
    case MKDIR: return makeDirectory(r);
    case UNLINK: return remove(r, false);
    case RMDIR: return remove(r, true);
    case RENAME: return rename(r, false);
    case RENAME2: return rename(r, true);
    case OPEN: return open(r);
    case CREATE: return create(r);
    case READ: return read(r);
    case WRITE: return write(r);
    case STATFS: return statFileSystem(r);
    case RELEASE: {
        auto it = m_files.find(r.args.size() < 8 ? 0 : r.u64(0));
        if (it != m_files.end()) {
            ::close(it->second.fd);
            --m_handlesPerShare[it->second.share];
            m_files.erase(it);
        }
        return r.reply();
    }
    case FSYNC: {
        auto it = m_files.find(r.args.size() < 8 ? 0 : r.u64(0));
        if (it != m_files.end()) (void)::fsync(it->second.fd);
        return r.reply();
    }
    case INIT: {
        if (r.args.size() < 16) return r.fail(guest(EINVAL));
        std::vector<uint8_t> body;
        put32(body, 7);
        put32(body, std::min<uint32_t>(r.u32(4), 31));
        put32(body, r.u32(8));
        put32(body, r.u32(12) & 0x402021);
        put16(body, 16);
        put16(body, 12);
        put32(body, maximumTransfer);
        put32(body, 1);
        put16(body, 256);
        body.resize(64, 0);
        return r.reply(body);
    }
    case OPENDIR: return openDirectory(r);
    case READDIR: return readDirectory(r, false);
    case READDIRPLUS: return readDirectory(r, true);
    case RELEASEDIR: {
        auto it = m_directories.find(r.args.size() < 8 ? 0 : r.u64(0));
        if (it != m_directories.end()) {
            --m_handlesPerShare[it->second.share];
            m_directories.erase(it);
        }
        return r.reply();
    }
    case FLUSH:
    case FSYNCDIR:
    case ACCESS:
    case DESTROY: return r.reply();
    case INTERRUPT: return {};
    default: return r.fail(guest(ENOSYS));
    }
}

std::vector<uint8_t> FUSEServer::entryReply(Request& r, const std::string& path) {
    auto st = statPath(path);
    if (auto* e = std::get_if<Error>(&st)) return r.fail(*e);
    std::vector<uint8_t> body;
    appendEntry(body, nodeFor(path), std::get<struct stat>(st));
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::lookup(Request& r) {
    std::string name = r.name(0);
    if (name == "." || name == "..") {
        auto node = m_nodes.find(r.nodeid);
        if (node == m_nodes.end()) return r.fail(guest(ENOENT));
        std::string path = node->second.path;
        if (name == "..") {
            size_t slash = path.rfind('/');
            path = slash == std::string::npos ? std::string() : path.substr(0, slash);
        }
        return entryReply(r, path);
    }
    auto path = childPath(r.nodeid, name);
    if (auto* e = std::get_if<Error>(&path)) return r.fail(*e);
    return entryReply(r, std::get<std::string>(path));
}

std::vector<uint8_t> FUSEServer::setAttributes(Request& r) {
    auto node = m_nodes.find(r.nodeid);
    if (r.args.size() < 88 || node == m_nodes.end()) return r.fail(guest(EINVAL));
    const std::string path = node->second.path;
    const Folder* folder = folderOf(path);
    if (!folder || folder->readOnly) return r.fail(guest(EACCES));
    uint32_t valid = r.u32(0);
    auto withLocation = [&](auto&& action) -> std::optional<Error> {
        auto location = locate(path);
        if (auto* e = std::get_if<Error>(&location)) return *e;
        auto& l = std::get<Location>(location);
        if (action(l) != 0) return host(errno);
        return std::nullopt;
    };
    if (valid & (1u << 0)) {
        mode_t mode = r.u32(68) & 07777;
        auto failed = withLocation([&](Location& l) {
            return l.name.empty() ? ::fchmodat(l.root.get(), ".", mode, 0)
                                  : ::fchmodat(l.dir(), l.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
        });
        if (failed) return r.fail(*failed);
    }
    if (valid & (1u << 3)) {
        uint64_t size = r.u64(16);
        auto file = (valid & (1u << 6)) ? m_files.find(r.u64(8)) : m_files.end();
        if (file != m_files.end()) {
            if (::ftruncate(file->second.fd, off_t(size)) != 0) return r.fail(host(errno));
        } else {
            auto fd = openBeneath(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
            if (auto* e = std::get_if<Error>(&fd)) return r.fail(*e);
            Fd owned(std::get<int>(fd));
            if (::ftruncate(owned.get(), off_t(size)) != 0) return r.fail(host(errno));
        }
    }
    if (valid & ((1u << 4) | (1u << 5) | (1u << 7) | (1u << 8))) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if (valid & (1u << 7))
            times[0].tv_nsec = UTIME_NOW;
        else if (valid & (1u << 4))
            times[0] = {time_t(r.u64(32)), long(r.u32(56))};
        if (valid & (1u << 8))
            times[1].tv_nsec = UTIME_NOW;
        else if (valid & (1u << 5))
            times[1] = {time_t(r.u64(40)), long(r.u32(60))};
        auto failed = withLocation([&](Location& l) {
            return ::utimensat(l.dir(), l.name.empty() ? "." : l.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        });
        if (failed) return r.fail(*failed);
    }
    auto st = statPath(path);
    if (auto* e = std::get_if<Error>(&st)) return r.fail(*e);
    std::vector<uint8_t> body;
    appendAttributeReply(body, std::get<struct stat>(st));
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::readLink(Request& r) {
    auto node = m_nodes.find(r.nodeid);
    if (node == m_nodes.end()) return r.fail(guest(ENOENT));
    auto location = locate(node->second.path);
    if (auto* e = std::get_if<Error>(&location)) return r.fail(*e);
    auto& l = std::get<Location>(location);
    char target[1024];
    ssize_t n = ::readlinkat(l.dir(), l.name.empty() ? "." : l.name.c_str(), target, sizeof target);
    if (n < 0) return r.fail(host(errno));
    return r.reply(std::vector<uint8_t>(target, target + n));
}

std::vector<uint8_t> FUSEServer::makeNode(Request& r) {
    mode_t mode = r.args.size() < 4 ? 0644 : (r.u32(0) & 07777);
    std::string name = r.args.size() <= 16 ? std::string() : r.name(16);
    auto node = m_nodes.find(r.nodeid);
    const Folder* folder = node == m_nodes.end() ? nullptr : folderOf(node->second.path);
    if (!folder || folder->readOnly) return r.fail(guest(EACCES));
    auto path = childPath(r.nodeid, name);
    if (auto* e = std::get_if<Error>(&path)) return r.fail(*e);
    auto fd = openBeneath(std::get<std::string>(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (auto* e = std::get_if<Error>(&fd)) return r.fail(*e);
    ::close(std::get<int>(fd));
    return entryReply(r, std::get<std::string>(path));
}

std::vector<uint8_t> FUSEServer::makeDirectory(Request& r) {
    mode_t mode = r.args.size() < 4 ? 0755 : (r.u32(0) & 07777);
    std::string name = r.args.size() <= 8 ? std::string() : r.name(8);
    auto node = m_nodes.find(r.nodeid);
    const Folder* folder = node == m_nodes.end() ? nullptr : folderOf(node->second.path);
    if (!folder || folder->readOnly) return r.fail(guest(EACCES));
    auto path = childPath(r.nodeid, name);
    if (auto* e = std::get_if<Error>(&path)) return r.fail(*e);
    auto location = locate(std::get<std::string>(path));
    if (auto* e = std::get_if<Error>(&location)) return r.fail(*e);
    auto& l = std::get<Location>(location);
    if (::mkdirat(l.dir(), l.name.c_str(), mode) != 0) return r.fail(host(errno));
    return entryReply(r, std::get<std::string>(path));
}

std::vector<uint8_t> FUSEServer::remove(Request& r, bool directory) {
    auto node = m_nodes.find(r.nodeid);
    const Folder* folder = node == m_nodes.end() ? nullptr : folderOf(node->second.path);
    if (!folder || (folder->readOnly && !folder->deletesWhenReadOnly)) return r.fail(guest(EACCES));
    auto path = childPath(r.nodeid, r.name(0));
    if (auto* e = std::get_if<Error>(&path)) return r.fail(*e);
    auto location = locate(std::get<std::string>(path));
    if (auto* e = std::get_if<Error>(&location)) return r.fail(*e);
    auto& l = std::get<Location>(location);
    // A share's own folder is never removed through the file system.
    if (l.name.empty()) return r.fail(guest(EACCES));
    if (::unlinkat(l.dir(), l.name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return r.fail(host(errno));
    return r.reply();
}

std::vector<uint8_t> FUSEServer::rename(Request& r, bool withFlags) {
    size_t namesAt = withFlags ? 16 : 8;
    if (namesAt >= r.args.size()) return r.fail(guest(EINVAL));
    uint64_t newDirectory = r.u64(0);
    uint32_t flags = withFlags && r.args.size() >= 12 ? r.u32(8) : 0;
    auto names = r.args.subspan(namesAt);
    size_t zero = 0;
    while (zero < names.size() && names[zero] != 0) ++zero;
    std::string oldName = repairUTF8(std::string_view(reinterpret_cast<const char*>(names.data()), zero));
    std::string newName = zero + 1 < names.size() ? r.name(namesAt + zero + 1) : std::string();
    auto oldPath = childPath(r.nodeid, oldName);
    if (auto* e = std::get_if<Error>(&oldPath)) return r.fail(*e);
    auto newPath = childPath(newDirectory, newName);
    if (auto* e = std::get_if<Error>(&newPath)) return r.fail(*e);
    const std::string from = std::get<std::string>(oldPath), to = std::get<std::string>(newPath);
    const Folder* a = folderOf(from);
    const Folder* b = folderOf(to);
    if (!a || !b || a->readOnly || b->readOnly) return r.fail(guest(EACCES));
    if (a->root != b->root) return r.fail(guest(EXDEV));
    auto source = locate(from);
    if (auto* e = std::get_if<Error>(&source)) return r.fail(*e);
    auto target = locate(to);
    if (auto* e = std::get_if<Error>(&target)) return r.fail(*e);
    auto& s = std::get<Location>(source);
    auto& t = std::get<Location>(target);
    if (s.name.empty() || t.name.empty()) return r.fail(guest(EACCES));
    if (::renameat2(s.dir(), s.name.c_str(), t.dir(), t.name.c_str(), flags & (RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0)
        return r.fail(host(errno));
    std::vector<std::pair<uint64_t, std::string>> moved;
    for (auto& [id, n] : m_nodes) {
        if (n.path == from || n.path.compare(0, from.size() + 1, from + "/") == 0) moved.push_back({id, n.path});
    }
    for (auto& [id, oldNodePath] : moved) {
        auto it = m_nodeIDs.find(oldNodePath);
        if (it != m_nodeIDs.end() && it->second == id) m_nodeIDs.erase(it);
        std::string updated = to + oldNodePath.substr(from.size());
        m_nodes[id].path = updated;
        m_nodeIDs[updated] = id;
    }
    return r.reply();
}

std::vector<uint8_t> FUSEServer::open(Request& r) {
    auto node = m_nodes.find(r.nodeid);
    if (node == m_nodes.end()) return r.fail(guest(ENOENT));
    uint32_t flags = r.args.size() < 4 ? 0 : r.u32(0);
    int hostFlags = int(flags & O_ACCMODE) | (flags & O_TRUNC ? O_TRUNC : 0) | (flags & O_APPEND ? O_APPEND : 0) | O_NOFOLLOW;
    auto handle = openFile(node->second.path, hostFlags, 0644);
    if (auto* e = std::get_if<Error>(&handle)) return r.fail(*e);
    std::vector<uint8_t> body;
    put64(body, std::get<uint64_t>(handle));
    put32(body, 0);
    put32(body, 0);
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::create(Request& r) {
    if (r.args.size() < 17) return r.fail(guest(EINVAL));
    auto path = childPath(r.nodeid, r.name(16));
    if (auto* e = std::get_if<Error>(&path)) return r.fail(*e);
    uint32_t flags = r.u32(0);
    int hostFlags = int(flags & O_ACCMODE) | (flags & O_EXCL ? O_EXCL : 0) | (flags & O_TRUNC ? O_TRUNC : 0) |
                    (flags & O_APPEND ? O_APPEND : 0) | O_CREAT | O_NOFOLLOW;
    const std::string p = std::get<std::string>(path);
    auto handle = openFile(p, hostFlags, r.u32(4) & 07777);
    if (auto* e = std::get_if<Error>(&handle)) return r.fail(*e);
    auto st = statPath(p);
    if (auto* e = std::get_if<Error>(&st)) {
        // Nothing will ever release a handle the guest never learnt.
        auto it = m_files.find(std::get<uint64_t>(handle));
        ::close(it->second.fd);
        --m_handlesPerShare[it->second.share];
        m_files.erase(it);
        return r.fail(*e);
    }
    std::vector<uint8_t> body;
    appendEntry(body, nodeFor(p), std::get<struct stat>(st));
    put64(body, std::get<uint64_t>(handle));
    put32(body, 0);
    put32(body, 0);
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::read(Request& r) {
    auto it = r.args.size() < 24 ? m_files.end() : m_files.find(r.u64(0));
    if (it == m_files.end()) return r.fail(guest(EBADF));
    uint32_t size = std::min(r.u32(16), maximumTransfer);
    std::vector<uint8_t> out(16 + size_t(size));
    ssize_t n = ::pread(it->second.fd, out.data() + 16, size, off_t(r.u64(8)));
    if (n < 0) return r.fail(host(errno));
    out.resize(16 + size_t(n));
    std::vector<uint8_t> header = r.reply();
    uint32_t length = uint32_t(out.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, header.data() + 4, 12);
    return out;
}

std::vector<uint8_t> FUSEServer::write(Request& r) {
    auto it = r.args.size() < 40 ? m_files.end() : m_files.find(r.u64(0));
    if (it == m_files.end()) return r.fail(guest(EBADF));
    size_t size = std::min<size_t>(r.u32(16), r.args.size() - 40);
    ssize_t n = ::pwrite(it->second.fd, r.args.data() + 40, size, off_t(r.u64(8)));
    if (n < 0) return r.fail(host(errno));
    std::vector<uint8_t> body;
    put32(body, uint32_t(n));
    put32(body, 0);
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::statFileSystem(Request& r) {
    std::string path;
    if (!m_folderOrder.empty() && m_folders.count(m_folderOrder.front())) {
        path = m_folders[m_folderOrder.front()].root;
    } else {
        // The host user's home folder, from the user database rather than the environment.
        struct passwd* user = ::getpwuid(::getuid());
        path = user && user->pw_dir ? user->pw_dir : "/";
    }
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return r.fail(host(errno));
    std::vector<uint8_t> body;
    put64(body, st.f_blocks);
    put64(body, st.f_bfree);
    put64(body, st.f_bavail);
    put64(body, st.f_files);
    put64(body, st.f_ffree);
    put32(body, uint32_t(st.f_bsize));
    put32(body, 255);
    put32(body, uint32_t(st.f_bsize));
    body.resize(80, 0);
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::openDirectory(Request& r) {
    auto node = m_nodes.find(r.nodeid);
    if (node == m_nodes.end()) return r.fail(guest(ENOENT));
    const std::string path = node->second.path;
    std::string share = shareOfPath(path);
    if (!mayAddHandle(share)) return r.fail(guest(EMFILE));
    OpenDirectory directory;
    directory.share = share;
    if (path.empty()) {
        for (size_t i = 0; i < m_folderOrder.size(); ++i) directory.listing.push_back({m_folderOrder[i], i + 2, DT_DIR});
    } else {
        auto fd = openBeneath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
        if (auto* e = std::get_if<Error>(&fd)) return r.fail(*e);
        DIR* dir = ::fdopendir(std::get<int>(fd));
        if (!dir) {
            int error = errno;
            ::close(std::get<int>(fd));
            return r.fail(host(error));
        }
        while (struct dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            directory.listing.push_back({repairUTF8(name), entry->d_ino, entry->d_type});
        }
        ::closedir(dir);
    }
    uint64_t handle = addHandle();
    m_directories[handle] = std::move(directory);
    ++m_handlesPerShare[share];
    std::vector<uint8_t> body;
    put64(body, handle);
    put32(body, 0);
    put32(body, 0);
    return r.reply(body);
}

std::vector<uint8_t> FUSEServer::readDirectory(Request& r, bool plus) {
    auto directory = r.args.size() < 24 ? m_directories.end() : m_directories.find(r.u64(0));
    auto node = m_nodes.find(r.nodeid);
    if (directory == m_directories.end() || node == m_nodes.end()) return r.fail(guest(EBADF));
    const auto& listing = directory->second.listing;
    const std::string nodePath = node->second.path;
    uint64_t size = r.u32(16);
    std::vector<uint8_t> body;
    for (uint64_t i = r.u64(8); i < listing.size(); ++i) {
        const ListingEntry& entry = listing[i];
        std::vector<uint8_t> dirent;
        put64(dirent, entry.inode);
        put64(dirent, i + 1);
        put32(dirent, uint32_t(entry.name.size()));
        put32(dirent, entry.type);
        dirent.insert(dirent.end(), entry.name.begin(), entry.name.end());
        dirent.resize((dirent.size() + 7) & ~size_t(7), 0);
        std::optional<struct stat> attributes;
        std::string child;
        bool dots = entry.name == "." || entry.name == "..";
        if (plus && !dots) {
            child = nodePath.empty() ? entry.name : nodePath + "/" + entry.name;
            auto st = statPath(child);
            if (std::holds_alternative<Error>(st)) continue;
            attributes = std::get<struct stat>(st);
        }
        size_t needed = dirent.size() + (plus ? 128 : 0);
        if (body.size() + needed > size) break;
        if (plus) {
            if (dots)
                body.resize(body.size() + 128, 0);
            else
                appendEntry(body, nodeFor(child), *attributes);
        }
        body.insert(body.end(), dirent.begin(), dirent.end());
    }
    return r.reply(body);
}

}  // namespace korvane
