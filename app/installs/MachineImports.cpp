#include "app/installs/MachineImports.h"

#include "app/installs/ParallelsDisk.h"
#include "app/library/ImportProgress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace brisel {

namespace {

struct Noted {
    dev_t device;
    ino_t inode;
    bool writingOnly;
};

bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor's open flags from fdinfo ("flags:\t0100002", octal); none when unreadable.
std::optional<long> openFlags(const fs::path& fdinfo) {
    std::ifstream in(fdinfo);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flags:", 0) != 0) continue;
        try {
            return std::stol(line.substr(6), nullptr, 8);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

bool filesInUse(const std::vector<fs::path>& anyOpen, const std::vector<fs::path>& openForWriting) {
    return filesInUse(anyOpen, openForWriting, "/proc");
}

bool filesInUse(const std::vector<fs::path>& anyOpen, const std::vector<fs::path>& openForWriting, const fs::path& proc) {
    std::vector<Noted> noted;
    auto note = [&](const std::vector<fs::path>& files, bool writingOnly) {
        for (const auto& file : files) {
            struct stat info {};
            if (::stat(file.c_str(), &info) == 0) noted.push_back({info.st_dev, info.st_ino, writingOnly});
        }
    };
    note(anyOpen, false);
    note(openForWriting, true);
    if (noted.empty()) return false;
    std::string self = std::to_string(::getpid());
    std::error_code error;
    for (fs::directory_iterator process(proc, error); !error && process != fs::directory_iterator();
         process.increment(error)) {
        std::string pid = process->path().filename().string();
        if (!isNumber(pid) || pid == self || pid == "0") continue;
        std::error_code listError;
        for (fs::directory_iterator fd(process->path() / "fd", listError); !listError && fd != fs::directory_iterator();
             fd.increment(listError)) {
            struct stat info {};
            if (::stat(fd->path().c_str(), &info) != 0) continue;  // follows the descriptor to its file
            for (const Noted& file : noted) {
                if (file.device != info.st_dev || file.inode != info.st_ino) continue;
                if (!file.writingOnly) return true;
                auto flags = openFlags(process->path() / "fdinfo" / fd->path().filename());
                if (flags && (*flags & O_ACCMODE) != O_RDONLY) return true;
            }
        }
    }
    return false;
}

ImportRequest ImportRequest::make(const std::filesystem::path& bundle, std::optional<std::filesystem::path> location) {
    ImportRequest request{UUID::random(), std::exception_ptr(), std::move(location)};
    try {
        request.result = ParallelsVM::read(bundle);
    } catch (...) {
        request.result = std::current_exception();
    }
    return request;
}

void writeExpandedDisk(const ParallelsDisk& disk, int fd, const std::function<void(double)>& progress,
                       const ImportCancellation& cancellation) {
    disk.writeRaw(fd, progress, [&cancellation] { return cancellation.isCancelled(); });
    // The whole disk reaches the drive before the machine counts as imported; fsync is the full
    // flush here.
    if (::fsync(fd) != 0) throw std::system_error(EIO, std::generic_category(), "The disk couldn't be written.");
}

}  // namespace brisel
