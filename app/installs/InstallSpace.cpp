#include "app/installs/InstallSpace.h"

#include "app/installs/ByteCount.h"
#include "app/installs/InstallError.h"
#include "platform/files/Files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <any>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace brisel::InstallSpace {

namespace fs = std::filesystem;

namespace {

int64_t saturatingAdd(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
    return a + b;
}

std::string amount(int64_t bytes) { return formatByteCount(bytes < 0 ? 0 : bytes); }

std::string lastComponent(const fs::path& url) {
    fs::path path = url.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.filename().string();
}

}  // namespace

Shortage::~Shortage() = default;

fs::path existingFolder(const fs::path& url) {
    fs::path path = url.lexically_normal();
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    std::error_code error;
    while (!fs::exists(path, error)) {
        auto count = std::distance(path.begin(), path.end());
        if (count < 2) break;
        path = path.parent_path();
    }
    return path;
}

std::optional<std::string> driveIdentifier(const fs::path& url) {
    struct stat status {};
    if (::stat(existingFolder(url).c_str(), &status) != 0) return std::nullopt;
    return std::to_string(static_cast<uint64_t>(status.st_dev));
}

std::optional<int64_t> volumeFree(const fs::path& url) {
    // Linux has no separate "capacity for important use": the space an unprivileged user may write.
    struct statvfs status {};
    if (::statvfs(existingFolder(url).c_str(), &status) != 0) return std::nullopt;
    unsigned __int128 bytes = static_cast<unsigned __int128>(status.f_bavail) * status.f_frsize;
    if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

bool supportsCloning(const fs::path& url) { return files::volumeClones(existingFolder(url)).value_or(false); }

std::string volumeName(const fs::path& url) {
    if (auto name = files::volumeName(existingFolder(url))) return *name;
    return lastComponent(url);
}

Volumes Volumes::live() { return Volumes{driveIdentifier, volumeFree, supportsCloning, volumeName}; }

Volumes Volumes::cached() {
    struct Cache {
        std::mutex lock;
        std::map<std::string, std::any> values;
    };
    auto cache = std::make_shared<Cache>();
    auto memo = [cache]<class T>(const char* prefix, std::function<T(const fs::path&)> query) {
        return std::function<T(const fs::path&)>([cache, prefix, query](const fs::path& url) -> T {
            std::string key = std::string(prefix) + ":" + url.lexically_normal().string();
            {
                std::lock_guard guard(cache->lock);
                if (auto found = cache->values.find(key); found != cache->values.end()) return std::any_cast<T>(found->second);
            }
            T value = query(url);
            std::lock_guard guard(cache->lock);
            cache->values[key] = value;
            return value;
        });
    };
    Volumes volumes;
    volumes.identifier = memo.operator()<std::optional<std::string>>("id", driveIdentifier);
    volumes.free = memo.operator()<std::optional<int64_t>>("free", volumeFree);
    volumes.clones = memo.operator()<bool>("clones", supportsCloning);
    volumes.name = memo.operator()<std::string>("name", volumeName);
    return volumes;
}

bool Volumes::canClone(const fs::path& source, const fs::path& target) const {
    return identifier(source) == identifier(target) && clones(target);
}

Room Room::make(const fs::path& folder, const fs::path& libraryRoot, Volumes volumes) {
    Room room;
    room.folder = folder;
    auto here = volumes.identifier(folder);
    auto library = volumes.identifier(libraryRoot);
    room.isMac = here && library && *here == *library;
    room.volumeName = volumes.name(folder);
    room.volumes = std::move(volumes);
    return room;
}

std::optional<Shortage> Room::shortage(int64_t needed, const std::string& what) const {
    auto available = volumes.free(folder);
    if (!available) return std::nullopt;
    int64_t required = saturatingAdd(needed, margin);
    if (*available >= required) return std::nullopt;
    std::string message = isMac ? "There isn't enough space on this Mac for " + what + ": it needs " + amount(required) +
                                      ", and " + amount(*available) + " is free."
                                : "There isn't enough space on “" + volumeName + "” for " + what + ": it needs " +
                                      amount(required) + ", and " + amount(*available) + " is free.";
    return Shortage(isMac, message);
}

std::exception_ptr Room::failure(std::exception_ptr error) const {
    std::error_code missing;
    if (!isMac && !fs::exists(folder, missing))
        return std::make_exception_ptr(
            InstallError::message("“" + volumeName + "” isn't connected. Connect it, then start the VM to go on."));
    if (!error)
        return std::make_exception_ptr(
            std::system_error(std::make_error_code(std::errc::io_error), "The file couldn't be saved"));
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
        if (failure.code().category() == std::generic_category() || failure.code().category() == std::system_category()) {
            if (failure.code().value() == ENOSPC) {
                return std::make_exception_ptr(InstallError::message(
                    isMac ? "This Mac is full. Make room, then start the VM to go on."
                          : "“" + volumeName + "” is full. Make room, then start the VM to go on."));
            }
        }
    } catch (...) {
    }
    return error;
}

bool Drive::hasRoom() const { return free >= saturatingAdd(needed, margin); }

std::string Drive::note(const std::string& systemName) const {
    int64_t required = saturatingAdd(needed, margin);
    if (isMac) return "This Mac has " + amount(free) + " free, and " + systemName + " needs about " + amount(required) + ".";
    return "“" + volumeName + "” has " + amount(free) + " free, and " + systemName + " needs about " + amount(required) +
           " there.";
}

std::string Drive::macNote(const std::string& systemName) const {
    return "This Mac will be down to about " + amount(saturatingAdd(free, -needed)) + " free while " + systemName +
           " installs. macOS works best with " + amount(10'000'000'000) + " or more free.";
}

std::vector<Drive> drives(const Availability& availability, const Origin& origin, const DownloadPlace& place,
                          const fs::path& library, const fs::path& machine, const fs::path& scratch,
                          const Volumes& volumes) {
    using Pair = std::pair<fs::path, int64_t>;
    std::vector<Pair> during, after;
    const int64_t image = availability.imageBytes;
    auto copy = [&](const fs::path& a, const fs::path& b) -> int64_t { return volumes.canClone(a, b) ? 0 : image; };
    auto atLeastZero = [](int64_t value) { return value < 0 ? 0 : value; };
    const int64_t have = atLeastZero(availability.downloadedBytes);
    switch (origin.kind) {
    case Origin::Kind::chosen:
        if (place.kind == DownloadPlace::Kind::baseOS) {
            during.push_back({library, copy(origin.file, library)});
            after.push_back({library, copy(origin.file, library)});
            after.push_back({machine, saturatingAdd(copy(library, machine), availability.diskBytes)});
        } else {
            after.push_back({machine, saturatingAdd(copy(origin.file, machine), availability.diskBytes)});
        }
        break;
    case Origin::Kind::kept:
        after.push_back({machine, saturatingAdd(copy(origin.file, machine), availability.diskBytes)});
        break;
    case Origin::Kind::download:
        switch (place.kind) {
        case DownloadPlace::Kind::baseOS:
            during.push_back({library, atLeastZero(saturatingAdd(saturatingAdd(image, availability.unpackBytes), -have))});
            after.push_back({library, atLeastZero(saturatingAdd(image, -have))});
            after.push_back({machine, saturatingAdd(copy(library, machine), availability.diskBytes)});
            break;
        case DownloadPlace::Kind::machine:
            during.push_back({machine, saturatingAdd(image, availability.unpackBytes)});
            after.push_back({machine, image});
            after.push_back({machine, availability.diskBytes});
            break;
        case DownloadPlace::Kind::folder: {
            fs::path folder = fs::path(place.path) / "";
            during.push_back({folder, saturatingAdd(image, availability.unpackBytes)});
            after.push_back({folder, image});
            after.push_back({machine, saturatingAdd(copy(folder, machine), availability.diskBytes)});
            break;
        }
        }
        break;
    }
    if (availability.scratchBytes > 0) after.push_back({scratch, availability.scratchBytes});

    auto keyOf = [&](const fs::path& folder) { return volumes.identifier(folder).value_or(folder.string()); };
    struct Sums {
        fs::path folder;
        int64_t during = 0, after = 0;
    };
    std::vector<std::string> order;
    std::map<std::string, Sums> sums;
    auto gather = [&](const std::vector<Pair>& pairs, bool isDuring) {
        for (const auto& [folder, bytes] : pairs) {
            std::string key = keyOf(folder);
            auto [entry, inserted] = sums.try_emplace(key, Sums{folder});
            if (inserted) order.push_back(key);
            int64_t& sum = isDuring ? entry->second.during : entry->second.after;
            sum = saturatingAdd(sum, bytes);
        }
    };
    gather(during, true);
    gather(after, false);
    const std::string libraryKey = keyOf(library);
    std::vector<Drive> result;
    for (const auto& key : order) {
        const Sums& entry = sums[key];
        Drive drive;
        drive.folder = entry.folder;
        drive.needed = std::max(entry.during, entry.after);
        drive.free = volumes.free(entry.folder).value_or(std::numeric_limits<int64_t>::max());
        drive.isMac = key == libraryKey;
        drive.volumeName = volumes.name(entry.folder);
        result.push_back(std::move(drive));
    }
    return result;
}

}  // namespace brisel::InstallSpace
