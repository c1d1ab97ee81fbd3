#include "shared/model/ModelFiles.h"

#include "shared/model/SnapshotWork.h"
#include "platform/files/Files.h"

#include <sys/stat.h>

namespace brisel {

namespace fs = std::filesystem;

const char* SnapshotWork::Cancelled::what() const noexcept { return "The snapshot was cancelled."; }

namespace {

std::string gigabytes(uint64_t bytes) {
    uint64_t tenths = (bytes + 50'000'000) / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

}  // namespace

std::optional<std::string> SnapshotSpace::shortageMessage() const {
    if (!free || *free >= needed) return std::nullopt;
    return "There isn't room for the snapshot on \xE2\x80\x9C" + volume + "\xE2\x80\x9D: it needs " +
           gigabytes(needed) + " and " + gigabytes(*free) + " are free. Free some space and try again.";
}

std::optional<std::string> SnapshotSpace::copyNote(const std::string& machineName) const {
    if (clones) return std::nullopt;
    return "\xE2\x80\x9C" + volume + "\xE2\x80\x9D isn't formatted as APFS, so this copies all " + gigabytes(copied) +
           " of \xE2\x80\x9C" + machineName + "\xE2\x80\x9D, which takes a while, and the snapshot takes that space.";
}

void cloneOrCopy(const fs::path& source, const fs::path& destination, SnapshotWork* work) {
    struct stat info {};
    bool isFolder = ::lstat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (isFolder) {
        files::copyItem(source, destination);
        return;
    }
    try {
        files::cloneFile(source, destination);
        return;
    } catch (const std::system_error& error) {
        int code = error.code().value();
        if (code != EOPNOTSUPP && code != ENOTSUP && code != EXDEV && !files::cloneUnsupported(code)) throw;
    }
    if (!work) {
        // A plain copy that keeps holes: a disk image's unused space stays unused.
        files::copySparse(source, destination);
        return;
    }
    files::CopyObserver observer;
    observer.progress = [work](uint64_t copied) {
        std::lock_guard guard(work->lock);
        work->current = copied;
    };
    observer.cancelled = [work] {
        std::lock_guard guard(work->lock);
        return work->cancelled;
    };
    try {
        files::copySparse(source, destination, observer);
    } catch (const files::CopyCancelled&) {
        throw SnapshotWork::Cancelled();
    } catch (...) {
        if (work->isCancelled()) throw SnapshotWork::Cancelled();
        throw;
    }
    std::error_code error;
    uint64_t size = fs::file_size(source, error);
    std::lock_guard guard(work->lock);
    work->done += error ? work->current : size;
    work->current = 0;
}

uint64_t itemSize(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error) return 0;
    if (fs::is_regular_file(status)) {
        uint64_t size = fs::file_size(path, error);
        return error ? 0 : size;
    }
    if (!fs::is_directory(status)) return 0;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code itemError;
        if (it->is_regular_file(itemError) && !it->is_symlink(itemError)) {
            uint64_t size = it->file_size(itemError);
            if (!itemError) total += size;
        }
    }
    return total;
}

std::optional<uint64_t> volumeSpace(const fs::path& path) { return files::volumeAvailableSpace(path); }

}  // namespace brisel
