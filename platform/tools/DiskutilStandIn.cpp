#include "platform/tools/DiskutilStandIn.h"

#include "foundation/PropertyList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace tools {

namespace fs = std::filesystem;

namespace {

int fail(std::string& errors, const std::string& sentence) {
    errors += sentence + "\n";
    return 1;
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

int create(const std::vector<std::string>& arguments, std::string& errors) {
    // image create blank --format ASIF --fs None --size N PATH
    if (arguments.size() != 10 || arguments[2] != "blank" || arguments[3] != "--format" || arguments[4] != "ASIF" ||
        arguments[5] != "--fs" || arguments[6] != "None" || arguments[7] != "--size")
        return fail(errors, "Usage: image create blank --format ASIF --fs None --size <bytes> <path>");
    int64_t size = 0;
    const std::string& text = arguments[8];
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (problem != std::errc() || end != text.data() + text.size() || size < 0)
        return fail(errors, "The size " + text + " is not a number of bytes.");
    const std::string& path = arguments[9];
    // Never over an existing file, and never through a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errors, "Could not create " + path + ": " + std::strerror(errno) + ".");
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(errors, "Could not size " + path + ": " + std::strerror(code) + ".");
    }
    ::close(fd);
    return 0;
}

int attach(const std::vector<std::string>& arguments, std::string& output, std::string& errors) {
    std::string path;
    bool plist = false;
    for (size_t i = 2; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--plist") plist = true;
        else if (word == "--readOnly" || word == "--noMount" || word == "--nobrowse") continue;
        else if (word.starts_with("--")) return fail(errors, "Unknown option " + word + ".");
        else if (path.empty()) path = word;
        else return fail(errors, "Only one image can be attached at a time.");
    }
    if (path.empty()) return fail(errors, "Usage: image attach [--readOnly] --noMount --nobrowse --plist <path>");
    if (!isRegularFile(path)) return fail(errors, "There is no disk image at " + path + ".");
    const std::string device = fs::absolute(path).lexically_normal().string();
    if (!plist) {
        output += device + "\n";
        return 0;
    }
    brisel::PropertyList::Dictionary entity;
    entity["dev-entry"] = brisel::PropertyList(device);
    entity["content-hint"] = brisel::PropertyList("ASIF");
    brisel::PropertyList::Dictionary root;
    root["system-entities"] = brisel::PropertyList(brisel::PropertyList::Array{brisel::PropertyList(entity)});
    auto bytes = brisel::PropertyList(root).encode(brisel::PropertyList::Format::xml);
    output.append(bytes.begin(), bytes.end());
    return 0;
}

}  // namespace

int diskutilStandIn(const std::vector<std::string>& arguments, std::string& output, std::string& errors) {
    if (arguments.size() >= 2 && arguments[0] == "image" && arguments[1] == "create") return create(arguments, errors);
    if (arguments.size() >= 2 && arguments[0] == "image" && arguments[1] == "attach") return attach(arguments, output, errors);
    if (arguments.size() == 2 && arguments[0] == "eject") {
        // An attached image is the file itself: there is nothing to detach, but the device must exist.
        if (!isRegularFile(arguments[1])) return fail(errors, "Unable to find disk " + arguments[1] + ".");
        return 0;
    }
    return fail(errors, "Unknown command.");
}

}  // namespace tools
