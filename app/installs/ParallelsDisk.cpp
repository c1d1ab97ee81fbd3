#include "app/installs/ParallelsDisk.h"

#include "app/installs/OSImages.h"
#include "app/installs/ParallelsXML.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "platform/dispatch/Task.h"
#include "shared/model/SparseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;

ParallelsImportError::~ParallelsImportError() = default;

ParallelsImportError ParallelsImportError::make(Case kind, const std::string& name, Part part, const std::string& fileName) {
    const std::string quoted = "“" + name;
    std::string message;
    switch (kind) {
    case Case::unsupportedSystem: message = quoted + "” runs a system Brisel doesn't have yet. Brisel runs macOS, Windows and Linux."; break;
    case Case::running: message = quoted + "” is running in Parallels Desktop. Shut it down there, then import it."; break;
    case Case::suspended: message = "Please shut down “" + name + "” in Parallels Desktop before importing it into Brisel."; break;
    case Case::incomplete:
        switch (part) {
        case Part::hardDisk: message = quoted + "” is missing its hard disk, so it can't be imported."; break;
        case Part::diskDescriptor: message = quoted + "” is missing its disk descriptor, so it can't be imported."; break;
        case Part::diskSize: message = quoted + "” is missing its disk size, so it can't be imported."; break;
        case Part::diskImages: message = quoted + "” is missing its disk images, so it can't be imported."; break;
        case Part::file: message = quoted + "” is missing its " + fileName + ", so it can't be imported."; break;
        }
        break;
    case Case::encrypted:
        message = quoted + "” is encrypted. Turn off its encryption in Parallels Desktop (Configure › Security), then import it.";
        break;
    case Case::splitDisk:
        message = quoted + "” has a split disk. Merge it in Parallels Desktop first, with prl_disk_tool convert --merge.";
        break;
    case Case::unsupportedMac: message = quoted + "” needs a Mac model this Mac can't run."; break;
    case Case::notParallels: message = "This isn't a Parallels Desktop virtual machine. Choose one ending in .macvm or .pvm."; break;
    case Case::unsupportedDisk: message = "The VM's disk is in a format Brisel can't read."; break;
    }
    return ParallelsImportError(kind, part, message);
}

namespace {

using Error = ParallelsImportError;
using namespace ParallelsXML;

const std::string topDefault = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
const std::string chainEnd = "{00000000-0000-0000-0000-000000000000}";

[[noreturn]] void fileError(int code) { throw std::system_error(code, std::generic_category()); }

uint32_t little32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

bool allZero(const char* bytes, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word) return false;
    }
    for (; i < count; ++i)
        if (bytes[i]) return false;
    return true;
}

// Reads up to `count` bytes at `offset`; the rest stays as it was (zeros). False on a read error.
bool readAt(int fd, char* into, int64_t count, int64_t offset) {
    int64_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd, into + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += got;
    }
    return true;
}

}  // namespace

class ParallelsDisk::LayerReader {
public:
    LayerReader(const Layer& layer) {
        fd = ::open(layer.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fileError(ENOENT);
        if (layer.isPlain) return;
        unsigned char header[64];
        struct stat status {};
        const bool read = ::fstat(fd, &status) == 0 && ::pread(fd, header, 64, 0) == 64;
        const std::string magic(reinterpret_cast<const char*>(header), 16);
        const bool extended = magic == "WithouFreSpacExt";
        const uint64_t sectors = read ? little32(header + 28) : 0;
        if (!read || (!extended && magic != "WithoutFreeSpace") || little32(header + 16) != 2 || sectors == 0 ||
            sectors * 512 > uint64_t(clusterLimit))
            refuse();
        clusterSize = static_cast<int64_t>(sectors * 512);
        unit = extended ? *clusterSize : 512;
        const uint64_t entries = little32(header + 32);
        // The table must lie inside the file, and every cluster it names must start inside it.
        if (64 + entries * 4 > static_cast<uint64_t>(status.st_size)) refuse();
        table.resize(entries);
        if (entries && ::pread(fd, table.data(), entries * 4, 64) != static_cast<ssize_t>(entries * 4)) refuse();
        for (auto& entry : table) {
            entry = little32(reinterpret_cast<const unsigned char*>(&entry));
            if (entry && uint64_t(entry) * uint64_t(unit) >= static_cast<uint64_t>(status.st_size)) refuse();
        }
    }
    ~LayerReader() {
        if (fd >= 0) ::close(fd);
    }
    LayerReader(const LayerReader&) = delete;
    LayerReader& operator=(const LayerReader&) = delete;

    // The byte offset of cluster i in this file, when this layer holds it.
    std::optional<int64_t> locate(int64_t cluster, int64_t diskClusterSize) const {
        if (!clusterSize) return cluster * diskClusterSize;
        if (cluster >= static_cast<int64_t>(table.size()) || table[static_cast<size_t>(cluster)] == 0) return std::nullopt;
        return int64_t(table[static_cast<size_t>(cluster)]) * unit;
    }

    int fd = -1;
    std::optional<int64_t> clusterSize;
    std::vector<uint32_t> table;
    int64_t unit = 0;

private:
    [[noreturn]] void refuse() {
        ::close(fd);
        fd = -1;
        throw Error::make(Error::Case::unsupportedDisk);
    }
};

ParallelsDisk ParallelsDisk::read(const fs::path& folder, const std::string& name) {
    // No network, no entities replaced, no external subsets: the descriptor is the user's file.
    Document owner = parse(folder / "DiskDescriptor.xml");
    if (!owner) throw Error::make(Error::Case::incomplete, name, Error::Part::diskDescriptor);
    xmlDoc* document = owner.get();
    xmlNode* root = xmlDocGetRootElement(document);
    if (!root || std::strcmp(reinterpret_cast<const char*>(root->name), "Parallels_disk_image") != 0)
        throw Error::make(Error::Case::incomplete, name, Error::Part::diskDescriptor);

    const std::string engine = firstText(root, "Disk_Parameters/Encryption/Engine").value_or("");
    for (char c : engine)
        if (std::isxdigit(static_cast<unsigned char>(c)) && c != '0') throw Error::make(Error::Case::encrypted, name);
    auto storages = path(root, "StorageData/Storage");
    if (storages.size() != 1) throw Error::make(Error::Case::splitDisk, name);

    ParallelsDisk disk;
    auto sizeText = firstText(root, "Disk_Parameters/Disk_size");
    char* end = nullptr;
    errno = 0;
    const long long sectors = sizeText && !sizeText->empty() ? std::strtoll(sizeText->c_str(), &end, 10) : -1;
    if (!sizeText || sizeText->empty() || *end != '\0' || errno == ERANGE || sectors < 0 ||
        !std::isdigit(static_cast<unsigned char>(sizeText->front())))
        throw Error::make(Error::Case::incomplete, name, Error::Part::diskSize);
    if (sectors > std::numeric_limits<int64_t>::max() / 512) throw Error::make(Error::Case::unsupportedDisk);
    disk.size = sectors * 512;

    std::map<std::string, Layer> images;
    for (xmlNode* image : children(storages.front(), "Image")) {
        auto guid = firstText(image, "GUID"), file = firstText(image, "File"), type = firstText(image, "Type");
        // The image must be a file of the disk's own folder.
        if (!guid || !file || !isPlainName(*file)) continue;
        images[*guid] = Layer{folder / *file, type && *type == "Plain"};
    }
    std::map<std::string, std::string> parents;
    for (xmlNode* shot : path(root, "Snapshots/Shot")) {
        auto guid = firstText(shot, "GUID"), parent = firstText(shot, "ParentGUID");
        if (guid && parent) parents[*guid] = *parent;
    }
    std::string current = firstText(root, "Snapshots/TopGUID").value_or(topDefault);
    while (current != chainEnd) {
        auto image = images.find(current);
        if (image == images.end() || disk.layers.size() > images.size()) break;
        disk.layers.push_back(image->second);
        auto parent = parents.find(current);
        current = parent == parents.end() ? chainEnd : parent->second;
    }
    if (current != chainEnd || disk.layers.empty()) throw Error::make(Error::Case::incomplete, name, Error::Part::diskImages);
    return disk;
}

ParallelsDisk::Open ParallelsDisk::openLayers() const {
    Open open;
    for (const auto& layer : layers) open.readers.push_back(std::make_shared<LayerReader>(layer));
    for (const auto& reader : open.readers)
        if (reader->clusterSize) open.clusterSize = std::max(open.clusterSize, *reader->clusterSize);
    if (!open.clusterSize) open.clusterSize = 1 << 20;
    for (const auto& reader : open.readers)
        if (reader->clusterSize && *reader->clusterSize != open.clusterSize) throw Error::make(Error::Case::unsupportedDisk);
    return open;
}

int64_t ParallelsDisk::allocatedBytes() const {
    if (layers.size() == 1 && layers.front().isPlain)
        return std::min<int64_t>(static_cast<int64_t>(SparseFiles::dataBytes(layers.front().file)), size);
    Open open = openLayers();
    const int64_t clusters = (size + open.clusterSize - 1) / open.clusterSize;
    std::vector<bool> held(static_cast<size_t>(clusters));
    for (const auto& reader : open.readers) {
        if (reader->clusterSize) {
            for (int64_t i = 0; i < clusters && i < static_cast<int64_t>(reader->table.size()); ++i)
                if (reader->table[static_cast<size_t>(i)]) held[static_cast<size_t>(i)] = true;
            continue;
        }
        struct stat status {};
        if (::fstat(reader->fd, &status) != 0) continue;
        const off_t limit = std::min<off_t>(status.st_size, static_cast<off_t>(clusters * open.clusterSize));
        for (off_t at = 0; at < limit;) {
            off_t data = ::lseek(reader->fd, at, SEEK_DATA);
            if (data < 0 || data >= limit) break;
            off_t hole = ::lseek(reader->fd, data, SEEK_HOLE);
            if (hole < 0 || hole > limit) hole = limit;
            for (int64_t i = data / open.clusterSize; i <= (hole - 1) / open.clusterSize && i < clusters; ++i)
                held[static_cast<size_t>(i)] = true;
            at = hole;
        }
    }
    int64_t count = 0;
    for (bool bit : held) count += bit;
    return std::min(count * open.clusterSize, size);
}

std::optional<std::string> ParallelsDisk::read(const Open& open, int64_t offset, int64_t length) const {
    if (offset < 0 || offset >= size || length < 0) return std::nullopt;
    std::string result(static_cast<size_t>(std::min(length, size - offset)), '\0');
    for (int64_t done = 0; done < static_cast<int64_t>(result.size());) {
        const int64_t at = offset + done;
        const int64_t cluster = at / open.clusterSize;
        const int64_t within = at - cluster * open.clusterSize;
        const int64_t piece = std::min<int64_t>(open.clusterSize - within, static_cast<int64_t>(result.size()) - done);
        for (const auto& reader : open.readers) {
            if (auto start = reader->locate(cluster, open.clusterSize)) {
                if (!readAt(reader->fd, result.data() + done, piece, *start + within)) fileError(EIO);
                break;
            }
        }
        done += piece;
    }
    return result;
}

void ParallelsDisk::writeAll(const std::function<bool(const char*, int64_t, int64_t)>& sink, const Progress& progress,
                             const IsCancelled& isCancelled) const {
    Open open = openLayers();
    const int64_t clusters = (size + open.clusterSize - 1) / open.clusterSize;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(16384, static_cast<size_t>(open.clusterSize))),
                                                       std::free);
    if (!buffer) throw std::bad_alloc();
    for (int64_t i = 0; i < clusters; ++i) {
        if (i % 256 == 0) {
            if (isCancelled && isCancelled()) throw dispatch::Cancelled();
            if (progress) progress(static_cast<double>(i) / static_cast<double>(clusters));
        }
        std::optional<int64_t> start;
        const LayerReader* holder = nullptr;
        for (const auto& reader : open.readers)
            if ((start = reader->locate(i, open.clusterSize))) {
                holder = reader.get();
                break;
            }
        if (!holder) continue;
        const int64_t length = std::min(open.clusterSize, size - i * open.clusterSize);
        std::memset(buffer.get(), 0, static_cast<size_t>(length));
        if (!readAt(holder->fd, buffer.get(), length, *start)) fileError(EIO);
        if (allZero(buffer.get(), static_cast<size_t>(length))) continue;
        if (!sink(buffer.get(), length, i * open.clusterSize)) fileError(ENOSPC);
    }
    if (progress) progress(1.0);
}

void ParallelsDisk::writeRaw(int fd, const Progress& progress, const IsCancelled& isCancelled) const {
    writeAll(
        [fd](const char* bytes, int64_t length, int64_t offset) {
            return ::pwrite(fd, bytes, static_cast<size_t>(length), static_cast<off_t>(offset)) == length;
        },
        progress, isCancelled);
}

void ParallelsDisk::convert(korvane::QCOW2Disk& disk, const Progress& progress, const IsCancelled& isCancelled) const {
    writeAll([&disk](const char* bytes, int64_t length,
                     int64_t offset) { return disk.writeBuffer(bytes, static_cast<uint64_t>(length), static_cast<uint64_t>(offset)); },
             progress, isCancelled);
}

}  // namespace brisel
