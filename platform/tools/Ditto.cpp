#include "platform/tools/Ditto.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace tools {

namespace {

bool addItem(archive* zip, const fs::path& item, const std::string& name) {
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return true;  // links and devices stay out
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), S_ISDIR(info.st_mode) ? (name + "/").c_str() : name.c_str());
    archive_entry_set_filetype(entry.get(), S_ISDIR(info.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), info.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    archive_entry_set_size(entry.get(), S_ISREG(info.st_mode) ? info.st_size : 0);
    if (archive_write_header(zip, entry.get()) != ARCHIVE_OK) return false;
    if (S_ISREG(info.st_mode)) {
        int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        char buffer[1 << 16];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            if (archive_write_data(zip, buffer, size_t(n)) != n) {
                ::close(fd);
                return false;
            }
        }
        ::close(fd);
        if (n < 0) return false;
        return true;
    }
    std::vector<fs::path> children;
    std::error_code error;
    for (fs::directory_iterator it(item, error); !error && it != fs::directory_iterator(); it.increment(error))
        children.push_back(it->path());
    if (error) return false;
    std::sort(children.begin(), children.end());
    for (const auto& child : children)
        if (!addItem(zip, child, name + "/" + child.filename().string())) return false;
    return true;
}

}  // namespace

int ditto(const std::vector<std::string>& arguments) {
    static const std::set<std::string> ignored = {"--norsrc", "--noextattr", "--noqtn", "--noacl"};
    bool create = false, zipFormat = false, keepParent = false;
    std::vector<std::string> paths;
    for (const auto& argument : arguments) {
        if (argument == "-c") create = true;
        else if (argument == "-k") zipFormat = true;
        else if (argument == "--keepParent") keepParent = true;
        else if (ignored.contains(argument)) continue;
        else if (!argument.empty() && argument[0] == '-') return 64;
        else paths.push_back(argument);
    }
    if (!create || !zipFormat || !keepParent || paths.size() != 2) return 64;
    fs::path source = fs::path(paths[0]).lexically_normal();
    if (source.filename().empty()) source = source.parent_path();
    const std::string& destination = paths[1];

    std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(), archive_write_free);
    bool written = archive_write_set_format_zip(zip.get()) == ARCHIVE_OK &&
                   archive_write_open_filename(zip.get(), destination.c_str()) == ARCHIVE_OK &&
                   addItem(zip.get(), source, source.filename().string()) &&
                   archive_write_close(zip.get()) == ARCHIVE_OK;
    if (!written) {
        std::fprintf(stderr, "ditto: %s: %s\n", source.c_str(),
                     archive_error_string(zip.get()) ? archive_error_string(zip.get()) : "can't be read");
        zip.reset();
        ::unlink(destination.c_str());
        return 1;
    }
    return 0;
}

}  // namespace tools
