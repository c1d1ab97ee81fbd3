// Saving a running machine into a folder and building one from it: the machine's side of the
// saved session (its record, the RAM image, the interrupt controller and the devices' states), the
// per-vCPU work that captures registers on each vCPU's own thread, and the start of a restored
// machine. Also the small operations its owner uses on the battery, location and audio devices.
#include "hypervisor/engine/Machine.h"

#include "hypervisor/engine/CPUDumps.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/USBTablet.h"
#include "hypervisor/usb/XHCIController.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/HypervisorStatus.h"
#include "hypervisor/engine/MachineSnapshot.h"
#include "hypervisor/engine/RAMImage.h"
#include "hypervisor/engine/SaveProgress.h"
#include "hypervisor/engine/SnapshotError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/CFIFlash.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/platform/LocationDevice.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/platform/PL031.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/virtio/PCIHost.h"
#include "hypervisor/virtio/VirtioConsole.h"
#include "hypervisor/virtio/VirtioFS.h"
#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/GIC.h"
#include "platform/hypervisor/Hypervisor.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <system_error>

namespace korvane {

namespace {

using hypervisor::SystemRegister;

// The EL0/EL1 system registers a saved CPU keeps.
std::vector<SystemRegister> savedSystemRegisters() {
    using S = SystemRegister;
    std::vector<S> list{S::AFSR0_EL1, S::AFSR1_EL1, S::AMAIR_EL1, S::APDAKEYHI_EL1, S::APDAKEYLO_EL1, S::APDBKEYHI_EL1,
                        S::APDBKEYLO_EL1, S::APGAKEYHI_EL1, S::APGAKEYLO_EL1, S::APIAKEYHI_EL1, S::APIAKEYLO_EL1,
                        S::APIBKEYHI_EL1, S::APIBKEYLO_EL1, S::CNTKCTL_EL1, S::CNTV_CTL_EL0, S::CNTV_CVAL_EL0,
                        S::CONTEXTIDR_EL1, S::CPACR_EL1, S::CSSELR_EL1};
    // DBGBVRn, DBGBCRn, DBGWVRn, DBGWCRn for n = 0...15: op0 2, op1 0, CRn 0, CRm n, op2 4...7.
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned op2 : {4u, 5u, 6u, 7u}) list.push_back(S(hypervisor::systemRegisterEncoding(2, 0, 0, n, op2)));
    for (S r : {S::ELR_EL1, S::ESR_EL1, S::FAR_EL1, S::MAIR_EL1, S::MDCCINT_EL1, S::MDSCR_EL1, S::PAR_EL1, S::SCTLR_EL1,
                S::SPSR_EL1, S::SP_EL0, S::SP_EL1, S::TCR_EL1, S::TPIDRRO_EL0, S::TPIDR_EL0, S::TPIDR_EL1, S::TTBR0_EL1,
                S::TTBR1_EL1, S::VBAR_EL1})
        list.push_back(r);
    return list;
}

constexpr hypervisor::ICCRegister interfaceRegisters[] = {
    hypervisor::ICCRegister::ICC_PMR_EL1, hypervisor::ICCRegister::ICC_BPR0_EL1, hypervisor::ICCRegister::ICC_AP0R0_EL1,
    hypervisor::ICCRegister::ICC_AP1R0_EL1, hypervisor::ICCRegister::ICC_BPR1_EL1, hypervisor::ICCRegister::ICC_CTLR_EL1,
    hypervisor::ICCRegister::ICC_SRE_EL1, hypervisor::ICCRegister::ICC_IGRPEN0_EL1, hypervisor::ICCRegister::ICC_IGRPEN1_EL1,
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::map<std::string, Snapshotting*> Machine::captureDevices() {
    std::map<std::string, Snapshotting*> devices{
        {"uart", m_uart.get()}, {"rtc", m_rtc.get()}, {"flash", m_variables.get()}, {"pci", m_pci.get()},
        {"xhci", m_usb.get()}, {"gpu", m_gpu.get()}, {"keyboard", m_keyboard.get()}, {"tablet", m_tablet.get()},
        {"mouse", m_mouse.get()}, {"audio", m_audio.get()}};
    std::vector<std::shared_ptr<USBStorage>> storage = m_usb->storageDevices();
    for (size_t i = 0; i < storage.size(); ++i) devices["storage" + std::to_string(i)] = storage[i].get();
    if (m_nvme) devices["nvme"] = m_nvme.get();
    if (m_battery) devices["battery"] = m_battery.get();
    if (m_location) devices["location"] = m_location.get();
    if (m_network) devices["network"] = m_network.get();
    if (m_localNetwork) devices["localNetwork"] = m_localNetwork.get();
    if (m_console) devices["console"] = m_console.get();
    if (m_sharedFolder) devices["sharedFolder"] = m_sharedFolder.get();
    return devices;
}

std::vector<VirtioPCIDevice*> Machine::virtioDevices() {
    std::vector<VirtioPCIDevice*> list;
    for (const auto& [key, device] : captureDevices())
        if (auto* virtio = dynamic_cast<VirtioPCIDevice*>(device)) list.push_back(virtio);
    return list;
}

// What the host sends from now on waits in the devices until resume hands it over, so a saved
// guest never sees input that the saved devices didn't record.
void Machine::holdHostInput() {
    for (VirtioPCIDevice* device : virtioDevices()) device->setHoldingHostInput(true);
}

CPUState Machine::captureCPU(uint64_t vcpu, int64_t index) {
    CPUState cpu;
    for (uint32_t r = 0; r < CPUState::registerCount; ++r) {
        uint64_t value = 0;
        if (!hypervisor::ok(hypervisor::vcpuGetReg(vcpu, hypervisor::Reg(r), value))) value = 0;
        cpu.registers.push_back(value);
    }
    for (uint32_t q = 0; q < CPUState::simdCount; ++q) {
        hypervisor::SIMDValue value{};
        if (!hypervisor::ok(hypervisor::vcpuGetSIMDReg(vcpu, q, value))) value = {};
        cpu.simd.emplace_back(value.begin(), value.end());
    }
    for (SystemRegister r : savedSystemRegisters()) {
        uint64_t value = 0;
        if (hypervisor::ok(hypervisor::vcpuGetSysReg(vcpu, r, value))) cpu.system[uint16_t(r)] = value;
    }
    for (auto r : interfaceRegisters) {
        uint64_t value = 0;
        if (hypervisor::ok(hypervisor::gicGetICCReg(vcpu, r, value))) cpu.interface[uint16_t(r)] = value;
    }
    bool masked = false;
    check(hypervisor::vcpuGetVTimerMask(vcpu, masked), "get the virtual timer's mask");
    cpu.vtimerMasked = masked;
    {
        std::lock_guard guard(m_systemRegisterLock);
        auto found = m_systemRegisterValues.find(vcpu);
        if (found != m_systemRegisterValues.end()) cpu.trapped = found->second;
    }
    cpu.mpidr = cpuAffinity(uint64_t(index));
    return cpu;
}

bool Machine::save(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress) {
    std::filesystem::create_directories(folder);
    if (progress) progress->addStage(SaveProgress::Stage::pausing);
    pause();

    std::vector<bool> cpuOn;
    {
        std::lock_guard guard(m_cpuLock);
        cpuOn = m_cpuOn;
    }
    // Shared with the capture work, which may finish after a time-out and still write into it.
    struct Captures {
        std::mutex lock;
        std::condition_variable done;
        std::vector<std::optional<CPUState>> cpus;
        int64_t waiting = 0;
    };
    auto captures = std::make_shared<Captures>();
    captures->cpus.resize(size_t(m_cpuCount));
    for (size_t i = 0; i < cpuOn.size(); ++i) {
        if (!cpuOn[i]) continue;
        {
            std::lock_guard count(captures->lock);
            ++captures->waiting;
        }
        queueVCPUWork(int64_t(i), [this, captures, i] {
            auto vcpu = currentVCPU();
            if (!vcpu) return;
            CPUState state = captureCPU(*vcpu, int64_t(i));
            std::lock_guard count(captures->lock);
            captures->cpus[i] = std::move(state);
            --captures->waiting;
            captures->done.notify_all();
        });
    }
    kickVCPUs();
    {
        std::unique_lock count(captures->lock);
        if (!captures->done.wait_for(count, std::chrono::seconds(10), [&] { return captures->waiting == 0; }))
            throw SnapshotError::incompatible("a CPU didn't stop");
    }

    if (m_windows) m_windows->withdrawSweepFlag(m_ram->pointer(), m_ramSize);
    // Requests the guest queued before the pause finish before the disk's tables are committed,
    // so the saved RAM never names a write the image doesn't hold.
    if (m_nvme) m_nvme->drainWorkers();
    if (m_nvme && !m_nvme->disk()->isClosed() && !m_nvme->disk()->flush())
        throw EngineError::guest("The disk image couldn't be written before the save.");
    if (progress) progress->addStage(SaveProgress::Stage::gpu);
    bool saved3D = m_gpu->saveSession(folder, keeps3D);
    holdHostInput();
    if (progress) progress->addStage(SaveProgress::Stage::devices);

    MachineSnapshot snapshot;
    auto gic = hypervisor::gicStateCreate();
    if (!gic) throw EngineError::hypervisor("hv_gic_state_get_size", hypervisor::code(hypervisor::Status::noDevice));
    size_t size = 0;
    check(gic->getSize(size), "hv_gic_state_get_size");
    snapshot.gic.assign(size, 0);
    check(gic->getData(snapshot.gic.data()), "hv_gic_state_get_data");
    for (const auto& [key, device] : captureDevices()) snapshot.devices[key] = device->saveState();

    snapshot.version = saved3D ? 2 : 1;
    snapshot.ramSize = m_ramSize;
    snapshot.cpuCount = m_cpuCount;
    {
        std::lock_guard guard(m_pauseLock);
        snapshot.counter = m_pausedAt.value_or(hypervisor::absoluteTime()) - m_timerOffset;
    }
    {
        std::lock_guard count(captures->lock);
        snapshot.cpus = captures->cpus;
    }
    snapshot.framebuffer = m_fwCfg->fileData("etc/ramfb");

    saveRAM(m_ram->pointer(), m_ramSize, folder / "ram.bin", progress);
    snapshot.write(folder / "machine.plist");
    writeTrace("korvane", "saved to " + folder.string());
    if (progress) progress->addStage(SaveProgress::Stage::done);
    return saved3D;
}

void Machine::restore(const std::filesystem::path& folder, SaveProgress* progress) {
    MachineSnapshot snapshot = MachineSnapshot::read(folder / "machine.plist");
    if (snapshot.version != 1 && snapshot.version != 2) throw SnapshotError::incompatible("it's from another Brisel version");
    if (snapshot.ramSize != m_ramSize || snapshot.cpuCount != m_cpuCount)
        throw SnapshotError::incompatible("the memory or CPU count changed");
    // An image of another length is damaged: holes past its end would read as zero RAM.
    std::error_code error;
    uint64_t imageSize = std::filesystem::file_size(folder / "ram.bin", error);
    if (!error && imageSize != m_ramSize) throw SnapshotError::incompatible("its memory image is damaged");

    auto start = std::chrono::steady_clock::now();
    // The image replaces all of RAM: what the build put there (the device tree) goes first.
    std::memset(m_ram->pointer(), 0, std::min<uint64_t>(m_deviceTreeSize, m_ramSize));
    loadRAM(folder / "ram.bin", m_ram->pointer(), m_ramSize, progress);
    double elapsed = secondsSince(start);
    if (progress) progress->addStage(SaveProgress::Stage::devices);
    {
        std::lock_guard guard(m_usb->lock);
        m_usb->setIsochronousPaused(true);
    }
    for (const auto& [key, device] : captureDevices()) {
        auto saved = snapshot.devices.find(key);
        if (saved != snapshot.devices.end()) device->restoreState(saved->second);
    }
    m_gpu->restoreSession(folder);
    if (snapshot.framebuffer && m_fwCfg->fileData("etc/ramfb")) {
        const auto& bytes = *snapshot.framebuffer;
        m_fwCfg->replaceFileData("etc/ramfb", bytes);
        m_gpu->firmwareScreen->setFromRecord(bytes);
    }
    m_restoring = std::make_unique<MachineSnapshot>(std::move(snapshot));
    char text[64];
    std::snprintf(text, sizeof text, ", its RAM read in %.2f s", elapsed);
    writeTrace("korvane", "restored from " + folder.string() + text);
    if (progress) progress->addStage(SaveProgress::Stage::done);
}

void Machine::startRestoredCPU(int64_t index, uint64_t vcpu) {
    {
        std::unique_lock guard(m_createdLock);
        m_createdCondition.wait(guard, [this] { return m_notCreated <= 0; });
    }
    if (index == 0) {
        // Whatever happens, the other CPUs go on (a failure stops the machine).
        struct Release {
            Machine& machine;
            ~Release() {
                std::lock_guard guard(machine.m_createdLock);
                machine.m_restoredInterrupts = true;
                machine.m_createdCondition.notify_all();
            }
        } release{*this};
        const auto& gic = m_restoring->gic;
        check(hypervisor::gicSetState(gic.data(), gic.size()), "hv_gic_set_state");
        bool paused;
        {
            std::lock_guard guard(m_pauseLock);
            paused = m_isPaused;
        }
        std::lock_guard guard(m_usb->lock);
        m_usb->setIsochronousPaused(paused);
        // A session saved before the machine had a mouse: the guest meets it as newly plugged.
        if (!m_restoring->devices.contains("mouse")) m_usb->reconnectDevice(m_mouse);
    } else {
        std::unique_lock guard(m_createdLock);
        m_createdCondition.wait(guard, [this] { return m_restoredInterrupts || powerState(); });
    }

    const auto& saved = m_restoring->cpus[size_t(index)];
    if (!saved) return;
    size_t count = std::min(saved->registers.size(), CPUState::registerCount);
    for (size_t r = 0; r < count; ++r) check(hypervisor::vcpuSetReg(vcpu, hypervisor::Reg(r), saved->registers[r]), "restore register");
    for (size_t q = 0; q < saved->simd.size() && q < CPUState::simdCount; ++q) {
        hypervisor::SIMDValue value{};
        std::memcpy(value.data(), saved->simd[q].data(), std::min<size_t>(16, saved->simd[q].size()));
        check(hypervisor::vcpuSetSIMDReg(vcpu, uint32_t(q), value), "restore SIMD register");
    }
    // A save holds only registers this layer read back, but a session saved by another build may
    // name one it can't set: that register keeps its reset value (traced) rather than the whole
    // session being refused.
    for (const auto& [r, value] : saved->system)
        traceFailure(hypervisor::vcpuSetSysReg(vcpu, SystemRegister(r), value),
                     ("restore system register " + std::to_string(r)).c_str());
    for (const auto& [r, value] : saved->interface)
        traceFailure(hypervisor::gicSetICCReg(vcpu, hypervisor::ICCRegister(r), value),
                     ("restore interrupt register " + std::to_string(r)).c_str());
    check(hypervisor::vcpuSetVTimerMask(vcpu, saved->vtimerMasked), "restore the virtual timer's mask");
    std::lock_guard guard(m_systemRegisterLock);
    m_systemRegisterValues[vcpu] = saved->trapped;
}

void Machine::startWindowsGuestAndDumps() {
    WindowsGuest::Hooks hooks;
    hooks.now = [] { return hypervisor::absoluteTime(); };
    hooks.ticksPerSecond = uint64_t(m_timebaseDenom) * 1'000'000'000 / std::max<uint32_t>(1, m_timebaseNumer);
    hooks.hasStopped = [this] { return powerState().has_value(); };
    hooks.createdVCPUs = [this] { return createdVCPUs(); };
    hooks.exitVCPUs = [](const std::vector<uint64_t>& vcpus) { exitVCPUs(vcpus); };
    hooks.countExit = [this](const std::string& key) {
        if (collectsStats) countExit(key, 0);
    };
    m_windows = std::make_unique<WindowsGuest>(windowsSettings, hooks);
    try {
        auto dumps = std::make_unique<CPUDumps>(dumpPath);
        std::lock_guard guard(m_cpuLock);  // the statistics thread may be looking already
        m_dumps = std::move(dumps);
    } catch (const std::exception& error) {
        writeTrace("korvane", std::string("CPU dumps are off: ") + error.what());
    }
}

void Machine::requestDumps() {
    if (!m_dumps) return;
    std::vector<uint64_t> vcpus = createdVCPUs();
    m_dumps->requestDumps(vcpus);
    exitVCPUs(vcpus);
}

void Machine::pulseBatteryInterrupt() { pulse(layout::batteryInterrupt); }

void Machine::pulseLocationInterrupt() { pulse(layout::locationInterrupt); }

void Machine::setInteractive(bool interactive) {
    if (m_interactive.exchange(interactive) != interactive) kickVCPUs();
}

void Machine::setAudioAllowed(bool speaker, bool microphone) {
    std::lock_guard guard(m_audio->lock);
    m_audio->setAllowed(speaker, microphone);
}

}  // namespace korvane
