#include "shared/model/UEFIVariables.h"

#include "shared/model/DecodingError.h"
#include "platform/virtualization/EFIVariableStore.h"

#include <array>
#include <cstring>
#include <optional>

namespace brisel::UEFIVariables {

namespace {

constexpr std::array<uint8_t, 16> authenticatedStore = virtualization::EFIVariableStoreLayout::authenticatedVariableStore;
constexpr std::array<uint8_t, 16> plainStore = {0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41,
                                                0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
// 8BE4DF61-93CA-11D2-AA0D-00E098032B8C in stored byte order.
constexpr std::array<uint8_t, 16> globalVendor = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                                  0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
constexpr uint16_t startID = 0x55AA;
constexpr uint8_t stateAdded = 0x3F;
constexpr uint8_t stateDeletedMask = 0xFD;  // clearing bit 1 marks a variable deleted
constexpr uint8_t stateInDeletedTransition = 0xFE;

uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint64_t get64(std::span<const uint8_t> b, size_t at) { return get32(b, at) | (uint64_t(get32(b, at + 4)) << 32); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct Layout {
    size_t storeStart;  // the variable store header
    size_t storeEnd;
    size_t headerSize;  // of one variable: 60 authenticated, 32 plain
    size_t nameSizeAt;  // offsets inside a variable header
    size_t dataSizeAt;
    size_t vendorAt;
};

std::optional<Layout> parse(std::span<const uint8_t> b) {
    if (b.size() < 0x48 || std::memcmp(&b[0x28], "_FVH", 4) != 0) return std::nullopt;
    uint64_t volumeLength = get64(b, 0x20);
    uint16_t headerLength = get16(b, 0x30);
    if (headerLength < 0x48 || volumeLength > b.size() || headerLength + 0x1CULL > volumeLength) return std::nullopt;
    size_t store = headerLength;
    Layout layout{};
    layout.storeStart = store;
    if (std::memcmp(&b[store], authenticatedStore.data(), 16) == 0) {
        layout.headerSize = 60;
        layout.nameSizeAt = 36;
        layout.dataSizeAt = 40;
        layout.vendorAt = 44;
    } else if (std::memcmp(&b[store], plainStore.data(), 16) == 0) {
        layout.headerSize = 32;
        layout.nameSizeAt = 8;
        layout.dataSizeAt = 12;
        layout.vendorAt = 16;
    } else {
        return std::nullopt;
    }
    uint32_t size = get32(b, store + 16);
    if (size < 0x1C || store + size > volumeLength || b[store + 20] != 0x5A || b[store + 21] != 0xFE) return std::nullopt;
    layout.storeEnd = store + size;
    return layout;
}

size_t align4(size_t value) { return (value + 3) & ~size_t(3); }

struct Found {
    size_t at;
    size_t next;
    std::string name;  // UTF-16 narrowed; names here are ASCII
    bool global;
    bool live;
    size_t dataAt;
    size_t dataSize;
};

// Walks the variables; stops at the first slot that is not a variable (erased space).
template <class F>
size_t walk(std::span<const uint8_t> b, const Layout& l, F visit) {
    size_t at = align4(l.storeStart + 0x1C);
    while (at + l.headerSize <= l.storeEnd && get16(b, at) == startID) {
        uint32_t nameSize = get32(b, at + l.nameSizeAt);
        uint32_t dataSize = get32(b, at + l.dataSizeAt);
        size_t nameAt = at + l.headerSize;
        if (nameSize > l.storeEnd || dataSize > l.storeEnd || nameAt + nameSize + dataSize > l.storeEnd) break;
        Found found{at, align4(nameAt + nameSize + dataSize), {}, false, false, nameAt + nameSize, dataSize};
        for (size_t i = 0; i + 1 < nameSize; i += 2) {
            uint16_t unit = get16(b, nameAt + i);
            if (unit == 0) break;
            found.name.push_back(unit < 0x80 ? char(unit) : '?');
        }
        found.global = std::memcmp(&b[at + l.vendorAt], globalVendor.data(), 16) == 0;
        uint8_t state = b[at + 2];
        found.live = state == stateAdded || state == (stateAdded & stateInDeletedTransition);
        visit(found);
        at = found.next;
    }
    return at;
}

}  // namespace

std::vector<uint8_t> set(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& variables,
                         std::vector<uint8_t> store) {
    auto layout = parse(store);
    if (!layout) throw BriselError("the firmware variable store is not one Brisel can read");
    for (const auto& variable : variables) {
        const std::string& name = variable.first;
        const std::vector<uint8_t>& value = variable.second;
        size_t end = walk(store, *layout, [&](const Found& found) {
            if (found.global && found.live && found.name == name) store[found.at + 2] &= stateDeletedMask;
        });
        std::vector<uint8_t> name16;
        for (char c : name) {
            name16.push_back(uint8_t(c));
            name16.push_back(0);
        }
        name16.push_back(0);
        name16.push_back(0);
        size_t total = layout->headerSize + name16.size() + value.size();
        if (end + total > layout->storeEnd) throw BriselError("the firmware variable store is full");
        for (size_t i = end; i < end + total; ++i)
            if (store[i] != 0xFF) throw BriselError("the firmware variable store is damaged");
        std::fill(store.begin() + ptrdiff_t(end), store.begin() + ptrdiff_t(end + layout->headerSize), 0);
        store[end] = uint8_t(startID);
        store[end + 1] = uint8_t(startID >> 8);
        store[end + 2] = stateAdded;
        put32(store, end + 4, 7);  // non-volatile, boot-service and runtime access
        put32(store, end + layout->nameSizeAt, uint32_t(name16.size()));
        put32(store, end + layout->dataSizeAt, uint32_t(value.size()));
        std::memcpy(&store[end + layout->vendorAt], globalVendor.data(), 16);
        std::copy(name16.begin(), name16.end(), store.begin() + ptrdiff_t(end + layout->headerSize));
        std::copy(value.begin(), value.end(), store.begin() + ptrdiff_t(end + layout->headerSize + name16.size()));
    }
    return store;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> globalVariables(std::span<const uint8_t> store) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> list;
    auto layout = parse(store);
    if (!layout) return list;
    walk(store, *layout, [&](const Found& found) {
        if (found.global && found.live)
            list.emplace_back(found.name, std::vector<uint8_t>(store.begin() + ptrdiff_t(found.dataAt),
                                                               store.begin() + ptrdiff_t(found.dataAt + found.dataSize)));
    });
    return list;
}

}  // namespace brisel::UEFIVariables
