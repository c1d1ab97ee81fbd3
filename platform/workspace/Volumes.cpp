#include "platform/workspace/Volumes.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace workspace {

namespace {

constexpr char bookmarkMagic[8] = {'B', 'R', 'S', 'L', 'B', 'M', 'K', '1'};

std::optional<std::string> tagOf(const std::string& device, const char* tag) {
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) != 0) cache = nullptr;
    char* value = blkid_get_tag_value(cache, tag, device.c_str());
    std::optional<std::string> result;
    if (value && *value) result = value;
    std::free(value);
    if (cache) blkid_put_cache(cache);
    return result;
}

std::string readSmallFile(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The block device of a mount: its source when that is a device node (btrfs and others report an
// anonymous device number in the table), else the device behind its number.
std::optional<std::string> blockDeviceOf(const Mount& mount) {
    struct stat info {};
    if (mount.source.rfind("/dev/", 0) == 0 && ::stat(mount.source.c_str(), &info) == 0 && S_ISBLK(info.st_mode)) {
        return mount.source;
    }
    return deviceNode(mount.device);
}

bool mountIsDevice(const Mount& mount, dev_t device) {
    if (mount.device == device) return true;
    struct stat info {};
    return mount.source.rfind("/dev/", 0) == 0 && ::stat(mount.source.c_str(), &info) == 0 && S_ISBLK(info.st_mode) &&
           info.st_rdev == device;
}

}  // namespace

std::optional<std::string> deviceUUID(const std::string& device) { return tagOf(device, "UUID"); }
std::optional<std::string> deviceLabel(const std::string& device) { return tagOf(device, "LABEL"); }

std::optional<std::string> deviceNode(dev_t device) {
    fs::path uevent = fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device))) / "uevent";
    std::ifstream in(uevent);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8 && line.find("..") == std::string::npos) {
            return "/dev/" + line.substr(8);
        }
    }
    return std::nullopt;
}

std::optional<std::string> volumeName(const fs::path& path, const MountTable& table) {
    auto mount = table.mountOf(path);
    if (!mount) return std::nullopt;
    if (auto node = blockDeviceOf(*mount)) {
        if (auto label = deviceLabel(*node)) return label;
    }
    std::string name = mount->mountPoint.filename().string();
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<bool> volumeIsInternal(const fs::path& path, const MountTable& table) {
    auto mount = table.mountOf(path);
    if (!mount) return std::nullopt;
    dev_t device = mount->device;
    struct stat info {};
    if (auto node = blockDeviceOf(*mount); node && ::stat(node->c_str(), &info) == 0) device = info.st_rdev;
    fs::path block = fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
    std::error_code error;
    if (!fs::exists(block, error)) return std::nullopt;
    // A partition carries no "removable" of its own: its disk, the parent folder in sysfs, does.
    fs::path resolved = fs::canonical(block, error);
    if (error) return std::nullopt;
    for (fs::path folder : {resolved, resolved.parent_path()}) {
        std::string value = readSmallFile(folder / "removable");
        if (value == "1") return false;
        if (value == "0") return true;
    }
    return std::nullopt;
}

std::optional<std::string> volumeType(const fs::path& path, const MountTable& table) {
    auto mount = table.mountOf(path);
    if (!mount) return std::nullopt;
    std::string type = mount->fileSystemType;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type;
}

std::optional<dev_t> volumeIdentifier(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

bool sameVolume(const fs::path& a, const fs::path& b) {
    auto first = volumeIdentifier(a);
    auto second = volumeIdentifier(b);
    return first && second && *first == *second;
}

std::vector<uint8_t> encodeBookmark(const BookmarkParts& parts) {
    std::vector<uint8_t> bytes(std::begin(bookmarkMagic), std::end(bookmarkMagic));
    auto append = [&](const std::string& text) {
        uint32_t length = uint32_t(text.size());
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(length >> shift));
        bytes.insert(bytes.end(), text.begin(), text.end());
    };
    append(parts.volumeUUID);
    append(parts.pathInVolume);
    return bytes;
}

std::optional<BookmarkParts> decodeBookmark(std::span<const uint8_t> bytes) {
    if (bytes.size() < sizeof bookmarkMagic || std::memcmp(bytes.data(), bookmarkMagic, sizeof bookmarkMagic) != 0) {
        return std::nullopt;
    }
    size_t offset = sizeof bookmarkMagic;
    auto take = [&](std::string& text) {
        if (bytes.size() - offset < 4) return false;
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= uint32_t(bytes[offset + size_t(i)]) << (8 * i);
        offset += 4;
        if (length > bytes.size() - offset || length > 4096) return false;
        text.assign(reinterpret_cast<const char*>(bytes.data()) + offset, length);
        offset += length;
        return true;
    };
    BookmarkParts parts;
    if (!take(parts.volumeUUID) || !take(parts.pathInVolume) || offset != bytes.size()) return std::nullopt;
    if (parts.volumeUUID.empty() || parts.pathInVolume.empty() || parts.pathInVolume[0] != '/') return std::nullopt;
    if (parts.volumeUUID.find('\0') != std::string::npos || parts.pathInVolume.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    for (const auto& part : fs::path(parts.pathInVolume)) {
        if (part == "..") return std::nullopt;
    }
    return parts;
}

std::optional<std::vector<uint8_t>> makeBookmark(const fs::path& path, const MountTable& table) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    auto mount = table.mountOf(canonical);
    if (!mount) return std::nullopt;
    auto node = blockDeviceOf(*mount);
    if (!node) return std::nullopt;
    auto uuid = deviceUUID(*node);
    if (!uuid) return std::nullopt;
    fs::path below = canonical.lexically_relative(mount->mountPoint);
    fs::path inVolume = mount->root / below;
    return encodeBookmark({*uuid, inVolume.lexically_normal().string()});
}

std::optional<fs::path> resolveBookmark(std::span<const uint8_t> bytes, const MountTable& table) {
    auto parts = decodeBookmark(bytes);
    if (!parts) return std::nullopt;
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) != 0) cache = nullptr;
    char* device = blkid_evaluate_tag("UUID", parts->volumeUUID.c_str(), &cache);
    std::optional<std::string> node;
    if (device) node = device;
    std::free(device);
    if (cache) blkid_put_cache(cache);
    if (!node) return std::nullopt;
    struct stat info {};
    if (::stat(node->c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
    fs::path inVolume(parts->pathInVolume);
    for (const Mount& mount : table.mounts()) {
        if (!mountIsDevice(mount, info.st_rdev)) continue;
        fs::path below = inVolume.lexically_relative(mount.root);
        if (below.empty() || *below.begin() == "..") continue;
        fs::path candidate = (mount.mountPoint / below).lexically_normal();
        if (candidate.string().size() > 1 && candidate.string().back() == '/') candidate = candidate.parent_path();
        std::error_code error;
        if (fs::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

void fuzzBookmark(std::span<const uint8_t> input) {
    if (auto parts = decodeBookmark(input)) {
        if (encodeBookmark(*parts) != std::vector<uint8_t>(input.begin(), input.end())) std::abort();
    }
}

}  // namespace workspace
