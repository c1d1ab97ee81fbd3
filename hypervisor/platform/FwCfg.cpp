#include "hypervisor/platform/FwCfg.h"

#include "hypervisor/device/GuestMemory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace korvane {

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint32_t loadBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

FwCfg::FwCfg(uint64_t base) : m_base(base) {
    guestMemory = [](uint64_t, uint64_t, const std::function<void(std::span<uint8_t>)>&) { return false; };
    m_items[signature] = {'Q', 'E', 'M', 'U'};
    m_items[interfaceID] = {0x03, 0x00, 0x00, 0x00};
    m_items[bootMenu] = {0x01, 0x00};
    rebuildDirectory();
}

FwCfg::~FwCfg() = default;

FwCfg::GuestMemoryAccess FwCfg::accessTo(const GuestMemory& memory) {
    return [memory](uint64_t address, uint64_t length, const std::function<void(std::span<uint8_t>)>& body) {
        uint8_t* host = memory.pointer(address, length);
        if (!host) return false;
        body(std::span<uint8_t>(host, length));
        return true;
    };
}

void FwCfg::addFile(const std::string& name, Bytes content, WriteHandler writeHandler) {
    size_t selector = firstFile + m_files.size();
    if (selector > 0xFFFF) {
        std::fprintf(stderr, "fw_cfg: more files than selectors\n");
        std::abort();
    }
    m_items[uint16_t(selector)] = std::move(content);
    if (writeHandler)
        m_writeHandlers[uint16_t(selector)] = std::move(writeHandler);
    else
        m_writeHandlers.erase(uint16_t(selector));
    m_files.emplace_back(name, uint16_t(selector));
    rebuildDirectory();
}

std::optional<FwCfg::Bytes> FwCfg::fileData(const std::string& name) const {
    for (const auto& [fileName, selector] : m_files)
        if (fileName == name) return item(selector);
    return std::nullopt;
}

void FwCfg::replaceFileData(const std::string& name, Bytes content) {
    for (const auto& [fileName, selector] : m_files) {
        if (fileName == name) {
            m_items[selector] = std::move(content);
            return;
        }
    }
}

std::optional<FwCfg::Bytes> FwCfg::item(uint16_t selector) const {
    auto found = m_items.find(selector);
    if (found == m_items.end()) return std::nullopt;
    return found->second;
}

void FwCfg::rebuildDirectory() {
    Bytes directory;
    appendBigEndian(directory, m_files.size(), 4);
    for (const auto& [name, selector] : m_files) {
        auto found = m_items.find(selector);
        appendBigEndian(directory, found == m_items.end() ? 0 : found->second.size(), 4);
        appendBigEndian(directory, selector, 2);
        appendBigEndian(directory, 0, 2);
        uint8_t field[56] = {};
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), 55));
        directory.insert(directory.end(), field, field + 56);
    }
    m_items[fileDirectory] = std::move(directory);
}

std::string FwCfg::itemName(uint16_t selector) const {
    for (const auto& [name, fileSelector] : m_files)
        if (fileSelector == selector) return name;
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", selector);
    return text;
}

const FwCfg::Bytes* FwCfg::selectedItem() const {
    auto found = m_items.find(m_selected);
    return found == m_items.end() ? nullptr : &found->second;
}

void FwCfg::select(uint16_t selector) {
    m_selected = selector;
    m_position = 0;
    if (trace) std::fprintf(stderr, "[fw_cfg] select %s\n", itemName(selector).c_str());
}

uint64_t FwCfg::read(uint64_t offset, int width) {
    if (offset < 0x08) {
        const Bytes* item = selectedItem();
        uint64_t value = 0;
        int count = std::clamp(width, 0, 8);
        for (int i = 0; i < count; ++i) {
            uint64_t at = saturatingAdd(m_position, uint64_t(i));
            if (item && at < item->size()) value |= uint64_t((*item)[at]) << (8 * i);
        }
        m_position = saturatingAdd(m_position, uint64_t(count));
        return value;
    }
    if (offset == 0x10) return width == 8 ? 0x47464320554D4551ull : 0x554D4551u;
    if (offset == 0x14) return 0x47464320u;
    return 0;
}

void FwCfg::write(uint64_t offset, int width, uint64_t value) {
    if (offset == 0x08) {
        select(__builtin_bswap16(uint16_t(value)));
    } else if (offset == 0x10) {
        if (width == 8)
            runDMA(__builtin_bswap64(value));
        else
            m_dmaHigh = __builtin_bswap32(uint32_t(value));
    } else if (offset == 0x14) {
        runDMA(m_dmaHigh << 32 | __builtin_bswap32(uint32_t(value)));
    }
}

void FwCfg::runDMA(uint64_t descriptor) {
    uint32_t control = 0, length = 0;
    uint64_t address = 0;
    bool readable = guestMemory(descriptor, 16, [&](std::span<uint8_t> bytes) {
        // One copy of the descriptor; the guest may rewrite it while we work.
        uint8_t copy[16];
        std::memcpy(copy, bytes.data(), sizeof copy);
        control = loadBigEndian32(copy);
        length = loadBigEndian32(copy + 4);
        address = uint64_t(loadBigEndian32(copy + 8)) << 32 | loadBigEndian32(copy + 12);
    });
    if (control & controlSelect) select(uint16_t(control >> 16));
    if (trace)
        std::fprintf(stderr, "[fw_cfg] dma control 0x%x length %d item %s position %lld\n", control, int(length),
                     itemName(m_selected).c_str(), (long long)std::min<uint64_t>(m_position, INT64_MAX));

    bool error = false;
    const uint64_t total = length;
    const Bytes* item = selectedItem();
    uint64_t itemLength = item ? item->size() : 0;
    uint64_t available = m_position < itemLength ? std::min(itemLength - m_position, total) : 0;

    if (control & controlRead) {
        uint64_t position = m_position;
        bool done = guestMemory(address, total, [&](std::span<uint8_t> buffer) {
            std::memset(buffer.data(), 0, buffer.size());
            if (available) std::memcpy(buffer.data(), item->data() + position, available);
        });
        error = !done;
        m_position = saturatingAdd(m_position, total);
    } else if (control & controlSkip) {
        m_position = saturatingAdd(m_position, total);
    } else if (control & controlWrite) {
        auto handler = m_writeHandlers.find(m_selected);
        auto stored = m_items.find(m_selected);
        if (handler == m_writeHandlers.end() || stored == m_items.end()) {
            error = true;
        } else {
            uint64_t position = m_position;
            Bytes& bytes = stored->second;
            bool done = guestMemory(address, available, [&](std::span<uint8_t> buffer) {
                if (!buffer.empty()) std::memcpy(bytes.data() + position, buffer.data(), buffer.size());
            });
            error = !done;
            Bytes content = bytes;  // the handler may add or replace items
            handler->second(content);
        }
        m_position = saturatingAdd(m_position, total);
    }

    // A descriptor we could not read gets no status either: that address is not RAM we may write.
    if (!readable) return;
    uint8_t status[4] = {0, 0, 0, uint8_t(error ? 1 : 0)};
    guestMemory(descriptor, 4, [&](std::span<uint8_t> bytes) { std::memcpy(bytes.data(), status, 4); });
}

void fuzzFwCfgDMA(std::span<const uint8_t> input) {
    // Fake RAM of 64 KiB at 0x40000000 filled from the input; the input's first bytes also drive a
    // few register accesses. Both the descriptors and the buffers come from the guest.
    constexpr uint64_t ramBase = 0x40000000;
    std::vector<uint8_t> ram(0x10000);
    size_t filled = std::min(ram.size(), input.size());
    if (filled) std::memcpy(ram.data(), input.data(), filled);
    GuestMemory memory{ramBase, ram.size(), ram.data()};

    FwCfg device(0x9020000);
    device.guestMemory = FwCfg::accessTo(memory);
    device.addFile("etc/ramfb", FwCfg::Bytes(28, 0), [](const FwCfg::Bytes&) {});
    device.addFile("etc/acpi/tables", FwCfg::Bytes(300, 0xAB));
    size_t at = 0;
    auto next = [&](size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes && at < input.size(); ++i, ++at) value = value << 8 | input[at];
        return value;
    };
    for (int step = 0; step < 64 && at < input.size(); ++step) {
        uint8_t kind = uint8_t(next(1));
        switch (kind % 5) {
        case 0: device.write(0x08, 2, next(2)); break;
        case 1: device.read(uint64_t(next(1) % 24), 1 << (next(1) % 4)); break;
        case 2: device.write(0x10, 8, __builtin_bswap64(ramBase + next(2))); break;
        case 3:
            device.write(0x10, 4, next(4));
            device.write(0x14, 4, next(4));
            break;
        case 4: device.write(next(1) % 24, 1 << (next(1) % 4), next(8)); break;
        }
    }
}

}  // namespace korvane
