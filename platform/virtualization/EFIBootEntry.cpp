#include "platform/virtualization/EFIBootEntry.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"
#include "platform/virtualization/EFIVariableStore.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace virtualization {

namespace {

uint64_t get(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

void append(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// UTF-16 of a UTF-8 text, with its terminating zero (characters outside the basic plane as pairs).
std::vector<uint8_t> utf16(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = uint8_t(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            c = 0xFFFD;
            extra = 0;
        } else if (extra > 0) {
            c &= 0x3F >> extra;
            for (int k = 1; k <= extra; ++k) c = c << 6 | (uint8_t(text[i + size_t(k)]) & 0x3F);
        }
        i += size_t(extra) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            append(out, 0xD800 | (c >> 10), 2);
            append(out, 0xDC00 | (c & 0x3FF), 2);
        } else {
            append(out, c, 2);
        }
    }
    append(out, 0, 2);
    return out;
}

constexpr std::array<uint8_t, 16> globalVariable = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                                    0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
constexpr std::array<uint8_t, 16> efiSystemPartitionType = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                            0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint32_t nonVolatileBootRuntime = 0x7;
constexpr size_t headerSize = 60;  // an authenticated variable's header
constexpr uint16_t startId = 0x55AA;
constexpr uint8_t added = 0x3F, deletedMask = 0xFD;

size_t aligned(size_t at) { return (at + 3) & ~size_t(3); }

// Marks every live copy of the global variable `name` deleted; returns where free space starts.
size_t retire(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& name, size_t storeEnd) {
    size_t at = aligned(EFIVariableStoreLayout::volumeHeaderSize + EFIVariableStoreLayout::storeHeaderSize);
    while (at + headerSize <= storeEnd && get(&bytes[at], 2) == startId) {
        const uint32_t nameSize = uint32_t(get(&bytes[at + 36], 4)), dataSize = uint32_t(get(&bytes[at + 40], 4));
        if (nameSize > storeEnd || dataSize > storeEnd || at + headerSize + nameSize + dataSize > storeEnd)
            throw brisel::FoundationError("The EFI variable store holds a variable that runs past its end.");
        const bool same = nameSize == name.size() && std::memcmp(&bytes[at + 44], globalVariable.data(), 16) == 0 &&
                          std::memcmp(&bytes[at + headerSize], name.data(), name.size()) == 0;
        if (same && bytes[at + 2] == added) bytes[at + 2] &= deletedMask;
        at = aligned(at + headerSize + nameSize + dataSize);
    }
    return at;
}

size_t put(std::vector<uint8_t>& bytes, size_t at, size_t storeEnd, const std::vector<uint8_t>& name,
           const std::vector<uint8_t>& data) {
    std::vector<uint8_t> variable;
    append(variable, startId, 2);
    variable.push_back(added);
    variable.push_back(0);
    append(variable, nonVolatileBootRuntime, 4);
    variable.resize(variable.size() + 8 + 16 + 4, 0);  // monotonic count, time stamp, public key index
    append(variable, name.size(), 4);
    append(variable, data.size(), 4);
    variable.insert(variable.end(), globalVariable.begin(), globalVariable.end());
    variable.insert(variable.end(), name.begin(), name.end());
    variable.insert(variable.end(), data.begin(), data.end());
    if (at + variable.size() > storeEnd) throw brisel::FoundationError("The EFI variable store is full.");
    std::copy(variable.begin(), variable.end(), bytes.begin() + long(at));
    return aligned(at + variable.size());
}

}  // namespace

std::optional<GPTPartition> findEFISystemPartition(const std::function<bool(uint64_t, void*, size_t)>& read) {
    uint8_t header[92];
    if (!read(512, header, sizeof header) || std::memcmp(header, "EFI PART", 8) != 0) return std::nullopt;
    const uint64_t entriesLBA = get(header + 72, 8);
    const uint32_t count = uint32_t(get(header + 80, 4)), entrySize = uint32_t(get(header + 84, 4));
    if (entrySize < 128 || entrySize > 4096 || count == 0 || count > 4096 || entriesLBA > (uint64_t(1) << 40))
        return std::nullopt;
    std::optional<GPTPartition> first;
    std::vector<uint8_t> entry(entrySize);
    for (uint32_t i = 0; i < count; ++i) {
        if (!read(entriesLBA * 512 + uint64_t(i) * entrySize, entry.data(), entrySize)) return std::nullopt;
        static const std::array<uint8_t, 16> unused{};
        if (std::memcmp(entry.data(), unused.data(), 16) == 0) continue;
        GPTPartition partition;
        partition.number = i + 1;
        std::memcpy(partition.uniqueGUID.data(), entry.data() + 16, 16);
        partition.firstLBA = get(entry.data() + 32, 8);
        partition.lastLBA = get(entry.data() + 40, 8);
        if (partition.lastLBA < partition.firstLBA) continue;
        if (std::memcmp(entry.data(), efiSystemPartitionType.data(), 16) == 0) return partition;
        if (!first) first = partition;
    }
    return first;
}

std::vector<uint8_t> loadOption(const EFIBootEntry& entry) {
    std::vector<uint8_t> path;
    // Hard drive: partition number, start, size, signature, GPT, GUID signature.
    append(path, 0x04, 1);
    append(path, 0x01, 1);
    append(path, 42, 2);
    append(path, entry.partition.number, 4);
    append(path, entry.partition.firstLBA, 8);
    append(path, entry.partition.lastLBA - entry.partition.firstLBA + 1, 8);
    path.insert(path.end(), entry.partition.uniqueGUID.begin(), entry.partition.uniqueGUID.end());
    append(path, 0x02, 1);
    append(path, 0x02, 1);
    // File path, then the end of the path.
    std::vector<uint8_t> file = utf16(entry.file);
    append(path, 0x04, 1);
    append(path, 0x04, 1);
    append(path, 4 + file.size(), 2);
    path.insert(path.end(), file.begin(), file.end());
    append(path, 0x7F, 1);
    append(path, 0xFF, 1);
    append(path, 4, 2);

    std::vector<uint8_t> option;
    append(option, 1, 4);  // active
    append(option, path.size(), 2);
    std::vector<uint8_t> description = utf16(entry.description);
    option.insert(option.end(), description.begin(), description.end());
    option.insert(option.end(), path.begin(), path.end());
    if (!entry.arguments.empty()) {
        std::vector<uint8_t> arguments = utf16(entry.arguments);
        option.insert(option.end(), arguments.begin(), arguments.end());
    }
    return option;
}

void writeEFIBootEntry(const std::filesystem::path& store, const EFIBootEntry& entry) {
    using L = EFIVariableStoreLayout;
    std::vector<uint8_t> bytes;
    if (std::filesystem::exists(store)) {
        std::ifstream in(store, std::ios::binary);
        if (!in) throw brisel::FoundationError("The EFI variable store " + store.string() + " can't be read.");
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t whole = bytes.size();
    bool empty = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF || b == 0; });
    if (bytes.empty() || empty) {
        bytes = emptyEFIVariableStore();
        if (whole > bytes.size()) bytes.resize(whole, 0xFF);
    }
    if (bytes.size() < L::volumeSize ||
        std::memcmp(&bytes[L::volumeHeaderSize], L::authenticatedVariableStore.data(), 16) != 0)
        throw brisel::FoundationError("The file " + store.string() + " holds no EFI variable store of the firmware's kind.");
    const size_t storeEnd = L::volumeHeaderSize + size_t(get(&bytes[L::volumeHeaderSize + 16], 4));
    if (storeEnd > L::blockSize) throw brisel::FoundationError("The EFI variable store's size runs past its block.");

    const std::vector<uint8_t> bootName = utf16("Boot0000"), orderName = utf16("BootOrder");
    retire(bytes, bootName, storeEnd);
    size_t at = retire(bytes, orderName, storeEnd);
    at = put(bytes, at, storeEnd, bootName, loadOption(entry));
    put(bytes, at, storeEnd, orderName, {0x00, 0x00});
    brisel::writeFileAtomically(store, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace virtualization
