#pragma once
// The engine's adjustments of a running Windows guest: it recognises the kernel, turns the
// exception-history recorder off on every processor, has instruction-cache sweeps made by
// hypercall instead of interprocessor interrupts (and answers that hypercall), and gives the
// spin-count globals of ntdll in processes that run under the x64 emulator the engine's spin value.
// Only kernel data and those globals are written, never guest code. One per machine; every
// operation but the watcher runs on a vCPU thread with that vCPU's GuestCPU.
#include "hypervisor/engine/WindowsKernelSearch.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane {

class GuestCPU;

struct LockSpinGlobals {
    uint64_t ntdll = 0;
    std::vector<uint64_t> offsets;
    bool operator==(const LockSpinGlobals&) const = default;
};

class WindowsGuest {
public:
    // What the adjustments need of the machine.
    struct Hooks {
        std::function<uint64_t()> now;             // host absolute time in ticks
        uint64_t ticksPerSecond = 24'000'000;
        std::function<bool()> hasStopped;          // the machine has a stop reason
        std::function<std::vector<uint64_t>()> createdVCPUs;
        std::function<void(const std::vector<uint64_t>&)> exitVCPUs;  // makes them exit, one call
        std::function<void(const std::string&)> countExit;           // only while statistics are collected
    };
    struct Settings {
        uint32_t lockSpin = 1'000'000;
        bool keepsExceptionHistory = false;
        bool keepsIcacheIPIs = false;
        std::optional<std::string> icacheSwitchPath;
    };

    WindowsGuest(Settings settings, Hooks hooks);
    // Ends the watcher and waits for it.
    ~WindowsGuest();
    WindowsGuest(const WindowsGuest&) = delete;
    WindowsGuest& operator=(const WindowsGuest&) = delete;

    const Settings& settings() const { return m_settings; }
    // Whether the run loop calls windowsKernelCheck at all.
    bool checksKernel() const {
        return !(m_settings.keepsExceptionHistory && m_settings.keepsIcacheIPIs && m_settings.lockSpin == 0);
    }

    // Before every run of a vCPU; lastCheck is that vCPU thread's own.
    void windowsKernelCheck(GuestCPU& cpu, uint64_t& lastCheck);
    // After every cancelled exit.
    void relieveLockSpin(GuestCPU& cpu);
    // HVC #1; throws EngineError when X0 cannot be read or written.
    void handleHypercall(GuestCPU& cpu);
    // Before a save captures RAM: no saved machine depends on the hypercall.
    void withdrawSweepFlag(uint8_t* ram, uint64_t ramSize);

    std::optional<WindowsKernel> windowsKernel() const;
    std::optional<uint64_t> sweepFlagPhysical() const;
    std::optional<LockSpinGlobals> lockSpinGlobals() const;
    bool lockSpinWatching() const;
    // Marks vCPUs as asked to examine their process (what each watcher round does).
    void requestLockSpin(const std::vector<uint64_t>& vcpus);

private:
    std::optional<WindowsKernel> throttledSearch(GuestCPU& cpu);
    bool turnHistoryOff(GuestCPU& cpu, const WindowsKernel::Recorder& recorder);
    bool applySweepFlag(GuestCPU& cpu, const IcacheSweep& sweep);
    void startLockSpinWatcher();
    void watchLockSpin();
    void relieve(GuestCPU& cpu, uint64_t ntdll, uint64_t size, const std::string& process);

    const Settings m_settings;
    const Hooks m_hooks;

    mutable std::mutex m_kernelLock;
    std::optional<WindowsKernel> m_kernel;
    std::optional<uint64_t> m_sweepFlagPhysical;
    uint64_t m_nextSearch = 0;
    int m_unrecognized = 0;
    uint64_t m_vectors = 0;

    mutable std::mutex m_lockSpinLock;
    std::optional<LockSpinGlobals> m_globals;
    std::set<std::array<uint64_t, 2>> m_seen;
    std::set<uint64_t> m_pending;
    bool m_watching = false;

    std::mutex m_watcherLock;
    std::condition_variable m_watcherCondition;
    bool m_ending = false;
    std::thread m_watcher;
};

}  // namespace korvane
