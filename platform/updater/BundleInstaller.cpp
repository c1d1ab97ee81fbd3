#include "platform/updater/BundleInstaller.h"

#include "platform/updater/UpdateFeed.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace updater {

namespace {

// The entry's path below the archive's one top folder, or none when it must not be written.
std::optional<fs::path> safeRelative(const std::string& name, std::string& top) {
    fs::path path = fs::path(name).lexically_normal();
    if (path.empty() || path.is_absolute()) return std::nullopt;
    for (const auto& part : path)
        if (part == "..") return std::nullopt;
    auto first = path.begin();
    if (first == path.end()) return std::nullopt;
    std::string head = first->string();
    if (!head.ends_with(".app")) return std::nullopt;
    if (top.empty()) top = head;
    if (head != top) return std::nullopt;
    return path.lexically_relative(head);
}

// A link stays inside the bundle when its target, taken from the link's own folder, never climbs
// out of the bundle.
bool linkStaysInside(const fs::path& relativeLink, const std::string& target) {
    fs::path t(target);
    if (t.is_absolute()) return false;
    fs::path resolved = (relativeLink.parent_path() / t).lexically_normal();
    return !resolved.empty() && *resolved.begin() != "..";
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

void extractBundle(std::span<const uint8_t> bytes, const fs::path& destination) {
    if (fs::exists(destination)) throw UpdateError("The update's folder is in the way: " + destination.string());
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        throw UpdateError("The update isn't an archive.");
    std::string top;
    try {
        fs::create_directories(destination);
        archive_entry* entry = nullptr;
        int status;
        size_t entries = 0;
        while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
            if (++entries > 100000) throw UpdateError("The update has too many files.");
            const char* name = archive_entry_pathname(entry);
            auto relative = safeRelative(name ? name : "", top);
            if (!relative) throw UpdateError(std::string("The update holds an entry outside the app: ") + (name ? name : ""));
            fs::path target = relative->empty() || *relative == "." ? destination : destination / *relative;
            mode_t type = archive_entry_filetype(entry);
            mode_t permissions = archive_entry_perm(entry) & 0755;
            if (type == AE_IFDIR) {
                fs::create_directories(target);
            } else if (type == AE_IFREG) {
                fs::create_directories(target.parent_path());
                int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, permissions | 0600);
                if (fd < 0) throw UpdateError("The update couldn't be unpacked: " + target.string());
                const void* block;
                size_t size;
                la_int64_t offset;
                int read;
                bool ok = true;
                while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                    if (::pwrite(fd, block, size, offset) != ssize_t(size)) ok = false;
                }
                ok = ok && read == ARCHIVE_EOF && ::fsync(fd) == 0;
                ::close(fd);
                if (!ok) throw UpdateError("The update is damaged.");
            } else if (type == AE_IFLNK) {
                const char* linkTarget = archive_entry_symlink(entry);
                if (!linkTarget || !linkStaysInside(*relative, linkTarget))
                    throw UpdateError(std::string("The update holds a link outside the app: ") + name);
                fs::create_directories(target.parent_path());
                fs::create_symlink(linkTarget, target);
            } else {
                throw UpdateError(std::string("The update holds a file of a kind an app doesn't have: ") + name);
            }
        }
        if (status != ARCHIVE_EOF) throw UpdateError("The update is damaged.");
        if (top.empty()) throw UpdateError("The update holds no app.");
    } catch (const UpdateError&) {
        removeQuietly(destination);
        throw;
    } catch (const std::exception& error) {
        removeQuietly(destination);
        throw UpdateError(std::string("The update couldn't be unpacked: ") + error.what());
    }
}

fs::path stagedPath(const fs::path& bundle) { return fs::path(bundle.string() + ".new"); }

fs::path stageUpdate(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                     std::span<const uint8_t> publicKey, const fs::path& bundle) {
    if (!signatureIsValid(archive, signature, publicKey)) throw UpdateError("The update isn't signed by Brisel's maker.");
    fs::path staged = stagedPath(bundle);
    removeQuietly(staged);
    extractBundle(archive, staged);
    return staged;
}

void swapStaged(const fs::path& staged, const fs::path& bundle) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        removeQuietly(staged);
        throw UpdateError(std::string("The update couldn't take the app's place: ") + std::strerror(error));
    }
    // The old bundle now sits at the staged name.
    removeQuietly(staged);
}

void installUpdate(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                   std::span<const uint8_t> publicKey, const fs::path& bundle) {
    swapStaged(stageUpdate(archive, signature, publicKey, bundle), bundle);
}

void fuzzArchive(std::span<const uint8_t> input) {
    static const fs::path folder = fs::temp_directory_path() / ("brisel-fuzz-archive-" + std::to_string(::getpid()));
    removeQuietly(folder);
    try {
        extractBundle(input, folder);
    } catch (const UpdateError&) {
    }
    removeQuietly(folder);
}

}  // namespace updater
