#pragma once
// The firmware configuration device in its memory-mapped form with the DMA interface: numbered
// items keyed by 16-bit selectors, named files from selector 0x20 upwards listed in item 0x19.
#include "hypervisor/device/MMIODevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

struct GuestMemory;

class FwCfg final : public MMIODevice {
public:
    using Bytes = std::vector<uint8_t>;
    using WriteHandler = std::function<void(const Bytes&)>;
    // Runs body once on the guest bytes [address, address + length) and returns true, or runs
    // nothing and returns false when any byte lies outside guest RAM.
    using GuestMemoryAccess = std::function<bool(uint64_t address, uint64_t length,
                                                 const std::function<void(std::span<uint8_t>)>& body)>;

    enum : uint16_t { signature = 0x0000, interfaceID = 0x0001, bootMenu = 0x000E, fileDirectory = 0x0019,
                      firstFile = 0x0020 };
    enum : uint32_t { controlError = 0x01, controlRead = 0x02, controlSkip = 0x04, controlSelect = 0x08,
                      controlWrite = 0x10 };

    explicit FwCfg(uint64_t base);
    ~FwCfg() override;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 24; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    void addFile(const std::string& name, Bytes content, WriteHandler writeHandler = {});
    std::optional<Bytes> fileData(const std::string& name) const;
    void replaceFileData(const std::string& name, Bytes content);
    std::optional<Bytes> item(uint16_t selector) const;
    uint64_t position() const { return m_position; }

    GuestMemoryAccess guestMemory;  // refuses every access until the machine sets it
    bool trace = false;

    // The access the machine hands over, built on the one checked doorway to RAM.
    static GuestMemoryAccess accessTo(const GuestMemory& memory);

private:
    void select(uint16_t selector);
    void runDMA(uint64_t descriptor);
    void rebuildDirectory();
    std::string itemName(uint16_t selector) const;
    const Bytes* selectedItem() const;

    const uint64_t m_base;
    std::map<uint16_t, Bytes> m_items;
    std::map<uint16_t, WriteHandler> m_writeHandlers;
    std::vector<std::pair<std::string, uint16_t>> m_files;
    uint16_t m_selected = 0;
    // Offset in the selected item. Guests choose the lengths it advances by, so it is unsigned and
    // saturates instead of overflowing.
    uint64_t m_position = 0;
    uint64_t m_dmaHigh = 0;
};

// Runs guest-chosen register accesses and DMA descriptors against a device over fake RAM.
void fuzzFwCfgDMA(std::span<const uint8_t> input);

}  // namespace korvane
