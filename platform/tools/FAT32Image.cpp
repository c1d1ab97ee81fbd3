#include "platform/tools/FAT32Image.h"

#include "platform/tools/Tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tools {

namespace fs = std::filesystem;

namespace {

void check(const std::string& tool, const Outcome& outcome) {
    if (!outcome.status.succeeded()) throw Failure(tool, outcome.status, outcome.errors);
}

}  // namespace

uint64_t fat32ImageSizeMiB(uint64_t contentBytes) {
    // FAT32 needs 65,525 clusters at least; 4 KiB clusters plus slack for the tables and the
    // per-file rounding.
    const uint64_t content = (contentBytes + (1u << 20) - 1) >> 20;
    return std::max<uint64_t>(300, content + content / 10 + 64);
}

void makeFAT32Image(const fs::path& image, const fs::path& folder, const std::string& volumeName) {
    // Gather regular files and folders only; anything else stays out of the volume.
    uint64_t bytes = 0;
    std::vector<fs::path> links;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        fs::file_status status = it->symlink_status();
        if (fs::is_regular_file(status)) {
            bytes += it->file_size();
        } else if (fs::is_directory(status)) {
            continue;
        } else {
            links.push_back(it->path());
            if (fs::is_directory(status) || fs::is_symlink(status)) it.disable_recursion_pending();
        }
    }
    for (const auto& link : links) fs::remove(link);

    const uint64_t sizeMiB = fat32ImageSizeMiB(bytes);
    std::error_code error;
    fs::remove(image, error);
    try {
        {
            int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + image.string());
            int result = ::ftruncate(fd, off_t(sizeMiB << 20));
            int code = errno;
            ::close(fd);
            if (result != 0) throw std::system_error(code, std::generic_category(), "size " + image.string());
        }
        check("sfdisk", run("sfdisk", {"--quiet", "--no-reread", "--no-tell-kernel", image.string()},
                            "label: dos\nstart=2048, type=c, bootable\n"));
        std::string label;
        for (char c : volumeName) {
            if (label.size() == 11) break;
            label.push_back(char(std::toupper(static_cast<unsigned char>(c))));
        }
        const uint64_t sectors = ((sizeMiB << 20) - (1u << 20)) / 512;
        std::vector<std::string> format = {"-F", "32", "-S", "512", "-s", "8", "--offset", "2048", "-n",
                                           label.empty() ? "NO NAME" : label, image.string(),
                                           std::to_string(sectors / 2)};
        check("mkfs.fat", run("mkfs.fat", format));
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().string());
        std::sort(entries.begin(), entries.end());
        if (!entries.empty()) {
            const std::string target = image.string() + "@@1M";
            std::vector<std::string> copy = {"-i", target, "-s", "-p", "-Q", "-D", "o"};
            copy.insert(copy.end(), entries.begin(), entries.end());
            copy.push_back("::/");
            check("mcopy", run("mcopy", copy));
        }
    } catch (...) {
        fs::remove(image, error);
        throw;
    }
}

}  // namespace tools
