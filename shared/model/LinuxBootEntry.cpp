#include "shared/model/LinuxBootEntry.h"

#include "shared/model/UEFIVariables.h"
#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "platform/virtualization/EFIVariableStore.h"

#include <unicode/unistr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace brisel::LinuxBootEntry {

namespace fs = std::filesystem;

namespace {

constexpr std::array<uint8_t, 16> espType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint64_t lbaLimit = uint64_t(1) << 40;

uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) { return le32(b, at) | (uint64_t(le32(b, at + 4)) << 32); }

struct Partition {
    uint32_t number;
    uint64_t start;
    uint64_t sectors;
    std::array<uint8_t, 16> signature;
};

std::optional<Partition> findESP(const Reader& read) {
    std::vector<uint8_t> header = read(512, 512);
    if (header.size() != 512 || std::memcmp(header.data(), "EFI PART", 8) != 0) return std::nullopt;
    uint64_t entryLBA = le64(header, 72);
    uint32_t count = le32(header, 80);
    uint32_t entrySize = le32(header, 84);
    if (entrySize < 128 || entrySize > 4096 || count < 1 || count > 1024 || entryLBA >= lbaLimit) return std::nullopt;
    std::vector<uint8_t> entries = read(entryLBA * 512, uint64_t(entrySize) * count);
    uint64_t examined = std::min<uint64_t>(count, entries.size() / entrySize);
    for (uint64_t i = 0; i < examined; ++i) {
        size_t at = size_t(i * entrySize);
        if (!std::equal(espType.begin(), espType.end(), entries.begin() + ptrdiff_t(at))) continue;
        uint64_t first = le64(entries, at + 32), last = le64(entries, at + 40);
        if (last < first || last >= lbaLimit) return std::nullopt;
        Partition p{uint32_t(i + 1), first, last - first + 1, {}};
        std::copy(entries.begin() + ptrdiff_t(at + 16), entries.begin() + ptrdiff_t(at + 32), p.signature.begin());
        return p;
    }
    return std::nullopt;
}

struct Entry {
    std::string name;
    bool isDirectory = false;
    uint32_t cluster = 0;
    uint32_t size = 0;
};

std::string utf16ToUTF8(const std::vector<uint16_t>& units) {
    icu::UnicodeString text(reinterpret_cast<const char16_t*>(units.data()), int32_t(units.size()));
    std::string out;
    text.toUTF8String(out);  // unpaired surrogates become U+FFFD
    return out;
}

std::string validUTF8(const uint8_t* bytes, size_t size) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(bytes), int32_t(size)));
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string trimmed(std::string text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    return text.substr(start);
}

std::string lowerASCII(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool sameName(const std::string& a, const std::string& b) {
    icu::UnicodeString x = icu::UnicodeString::fromUTF8(a), y = icu::UnicodeString::fromUTF8(b);
    return x.caseCompare(y, 0) == 0;
}

class FAT {
public:
    static std::optional<FAT> mount(const Reader& read, uint64_t offset) {
        std::vector<uint8_t> boot = read(offset, 512);
        if (boot.size() != 512 || boot[510] != 0x55 || boot[511] != 0xAA) return std::nullopt;
        uint64_t bytesPerSector = le16(boot, 11);
        uint64_t sectorsPerCluster = boot[13];
        uint64_t reserved = le16(boot, 14);
        uint64_t fats = boot[16];
        uint64_t rootEntries = le16(boot, 17);
        uint64_t total = le16(boot, 19);
        if (total == 0) total = le32(boot, 32);
        uint64_t small = le16(boot, 22);
        uint64_t perFAT = small != 0 ? small : le32(boot, 36);
        if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
            return std::nullopt;
        if (sectorsPerCluster == 0 || (sectorsPerCluster & (sectorsPerCluster - 1)) != 0 || fats == 0 || perFAT == 0)
            return std::nullopt;
        uint64_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
        uint64_t overhead = fats * perFAT + reserved + rootSectors;
        if (total <= overhead) return std::nullopt;
        FAT fat;
        fat.m_read = read;
        fat.m_clusterCount = (total - overhead) / sectorsPerCluster;
        if (small != 0) {
            fat.m_bits = fat.m_clusterCount < 4085 ? 12 : 16;
        } else {
            fat.m_bits = 32;
            fat.m_rootCluster = le32(boot, 44);
            if (fat.m_rootCluster < 2) return std::nullopt;
        }
        fat.m_fatStart = offset + reserved * bytesPerSector;
        fat.m_rootStart = fat.m_fatStart + bytesPerSector * perFAT * fats;
        fat.m_dataStart = fat.m_rootStart + rootSectors * bytesPerSector;
        fat.m_rootSize = fat.m_bits == 32 ? 0 : rootSectors * bytesPerSector;
        fat.m_clusterSize = bytesPerSector * sectorsPerCluster;
        return fat;
    }

    std::vector<Entry> list(const Entry* directory) const {
        std::vector<uint8_t> bytes;
        if (!directory || directory->cluster == 0) {
            if (m_bits == 32) bytes = chain(m_rootCluster, 1 << 20);
            else bytes = m_read(m_rootStart, m_rootSize);
        } else {
            bytes = chain(directory->cluster, 1 << 20);
        }
        return parseDirectory(bytes);
    }

    std::vector<uint8_t> readFile(const Entry& file, uint64_t limit) const {
        std::vector<uint8_t> bytes = chain(file.cluster, limit);
        if (bytes.size() > file.size) bytes.resize(file.size);
        return bytes;
    }

private:
    std::optional<uint64_t> next(uint64_t n) const {
        if (m_bits == 16) {
            std::vector<uint8_t> b = m_read(m_fatStart + 2 * n, 2);
            if (b.size() < 2) return std::nullopt;
            uint16_t v = le16(b, 0);
            return v >= 0xFFF8 ? std::nullopt : std::optional<uint64_t>(v);
        }
        if (m_bits == 12) {
            std::vector<uint8_t> b = m_read(m_fatStart + n + n / 2, 2);
            if (b.size() < 2) return std::nullopt;
            uint16_t v = le16(b, 0);
            v = (n & 1) ? uint16_t(v >> 4) : uint16_t(v & 0xFFF);
            return v > 0xFF7 ? std::nullopt : std::optional<uint64_t>(v);
        }
        std::vector<uint8_t> b = m_read(m_fatStart + 4 * n, 4);
        if (b.size() < 4) return std::nullopt;
        uint32_t v = le32(b, 0) & 0x0FFFFFFF;
        return v > 0x0FFFFFF7 ? std::nullopt : std::optional<uint64_t>(v);
    }

    std::vector<uint8_t> chain(uint64_t first, uint64_t limit) const {
        std::vector<uint8_t> out;
        std::set<uint64_t> visited;
        std::optional<uint64_t> cluster = first;
        while (cluster && *cluster >= 2 && *cluster <= m_clusterCount + 1 && visited.insert(*cluster).second) {
            if (out.size() >= limit) break;
            std::vector<uint8_t> bytes = m_read(m_dataStart + (*cluster - 2) * m_clusterSize, m_clusterSize);
            out.insert(out.end(), bytes.begin(), bytes.end());
            cluster = next(*cluster);
        }
        return out;
    }

    std::vector<Entry> parseDirectory(const std::vector<uint8_t>& bytes) const {
        std::vector<Entry> entries;
        std::map<int, std::vector<uint16_t>> parts;
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const uint8_t* e = &bytes[at];
            if (e[0] == 0x00) break;
            if (e[0] == 0xE5) {
                parts.clear();
                continue;
            }
            uint8_t attributes = e[11];
            if ((attributes & 0x3F) == 0x0F) {
                int number = e[0] & 0x1F;
                if (number == 0) continue;
                std::vector<uint16_t> units;
                for (int offset : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
                    units.push_back(uint16_t(e[offset] | (e[offset + 1] << 8)));
                parts[number] = units;
                continue;
            }
            if (attributes & 0x08) {
                parts.clear();
                continue;
            }
            std::string name;
            bool complete = !parts.empty();
            if (complete) {
                int highest = parts.rbegin()->first;
                for (int n = 1; n <= highest; ++n)
                    if (!parts.count(n)) complete = false;
            }
            if (complete) {
                std::vector<uint16_t> units;
                for (const auto& [number, part] : parts) units.insert(units.end(), part.begin(), part.end());
                auto end = std::find_if(units.begin(), units.end(), [](uint16_t u) { return u == 0 || u == 0xFFFF; });
                units.erase(end, units.end());
                name = utf16ToUTF8(units);
            } else {
                std::string base = trimmed(validUTF8(e, 8));
                std::string extension = trimmed(validUTF8(e + 8, 3));
                if (e[12] & 0x08) base = lowerASCII(base);
                if (e[12] & 0x10) extension = lowerASCII(extension);
                name = extension.empty() ? base : base + "." + extension;
            }
            parts.clear();
            if (name == "." || name == "..") continue;
            Entry entry;
            entry.name = name;
            entry.isDirectory = attributes & 0x10;
            uint32_t high = m_bits == 32 ? uint32_t(e[20] | (e[21] << 8)) << 16 : 0;
            entry.cluster = high | uint32_t(e[26] | (e[27] << 8));
            entry.size = uint32_t(e[28]) | (uint32_t(e[29]) << 8) | (uint32_t(e[30]) << 16) | (uint32_t(e[31]) << 24);
            entries.push_back(entry);
        }
        return entries;
    }

    Reader m_read;
    int m_bits = 0;
    uint64_t m_clusterSize = 0;
    uint64_t m_clusterCount = 0;
    uint64_t m_fatStart = 0;
    uint64_t m_dataStart = 0;
    uint64_t m_rootStart = 0;
    uint64_t m_rootSize = 0;
    uint64_t m_rootCluster = 0;
};

const Entry* named(const std::vector<Entry>& entries, const std::string& name) {
    for (const auto& entry : entries)
        if (sameName(entry.name, name)) return &entry;
    return nullptr;
}

struct CSVLine {
    std::string file;
    std::string label;
};

std::optional<CSVLine> parseCSV(std::vector<uint8_t> bytes) {
    std::string text;
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::vector<uint16_t> units;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) units.push_back(uint16_t(bytes[i] | (bytes[i + 1] << 8)));
        text = utf16ToUTF8(units);
    } else {
        text = validUTF8(bytes.data(), bytes.size());
    }
    // Lines end at any newline character.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    std::string line;
    int32_t start = 0;
    for (int32_t i = 0; i <= unicode.length(); ++i) {
        UChar c = i < unicode.length() ? unicode.charAt(i) : u'\n';
        if (c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
            std::string candidate;
            unicode.tempSubStringBetween(start, i).toUTF8String(candidate);
            start = i + 1;
            if (!candidate.empty()) {
                line = candidate;
                break;
            }
        }
    }
    if (line.empty()) return std::nullopt;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t comma = line.find(',', from);
        fields.push_back(trimmed(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (fields.size() < 2 || fields[0].empty() || fields[0].find_first_of("\\/") != std::string::npos)
        return std::nullopt;
    return CSVLine{fields[0], fields[1]};
}

struct Volume {
    Partition partition;
    FAT fat;
    std::vector<Entry> efiFolders;
};

std::optional<Volume> openEFI(const Reader& read) {
    auto partition = findESP(read);
    if (!partition) return std::nullopt;
    auto fat = FAT::mount(read, partition->start * 512);
    if (!fat) return std::nullopt;
    std::vector<Entry> root = fat->list(nullptr);
    const Entry* efi = named(root, "EFI");
    if (!efi || !efi->isDirectory) return std::nullopt;
    std::vector<Entry> folders;
    for (const auto& entry : fat->list(efi))
        if (entry.isDirectory) folders.push_back(entry);
    return Volume{*partition, *fat, folders};
}

bool removableLoader(const Volume& volume) {
    const Entry* boot = named(volume.efiFolders, "BOOT");
    return boot && named(volume.fat.list(boot), "BOOTAA64.EFI");
}

void appendUTF16(std::vector<uint8_t>& out, const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < unicode.length(); ++i) {
        UChar unit = unicode.charAt(i);
        out.push_back(uint8_t(unit));
        out.push_back(uint8_t(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

template <class T>
void appendLE(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

}  // namespace

std::optional<Loader> findLoader(const Reader& read) {
    auto volume = openEFI(read);
    if (!volume) return std::nullopt;
    if (removableLoader(*volume)) return std::nullopt;
    std::optional<Loader> chosen;
    bool chosenFromCSV = false;
    for (const auto& folder : volume->efiFolders) {
        if (sameName(folder.name, "BOOT")) continue;
        std::vector<Entry> files;
        for (const auto& entry : volume->fat.list(&folder))
            if (!entry.isDirectory) files.push_back(entry);
        std::optional<std::pair<std::string, std::string>> candidate;  // file, label
        bool fromCSV = false;
        if (const Entry* csv = named(files, "BOOTAA64.CSV")) {
            auto line = parseCSV(volume->fat.readFile(*csv, std::min<uint64_t>(csv->size, 65536)));
            if (line) {
                if (const Entry* target = named(files, line->file)) {
                    candidate = {{target->name == line->file ? line->file : line->file,
                                  line->label.empty() ? folder.name : line->label}};
                    fromCSV = true;
                }
            }
        }
        if (!candidate) {
            for (const char* name : {"shimaa64.efi", "grubaa64.efi", "systemd-bootaa64.efi"}) {
                if (const Entry* file = named(files, name)) {
                    candidate = {{file->name, folder.name}};
                    break;
                }
            }
        }
        if (!candidate) continue;
        if (!chosen || (fromCSV && !chosenFromCSV)) {
            Loader loader;
            loader.partition = volume->partition.number;
            loader.start = volume->partition.start;
            loader.sectors = volume->partition.sectors;
            loader.signature = volume->partition.signature;
            loader.path = "\\EFI\\" + folder.name + "\\" + candidate->first;
            loader.label = candidate->second;
            chosen = loader;
            chosenFromCSV = fromCSV;
        }
    }
    return chosen;
}

bool hasRemovableMediaLoader(const Reader& read) {
    auto volume = openEFI(read);
    return volume && removableLoader(*volume);
}

std::vector<uint8_t> Loader::loadOption() const {
    std::vector<uint8_t> path16;
    appendUTF16(path16, path);
    std::vector<uint8_t> device;
    device.insert(device.end(), {0x04, 0x01, 0x2A, 0x00});
    appendLE(device, partition);
    appendLE(device, start);
    appendLE(device, sectors);
    device.insert(device.end(), signature.begin(), signature.end());
    device.push_back(0x02);
    device.push_back(0x02);
    device.insert(device.end(), {0x04, 0x04});
    appendLE(device, uint16_t(4 + path16.size()));
    device.insert(device.end(), path16.begin(), path16.end());
    device.insert(device.end(), {0x7F, 0xFF, 0x04, 0x00});

    std::vector<uint8_t> option;
    appendLE(option, uint32_t(1));
    appendLE(option, uint16_t(device.size()));
    appendUTF16(option, label);
    option.insert(option.end(), device.begin(), device.end());
    if (!arguments.empty()) appendUTF16(option, arguments);
    return option;
}

std::optional<Loader> loaderAt(const Reader& read, const std::string& path, const std::string& label) {
    auto partition = findESP(read);
    if (!partition) return std::nullopt;
    Loader loader;
    loader.partition = partition->number;
    loader.start = partition->start;
    loader.sectors = partition->sectors;
    loader.signature = partition->signature;
    loader.path = path;
    loader.label = label;
    return loader;
}

void makeVariableStore(const fs::path& path, const Loader& loader) {
    std::error_code error;
    fs::remove(path, error);
    virtualization::createEFIVariableStore(path);
    std::string bytes = readFileContents(path, 64u << 20);
    std::vector<uint8_t> store(bytes.begin(), bytes.end());
    store = UEFIVariables::set({{"Boot0000", loader.loadOption()}, {"BootOrder", {0x00, 0x00}}}, std::move(store));
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(store.data()), store.size()));
}

void setBootEntry(const fs::path& path, const Loader& loader) {
    std::error_code error;
    if (fs::exists(path, error) && fs::file_size(path, error) > 0) {
        try {
            std::string bytes = readFileContents(path, 64u << 20);
            std::vector<uint8_t> store(bytes.begin(), bytes.end());
            store = UEFIVariables::set({{"Boot0000", loader.loadOption()}, {"BootOrder", {0x00, 0x00}}}, std::move(store));
            writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(store.data()), store.size()));
            return;
        } catch (const std::exception&) {
            // Not a store this code can read (an erased flash, for one): start a fresh one.
        }
    }
    makeVariableStore(path, loader);
}

Reader fileReader(const fs::path& path) {
    auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
    });
    if (*fd < 0) throw FoundationError::system("open the disk", path, errno);
    return [fd, path](uint64_t offset, uint64_t count) {
        std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(count, 64u << 20)));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::pread(*fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FoundationError::system("read the disk", path, errno);
            if (n == 0) break;
            done += size_t(n);
        }
        bytes.resize(done);
        return bytes;
    };
}

void fuzzFindLoader(std::span<const uint8_t> input) {
    Reader reader = [input](uint64_t offset, uint64_t count) {
        if (offset >= input.size()) return std::vector<uint8_t>();
        uint64_t take = std::min<uint64_t>(count, input.size() - offset);
        return std::vector<uint8_t>(input.begin() + ptrdiff_t(offset), input.begin() + ptrdiff_t(offset + take));
    };
    auto loader = findLoader(reader);
    if (loader) (void)loader->loadOption();
    (void)hasRemovableMediaLoader(reader);
}

}  // namespace brisel::LinuxBootEntry
