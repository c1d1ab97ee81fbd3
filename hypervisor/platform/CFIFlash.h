#pragma once
// A NOR flash bank with the Intel/Sharp command set and a CFI query table, backed by a file mapped
// shared into host memory: every program or erase changes the file at once. The bank is 32 bits
// wide, two 16-bit devices side by side.
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <cstdint>
#include <functional>
#include <string>

namespace korvane {

class CFIFlash final : public MMIODevice, public Snapshotting {
public:
    enum class ModeKind { bufferData, array, status, identify, query, program, eraseSetup, lockSetup, bufferCount,
                          bufferConfirm };
    struct Mode {
        ModeKind kind = ModeKind::array;
        int64_t remaining = 0;  // data words still expected, for bufferData
        bool operator==(const Mode&) const = default;
    };
    static constexpr uint64_t eraseBlock = 0x40000;

    // Opens (creating, mode 0644) and maps the file; throws EngineError "open <path>" or "mmap <path>".
    CFIFlash(uint64_t base, uint64_t size, const std::string& path);
    ~CFIFlash() override;  // flushes the mapping to the file and unmaps it
    CFIFlash(const CFIFlash&) = delete;
    CFIFlash& operator=(const CFIFlash&) = delete;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return m_size; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    uint8_t* memory() const { return m_memory; }
    Mode mode() const { return m_mode; }
    static std::string modeName(const Mode& mode);

    // Called with true when the bank returns to read-array mode, false when it leaves it.
    std::function<void(bool)> onArrayMode;
    bool trace = false;

private:
    void setMode(Mode next);
    const uint64_t m_base;
    const uint64_t m_size;
    uint8_t* m_memory = nullptr;
    Mode m_mode;
};

}  // namespace korvane
