#pragma once
// The PL031 real-time clock: host wall-clock seconds plus an offset the guest sets through RTCLR.
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace korvane {

class PL031 final : public MMIODevice, public Snapshotting {
public:
    // hostSeconds: whole seconds since 1970 UTC; the host's clock when empty.
    explicit PL031(uint64_t base, std::function<int64_t()> hostSeconds = {});
    ~PL031() override;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 4096; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    int64_t offsetFromHost() const { return m_offsetFromHost; }

private:
    int64_t now() const;
    const uint64_t m_base;
    std::function<int64_t()> m_hostSeconds;
    std::atomic<int64_t> m_offsetFromHost{0};
};

}  // namespace korvane
