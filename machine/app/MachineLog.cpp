#include "machine/app/MachineLog.h"

#include "shared/model/SmallFunctions.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel {

namespace {

std::string withoutSlashes(std::string name) {
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

}  // namespace

std::string MachineLog::fileName(const std::string& machineName) { return withoutSlashes(machineName) + ".log"; }

std::string MachineLog::oldFileName(const std::string& machineName) {
    return withoutSlashes(machineName) + ".old.log";
}

std::string MachineLog::startLine(Date now, pid_t process) {
    return "\n--- " + formatISO8601(now) + " BriselMachine " + std::to_string(process) + "\n";
}

bool MachineLog::isNullDevice(int descriptor) {
    struct stat open {};
    struct stat null {};
    if (fstat(descriptor, &open) != 0 || stat("/dev/null", &null) != 0) return false;
    return open.st_dev == null.st_dev && open.st_ino == null.st_ino;
}

void MachineLog::open(const std::string& machineName) {
    if (!isNullDevice(2)) return;
    open(machineName, logsFolder(), 2);
}

void MachineLog::open(const std::string& machineName, const std::filesystem::path& folder, int descriptor) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const auto log = folder / fileName(machineName);
    struct stat info {};
    if (stat(log.c_str(), &info) == 0 && uint64_t(info.st_size) > sizeLimit) {
        const auto old = folder / oldFileName(machineName);
        std::filesystem::remove(old, ignored);
        std::filesystem::rename(log, old, ignored);
    }
    int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) return;
    if (file != descriptor) {
        dup2(file, descriptor);
        close(file);
    }
    std::string line = startLine(std::chrono::system_clock::now(), getpid());
    ssize_t written = write(descriptor, line.data(), line.size());
    (void)written;  // a log that can't be written to only means the process logs as before
}

}  // namespace brisel
