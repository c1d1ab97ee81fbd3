#pragma once
// A TPM 2.0 behind the Command Response Buffer interface. Commands run on the device's own serial
// queue through the process's TPM library, so a vCPU never waits for the TPM.
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dispatch {
class Queue;
}

namespace korvane {


class TPMCRB final : public MMIODevice, public Snapshotting {
public:
    static constexpr uint64_t bufferOffset = 0x80;
    static constexpr size_t bufferSize = 0xF80;

    enum class Startup { send, skip };
    // Starts the library on the state file; with Startup::send also sends TPM2_Startup(CLEAR).
    // Throws TPMLibrary::Failure.
    TPMCRB(uint64_t base, std::string stateFile, Startup startup);
    ~TPMCRB() override;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 4096; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Waits for queued commands, then terminates the library (machine stop or failed creation).
    void shutdown();
    // Waits until every queued command has finished.
    void drain();

private:
    uint32_t registerValue(uint64_t offset) const;  // with m_lock held
    void start();                                   // with m_lock held
    void count(const char* direction, int width);   // with m_lock held

    const uint64_t m_base;
    const std::string m_stateFile;
    mutable std::mutex m_lock;
    std::unique_ptr<dispatch::Queue> m_queue;
    std::array<uint8_t, bufferSize> m_buffer{};
    bool m_localityAssigned = false;
    bool m_idle = true;
    bool m_busy = false;
    bool m_cancelled = false;
    bool m_trace = false;
    std::map<std::string, int> m_bufferAccesses;
};

}  // namespace korvane
