#include "app/installs/MachineTransfer.h"

#include "app/installs/AppleArchive.h"
#include "platform/dispatch/Task.h"
#include "shared/model/MachineConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

namespace brisel {

TransferError::~TransferError() = default;

namespace MachineTransfer {

namespace fs = std::filesystem;

namespace {

constexpr size_t piece = 4u << 20;
constexpr int64_t writeProgressStep = 64 << 20;
constexpr int64_t readProgressStep = 32 << 20;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    void close() {
        int fd = m_fd;
        m_fd = -1;
        if (fd >= 0 && ::close(fd) != 0) throwErrno("close");
    }

private:
    int m_fd;
};

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throwErrno("write");
        bytes.remove_prefix(static_cast<size_t>(count));
    }
}

bool allZero(const char* bytes, size_t count) {
    static const char zeros[4096] = {};
    while (count > 0) {
        const size_t take = std::min(count, sizeof zeros);
        if (std::memcmp(bytes, zeros, take) != 0) return false;
        bytes += take;
        count -= take;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& machineFiles(GuestOS guest) {
    static const std::vector<std::string> macOS = {"disk.asif", "aux.img", "hardware-model.bin", "machine-identifier.bin",
                                                   "tools-connected"};
    static const std::vector<std::string> windows = {"disk.qcow2", "vars.fd", "tpm.state", "tools-connected",
                                                     "clipboard-delivered"};
    static const std::vector<std::string> linux = {"disk.asif", "efi-vars.bin", "first-start.img", "tools-connected",
                                                   "Image", "root.ext4", "disk.img"};
    switch (guest) {
    case GuestOS::macOS: return macOS;
    case GuestOS::windows: return windows;
    case GuestOS::linux: break;
    }
    return linux;
}

std::vector<std::string> transferFileNames(const fs::path& bundle, GuestOS guest) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& name : machineFiles(guest))
        if (name != "first-start.img" && fs::exists(bundle / name, error)) names.push_back(name);
    if (fs::exists(bundle / "base.json", error)) names.push_back("base.json");
    return names;
}

int64_t totalSize(const std::vector<std::string>& names, const fs::path& bundle) {
    int64_t total = 0;
    for (const auto& name : names) {
        std::error_code error;
        auto size = fs::file_size(bundle / name, error);
        if (!error) total += static_cast<int64_t>(size);
    }
    return total;
}

std::string entryHeader(const std::string& name, uint32_t mode, uint64_t size) { return AppleArchive::fileHeader(name, mode, size); }

MachineConfig transferConfiguration(MachineConfig config) {
    config.session.reset();
    config.sharedFolders.clear();
    if (config.ownNetwork) config.ownNetwork->bridgedInterface.reset();
    config.agentControlEnabled = true;
    config.startsAtLogin = false;
    if (config.isProvisioned) config.account.password.clear();
    return config;
}

void writeArchive(const fs::path& bundle, const std::vector<std::string>& names, const std::string& configuration,
                  const fs::path& temporary, const Progress& progress, const IsCancelled& isCancelled) {
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) throw TransferError("“" + temporary.stem().string() + "” couldn't be created.");
    AppleArchive::CompressedWriter writer([&](std::string_view bytes) { writeAll(out.get(), bytes); });
    const int64_t total = totalSize(names, bundle);
    const double divisor = total < 2 ? 1.0 : static_cast<double>(total);
    int64_t read = 0, reported = 0;
    std::unique_ptr<char[]> buffer(new char[piece]);
    for (const auto& name : names) {
        FileDescriptor in(::open((bundle / name).c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) throwErrno("open");
        struct stat status {};
        if (::fstat(in.get(), &status) != 0) throwErrno("fstat");
        const uint64_t size = static_cast<uint64_t>(status.st_size);
        writer.write(entryHeader(name, status.st_mode & 0777, size));
        for (uint64_t offset = 0; offset < size;) {
            if (isCancelled && isCancelled()) throw dispatch::Cancelled();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(piece, size - offset));
            size_t got = 0;
            while (got < want) {
                ssize_t count = ::pread(in.get(), buffer.get() + got, want - got, static_cast<off_t>(offset + got));
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) throwErrno("read");
                if (count == 0) {
                    errno = EIO;
                    throwErrno("read");
                }
                got += static_cast<size_t>(count);
            }
            writer.write(std::string_view(buffer.get(), want));
            offset += want;
            read += static_cast<int64_t>(want);
            if (read - reported >= writeProgressStep) {
                reported = read;
                if (progress) progress(static_cast<double>(read) / divisor);
            }
        }
    }
    writer.write(entryHeader("config.json", 0644, configuration.size()));
    writer.write(configuration);
    writer.finish();
    if (::fsync(out.get()) != 0) throwErrno("fsync");
    out.close();
}

void compressFiles(const fs::path& bundle, const std::vector<std::string>& names, const std::string& configuration,
                   const fs::path& destination, const Progress& progress, const IsCancelled& isCancelled) {
    fs::path temporary = destination;
    temporary += ".part";
    std::error_code ignored;
    fs::remove(temporary, ignored);
    try {
        writeArchive(bundle, names, configuration, temporary, progress, isCancelled);
        fs::rename(temporary, destination);
    } catch (...) {
        fs::remove(temporary, ignored);
        throw;
    }
}

void extractArchive(const fs::path& archive, const fs::path& destination, const std::set<std::string>& names,
                    const Progress& progress, const IsCancelled& isCancelled) {
    const int64_t size = static_cast<int64_t>(fs::file_size(archive));  // throws the file system's error
    const std::string shown = archive.filename().string();
    FileDescriptor in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw TransferError("“" + shown + "” couldn't be opened.");
    if (!fs::create_directory(destination)) throw std::system_error(EEXIST, std::generic_category(), destination.string());
    const double total = size < 2 ? 1.0 : static_cast<double>(size);
    int64_t read = 0, reported = 0;
    bool wasCancelled = false;
    AppleArchive::CompressedReader reader([&](char* into, size_t count) -> size_t {
        size_t done = 0;
        while (done < count) {
            ssize_t got = ::read(in.get(), into + done, count - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throwErrno("read");
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        if (isCancelled && isCancelled()) {
            wasCancelled = true;
            throw dispatch::Cancelled();
        }
        read += static_cast<int64_t>(done);
        if (read - reported >= readProgressStep) {
            reported = read;
            if (progress) progress(static_cast<double>(read) / total);
        }
        return done;
    });
    std::unique_ptr<char[]> buffer(new char[piece]);
    try {
        try {
            if (reader.atEnd()) return;
        } catch (const AppleArchive::FormatError&) {
            throw TransferError("“" + shown + "” isn't a VM compressed for transfer.");
        }
        while (!reader.atEnd()) {
            const AppleArchive::Header header = AppleArchive::readHeader(reader);
            // Only top-level regular files of an accepted name; links, folders and anything below a
            // folder are skipped, whatever they are called.
            const bool wanted = header.type == 'F' && header.path && header.path->find('/') == std::string::npos &&
                                names.contains(*header.path);
            uint64_t remaining = header.blobBytes();
            if (!wanted) {
                while (remaining > 0) {
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(piece, remaining));
                    reader.readExactly(buffer.get(), take);
                    remaining -= take;
                }
                continue;
            }
            FileDescriptor out(::open((destination / *header.path).c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(header.mode.value_or(0644) & 0777)));
            if (out.get() < 0) throwErrno("create");
            uint64_t offset = 0;
            for (const auto& [key, blobSize] : header.blobs) {
                for (uint64_t left = blobSize; left > 0;) {
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(piece, left));
                    reader.readExactly(buffer.get(), take);
                    left -= take;
                    if (key != "DAT") continue;
                    // Zeros stay holes: a sparse disk comes back sparse.
                    if (!allZero(buffer.get(), take)) {
                        for (size_t done = 0; done < take;) {
                            ssize_t count = ::pwrite(out.get(), buffer.get() + done, take - done, static_cast<off_t>(offset + done));
                            if (count < 0 && errno == EINTR) continue;
                            if (count <= 0) throwErrno("write");
                            done += static_cast<size_t>(count);
                        }
                    }
                    offset += take;
                }
            }
            if (::ftruncate(out.get(), static_cast<off_t>(offset)) != 0) throwErrno("truncate");
            out.close();
        }
    } catch (...) {
        if (wasCancelled) throw dispatch::Cancelled();
        throw;
    }
}

}  // namespace MachineTransfer
}  // namespace brisel
