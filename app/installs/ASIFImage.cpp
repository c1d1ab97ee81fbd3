#include "app/installs/ASIFImage.h"

#include "app/installs/ReleaseText.h"
#include "foundation/PropertyList.h"
#include "platform/tools/Tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

namespace brisel {

ASIFImageError::~ASIFImageError() = default;

namespace ASIFImage {

namespace fs = std::filesystem;

namespace {

std::mutex pathMutex;
fs::path& pathOverride() {
    static fs::path path;
    return path;
}

bool isWholeDiskName(std::string_view name) {
    if (!name.starts_with("disk") || name.size() == 4) return false;
    for (char c : name.substr(4))
        if (c < '0' || c > '9') return false;
    return true;
}

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

[[noreturn]] void throwErrno(int code) {
    throw std::system_error(code ? code : EIO, std::generic_category());
}

}  // namespace

fs::path diskutilPath() {
    {
        std::lock_guard lock(pathMutex);
        if (!pathOverride().empty()) return pathOverride();
    }
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("brisel-diskutil") : executable.parent_path() / "brisel-diskutil";
}

void setDiskutilPath(fs::path path) {
    std::lock_guard lock(pathMutex);
    pathOverride() = std::move(path);
}

std::string runDiskutil(const std::vector<std::string>& arguments) {
    tools::Outcome outcome = tools::run(diskutilPath().string(), arguments);
    if (outcome.status.succeeded()) return outcome.output;
    std::string command;
    for (size_t i = 0; i < arguments.size() && i < 2; ++i) command += (i ? " " : "") + arguments[i];
    const std::string said = trimmed(decodeUTF8(outcome.errors), " \t\r\n\v\f");
    if (said.empty()) throw ASIFImageError("diskutil " + command + " failed");
    throw ASIFImageError("diskutil " + command + " failed: " + said);
}

void create(const fs::path& image, int64_t size) {
    runDiskutil({"image", "create", "blank", "--format", "ASIF", "--fs", "None", "--size", std::to_string(size), image.string()});
}

std::string wholeDisk(std::string_view answer, const fs::path& image) {
    PropertyList root = PropertyList::decode(answer);
    if (root.is(PropertyList::Kind::dictionary)) {
        const auto& dictionary = root.dictionary();
        auto entities = dictionary.find("system-entities");
        if (entities != dictionary.end() && entities->second.is(PropertyList::Kind::array)) {
            for (const auto& entity : entities->second.array()) {
                if (!entity.is(PropertyList::Kind::dictionary)) continue;
                auto entry = entity.dictionary().find("dev-entry");
                if (entry == entity.dictionary().end() || !entry->second.is(PropertyList::Kind::string)) continue;
                const std::string& name = entry->second.string();
                if (isWholeDiskName(name) || (name.starts_with("/") && name.find('\0') == std::string::npos)) return name;
            }
        }
    }
    throw ASIFImageError("diskutil didn't say which device " + image.filename().string() + " is");
}

std::string attach(const fs::path& image, bool readOnly) {
    std::vector<std::string> arguments = {"image", "attach"};
    if (readOnly) arguments.push_back("--readOnly");
    arguments.insert(arguments.end(), {"--noMount", "--nobrowse", "--plist", image.string()});
    return wholeDisk(runDiskutil(arguments), image);
}

fs::path rawDevice(const std::string& device) {
    if (isWholeDiskName(device)) return "/dev/r" + device;
    return device;
}

void write(const fs::path& image, int64_t size, const std::function<void(int)>& body) {
    create(image, size);
    std::string device;
    try {
        device = attach(image, false);
    } catch (...) {
        removeQuietly(image);
        throw;
    }
    int fd = ::open(rawDevice(device).c_str(), O_WRONLY | O_CLOEXEC);
    std::exception_ptr failure;
    if (fd < 0) {
        failure = std::make_exception_ptr(std::system_error(errno ? errno : EIO, std::generic_category(), "open"));
    } else {
        try {
            body(fd);
            if (::fsync(fd) != 0) throwErrno(errno);
        } catch (...) {
            failure = std::current_exception();
        }
        ::close(fd);
    }
    if (failure) {
        try {
            runDiskutil({"eject", device});
        } catch (...) {
            // The body's failure is the one to report.
        }
        removeQuietly(image);
        std::rethrow_exception(failure);
    }
    try {
        runDiskutil({"eject", device});
    } catch (...) {
        removeQuietly(image);
        throw;
    }
}

}  // namespace ASIFImage
}  // namespace brisel
