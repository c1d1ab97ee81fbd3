#pragma once
// What each vCPU was doing, for diagnosing a hung or crashed guest: registers, virtual timer and
// interrupt-controller state, a report of how the translation tables map an address, and the
// 64 KiB of code around the PC; plus a one-shot hardware breakpoint on the guest's synchronous
// exception vector that reports the first exception reaching it. Everything runs on the vCPU's
// own thread. Code and RAM dumps can hold the guest's secrets: they are written with mode 0600,
// by default into the user's private folder.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane {

class GuestCPU;

class CPUDumps {
public:
    // dumpPath: where the latest 64 KiB code dump goes; "dump.bin" in the private folder when empty.
    explicit CPUDumps(std::filesystem::path dumpPath = {});

    // Marks every listed vCPU; the owner then makes them exit, and each dumps at that exit.
    void requestDumps(const std::vector<uint64_t>& vcpus);
    // True (once) when this vCPU was asked to dump.
    bool takePending(uint64_t vcpu);

    // index: the vCPU's index, -1 when unknown. ramBase/ramSize: for the RAM file of CPU 0.
    void dumpCPU(GuestCPU& cpu, int64_t index);
    void armVectorBreakpoint(GuestCPU& cpu);
    void reportCaughtException(GuestCPU& cpu);
    // "TCR=0x.. T0SZ=.. L0[..]@0x..=0x.. ..." through the lower-half tables.
    static std::string describeTableWalk(GuestCPU& cpu, uint64_t address);

    const std::filesystem::path& dumpPath() const { return m_dumpPath; }
    // Host settings.
    std::optional<std::filesystem::path> dumpRAMPath;
    std::atomic<bool> catchExceptions{false};
    std::atomic<uint64_t> breakpointAddress{0};

private:
    std::filesystem::path m_dumpPath;
    std::mutex m_dumpLock;
    std::set<uint64_t> m_pendingDumps;
};

}  // namespace korvane
