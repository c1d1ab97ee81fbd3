#pragma once
// The PL011 UART: transmits every byte the guest writes through onOutput at once and hands bytes
// received from the host to the guest. Its line carries the receive interrupt (raised while input
// waits) and the transmit interrupt (latched by each byte written, cleared by the guest).
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

namespace korvane {

class PL011 final : public MMIODevice, public Snapshotting {
public:
    explicit PL011(uint64_t base);
    ~PL011() override;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 4096; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    // Host side: bytes for the guest to read.
    void receive(std::span<const uint8_t> bytes);

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Both are called without the lock held; set them before the guest runs.
    std::function<void(uint8_t)> onOutput;
    std::function<void(bool)> onInterrupt;

private:
    // With m_lock held: the raised interrupts the mask lets through, which drive the line.
    uint32_t maskedStatus() const;
    bool lineLevel() const;
    void notify(bool level);

    const uint64_t m_base;
    std::mutex m_lock;
    std::deque<uint8_t> m_input;
    uint32_t m_interruptMask = 0;
    uint32_t m_rawStatus = 0;
    uint32_t m_control = 0x300;
    uint32_t m_lineControl = 0;
    uint32_t m_integerBaud = 0;
    uint32_t m_fractionalBaud = 0;
};

}  // namespace korvane
