#pragma once
// One machine run: guest RAM and firmware memory, the process's hypervisor virtual machine and
// its GIC, every device at its fixed address, and one host thread per vCPU that runs the guest
// and handles its exits. Built once, started once, never restarted.
#include "hypervisor/engine/Boot.h"
#include "hypervisor/engine/DeviceBus.h"
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/engine/StopReason.h"
#include "hypervisor/engine/WindowsGuest.h"
#include "hypervisor/platform/BatteryStatus.h"
#include "hypervisor/platform/HardwareIdentity.h"
#include "hypervisor/virtio/FolderShare.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <pthread.h>
#include <thread>
#include <vector>

namespace korvane {

class AgentChannel;
class BatteryDevice;
class CFIFlash;
class CPUDumps;
class SaveProgress;
class Snapshotting;
class VirtioPCIDevice;
struct CPUState;
struct MachineSnapshot;
class FwCfg;
class LocationDevice;
struct LocationFix;
class NVMeController;
class PCIHost;
class PL011;
class PL031;
class ReadOnlyMemory;
class TPMCRB;
class USBAudio;
class VirtioConsole;
class VirtioFS;
class VirtioGPU;
class RamFramebuffer;
class VirtioNet;
class VmnetInterface;
class XHCIController;
class USBKeyboard;
class USBTablet;
class USBMouse;

// Host memory for the guest: one anonymous private mapping, zero-filled, reserved lazily so that
// a guest may be larger than the host's memory.
class HostMemory {
public:
    explicit HostMemory(uint64_t size);  // throws EngineError "mmap"
    ~HostMemory();
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;
    uint8_t* pointer() const { return m_pointer; }
    uint64_t size() const { return m_size; }

private:
    uint8_t* m_pointer = nullptr;
    uint64_t m_size = 0;
};

class Machine {
public:
    struct Configuration {
        std::string firmwarePath;
        std::string variablesPath;
        uint64_t ramSize = 0;
        int64_t cpuCount = 1;
        std::optional<std::string> tpmStatePath;
        std::optional<HardwareIdentity> identity;
        bool speaker = false, microphone = false, speakerAllowed = false, microphoneAllowed = false;
        bool basicDisplay = false;
        std::optional<BatteryStatus> battery;  // no battery device when absent
        bool location = false;                 // the location device
        // A saved-session folder to restore while building, reporting to the progress record.
        std::optional<std::string> restoreFolder;
        SaveProgress* progress = nullptr;
        // PCI devices, each only when its input is given: the NVMe disk (slot 1), the network
        // card (slot 4; user-mode networking without an interface), the console with the agent
        // ports (slot 5; the three other channels are made when absent), the shared folders
        // (slot 6) and the local network card (slot 7).
        std::optional<std::string> diskPath;
        // USB storage: the installer disc (read-only), a disk and the answers disk, each only when
        // given; a file that can't be opened ends construction.
        std::optional<std::string> dvdPath, usbDiskPath, answersDiskPath;
        // The built-in USB input devices, made by the caller so that they outlive the machine;
        // made here when absent.
        std::shared_ptr<USBKeyboard> keyboard;
        std::shared_ptr<USBTablet> tablet;
        std::shared_ptr<USBMouse> mouse;
        std::optional<std::array<uint8_t, 6>> networkMAC;
        bool networkConnected = true;
        std::shared_ptr<VmnetInterface> networkInterface;
        std::optional<std::array<uint8_t, 6>> localNetworkMAC;
        bool localNetworkConnected = true;
        std::shared_ptr<VmnetInterface> localNetworkInterface;
        std::shared_ptr<AgentChannel> agent, signIn, appsOnMacEvents, appsOnMacCommands;
        std::optional<std::vector<FolderShare>> sharedFolders;
    };

    // Builds everything; throws EngineError (or TPMLibrary::Failure). Only one machine can exist
    // in a process at a time, as the hypervisor has one virtual machine per process.
    explicit Machine(const Configuration& configuration);
    // Stops a running machine (halted) and waits for its threads.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    void startCPUs();
    void stop(const StopReason& reason);
    void pause();
    void resume();
    void pressPowerButton();
    // Host battery and location, told to the guest's devices (nothing without the device).
    void setBatteryStatus(const BatteryStatus& status);
    void setLocationAvailable(bool available);
    void setLocationFix(const std::optional<LocationFix>& fix);
    // Work for a paused CPU, run on its own thread before it runs the guest again.
    void queueVCPUWork(int64_t index, std::function<void()> work);
    // The vCPU of the calling thread; none on threads that are not vCPU threads.
    static std::optional<uint64_t> currentVCPU();

    // Pauses the machine, captures every CPU on its own thread and writes the folder
    // ("machine.plist", "ram.bin"); the machine stays paused. True when 3D state was saved.
    bool save(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress);
    // The devices whose state is saved, by key.
    std::map<std::string, Snapshotting*> captureDevices();
    // The record a restore loaded; absent for a fresh machine.
    const MachineSnapshot* restoring() const { return m_restoring.get(); }
    void pulseBatteryInterrupt();
    void pulseLocationInterrupt();
    // The vCPUs leave the guest when the value changes.
    void setInteractive(bool interactive);
    void setAudioAllowed(bool speaker, bool microphone);
    // The Windows-guest adjustments; set before startCPUs.
    WindowsGuest::Settings windowsSettings;
    // Every vCPU writes its dump at its next exit (nothing when dumps could not be set up).
    void requestDumps();
    CPUDumps* dumps() { return m_dumps.get(); }
    // Interrupts of PCI devices: a legacy line of the function at a slot, and a message.
    void setINTx(int slot, bool level);
    void sendMSI(uint64_t address, uint32_t data);
    // Blocks until the stopped handler has run; the reason the machine stopped with.
    StopReason waitUntilStopped();
    // With a time limit; none when it passed first.
    std::optional<StopReason> waitUntilStopped(std::chrono::milliseconds limit);
    std::optional<StopReason> powerState() const;

    // The guest's RAM, for DMA: refuses what lies outside it.
    bool withGuestMemory(uint64_t address, int64_t length, const std::function<void(std::span<uint8_t>)>& body);
    GuestMemory guestMemory() const;
    // Guest time in nanoseconds: stands still while paused.
    uint64_t guestClock();

    PL011& uart() { return *m_uart; }
    PL031& rtc() { return *m_rtc; }
    FwCfg& fwCfg() { return *m_fwCfg; }
    CFIFlash& variables() { return *m_variables; }
    // The firmware's framebuffer, which the GPU shows until the guest's driver takes over.
    RamFramebuffer& framebuffer();
    TPMCRB* tpm() { return m_tpm.get(); }
    BatteryDevice* battery() { return m_battery.get(); }
    LocationDevice* location() { return m_location.get(); }
    PCIHost& pci() { return *m_pci; }
    NVMeController* nvme() { return m_nvme.get(); }
    VirtioNet* network() { return m_network.get(); }
    VirtioNet* localNetwork() { return m_localNetwork.get(); }
    // The cards themselves, for work that holds them weakly.
    std::shared_ptr<VirtioNet> networkCard() const { return m_network; }
    std::shared_ptr<VirtioNet> localNetworkCard() const { return m_localNetwork; }
    VirtioConsole* console() { return m_console.get(); }
    VirtioFS* sharedFolder() { return m_sharedFolder.get(); }
    VirtioGPU& gpu() { return *m_gpu; }
    XHCIController& usb() { return *m_usb; }
    bool anySecondaryCPUOn();
    bool startedOtherCPU();

    // Told once, after everything has stopped; set before startCPUs.
    std::function<void(const StopReason&)> onStop;
    bool trace = false;
    // Where the firmware's last screen is written as PNG when the machine ends.
    std::optional<std::string> finalScreenshotPath;
    bool traceBARs = false;  // a line for every PCI BAR access; read when the CPUs start
    bool collectsStats = false;
    std::map<std::string, int64_t> exitCounts();  // a copy, under the statistics lock

    // Counts exits and writes a statistics line every interval seconds until the machine stops;
    // with dumping, every round also asks CPU 0 for a dump.
    void startStatistics(double interval, bool dumping = false);
    // Where CPU dumps go ("dump.bin" in the private folder when empty); set before startCPUs.
    std::filesystem::path dumpPath;
    // Samples every CPU rate times a second while the control file (path + ".on") exists, into
    // 80-byte records at path.
    void startProfile(const std::string& path, double rate);

private:
    class Registers;
    friend class Registers;

    void setUpPlatform(const Configuration& configuration);
    void addPCIDevices(const Configuration& configuration);
    // Interrupt line of a slot and MSIs to the GIC, through a link that is cut when the machine
    // goes, so a device that outlives it raises nothing.
    template <class Device> void wireInterrupts(Device& device, int slot);
    void quiesceDevices(const StopReason& reason);
    // The saved devices that are virtio PCI devices (the console, the network cards, the shared
    // folders, the GPU).
    std::vector<VirtioPCIDevice*> virtioDevices();
    void holdHostInput();
    void createGIC();
    void tearDownAfterFailure();
    void setSPI(uint32_t intid, bool level);
    void pulse(uint32_t intid);
    void wakeAll();  // takes the wake lock
    void wakeCPU(uint32_t index);  // the GIC's wake-up for one vCPU; takes the wake lock
    void kickVCPUs();
    std::vector<uint64_t> createdVCPUs() const;  // every vCPU made and not yet destroyed
    void destroyVM();

    void threadEntry(int64_t index);
    void runVCPU(int64_t index);
    void startCPU(int64_t index, Registers& registers);
    uint64_t waitWhilePaused(std::unique_lock<std::mutex>& guard, int64_t index);
    void stoppedHandler();
    CPUState captureCPU(uint64_t vcpu, int64_t index);
    void restore(const std::filesystem::path& folder, SaveProgress* progress);
    void startRestoredCPU(int64_t index, uint64_t vcpu);
    void startWindowsGuestAndDumps();

    void handleException(Registers& registers, int64_t index, uint64_t syndrome, uint64_t physicalAddress);
    void waitForInterrupt(Registers& registers, int64_t index);
    void handleFirmwareCall(Registers& registers, int64_t index);
    void handleSystemRegister(Registers& registers, uint64_t syndrome);
    std::optional<int64_t> cpuForMPIDR(uint64_t target) const;
    void countExit(const std::string& key, uint64_t address);
    void statisticsThread(double interval, bool dumping);
    void profileThread(std::string path, int file, double rate);
    void takeProfileSample(Registers& registers);
    // Sleeps up to the given time; returns early, with true, once the machine has stopped.
    bool sleepUnlessStopped(std::chrono::duration<double> time);
    std::optional<uint32_t> fetchInstruction(Registers& registers, uint64_t pc);

    uint64_t m_ramSize = 0;
    int64_t m_cpuCount = 0;
    std::unique_ptr<PL011> m_uart;
    std::unique_ptr<PL031> m_rtc;
    std::unique_ptr<FwCfg> m_fwCfg;
    std::unique_ptr<PCIHost> m_pci;
    std::unique_ptr<TPMCRB> m_tpm;
    std::unique_ptr<BatteryDevice> m_battery;
    std::unique_ptr<LocationDevice> m_location;
    std::shared_ptr<NVMeController> m_nvme;
    std::shared_ptr<VirtioNet> m_network;
    std::shared_ptr<VirtioNet> m_localNetwork;
    std::shared_ptr<VirtioConsole> m_console;
    std::shared_ptr<VirtioFS> m_sharedFolder;
    std::shared_ptr<USBAudio> m_audio;
    std::shared_ptr<XHCIController> m_usb;
    std::shared_ptr<USBKeyboard> m_keyboard;
    std::shared_ptr<USBTablet> m_tablet;
    std::shared_ptr<USBMouse> m_mouse;
    std::shared_ptr<VirtioGPU> m_gpu;
    std::unique_ptr<CFIFlash> m_variables;
    std::unique_ptr<ReadOnlyMemory> m_readOnly;
    std::shared_ptr<HostMemory> m_ram;  // shared: late disk and folder workers keep it alive
    std::unique_ptr<HostMemory> m_firmware;
    DeviceBus m_bus;
    bool m_vmCreated = false;
    bool m_traceBARs = false;
    struct Link {
        std::mutex lock;
        Machine* machine = nullptr;
    };
    std::shared_ptr<Link> m_link = std::make_shared<Link>();
    uint32_t m_timebaseNumer = 125, m_timebaseDenom = 3;

    // CPU tables, under m_cpuLock.
    mutable std::mutex m_cpuLock;
    std::vector<uint64_t> m_vcpus;
    std::vector<bool> m_cpuOn;
    bool m_startedOtherCPU = false;
    struct StartRequest {
        uint64_t entry = 0, context = 0;
    };
    std::vector<std::optional<StartRequest>> m_startRequests;
    std::vector<std::unique_ptr<std::counting_semaphore<>>> m_startSignals;
    std::vector<std::unique_ptr<std::binary_semaphore>> m_creationSignals;

    // All CPUs created: CPU 0 waits for the others before it starts the firmware.
    std::mutex m_createdLock;
    std::condition_variable m_createdCondition;
    int64_t m_notCreated = 0;

    std::mutex m_wakeLock;
    std::condition_variable m_wakeCondition;
    std::vector<bool> m_wakePending;

    mutable std::mutex m_powerLock;
    std::optional<StopReason> m_powerState;

    std::mutex m_pauseLock;
    std::condition_variable m_pauseCondition;
    bool m_isPaused = false;
    std::optional<uint64_t> m_pausedAt;
    uint64_t m_timerOffset = 0;
    std::map<int64_t, std::function<void()>> m_vcpuWork;
    std::unique_ptr<MachineSnapshot> m_restoring;
    bool m_restoredInterrupts = false;  // under m_createdLock: CPU 0 loaded the saved GIC
    uint64_t m_deviceTreeSize = 0;
    std::atomic<bool> m_interactive{false};
    std::unique_ptr<WindowsGuest> m_windows;
    std::unique_ptr<CPUDumps> m_dumps;

    std::recursive_mutex m_deviceLock;

    std::mutex m_statsLock;
    std::map<std::string, int64_t> m_exitCounts;
    uint64_t m_lastPC = 0, m_lastAddress = 0;

    std::mutex m_profileLock;
    std::set<uint64_t> m_profilePending;
    std::vector<uint8_t> m_profileRecords;
    std::vector<std::thread> m_background;  // statistics and profile threads; end with the machine
    std::mutex m_backgroundLock;
    std::condition_variable m_backgroundCondition;

    std::mutex m_systemRegisterLock;
    std::map<uint64_t, std::map<uint32_t, uint64_t>> m_systemRegisterValues;

    std::vector<pthread_t> m_nativeThreads;
    std::thread m_supervisor;  // joins the vCPU threads, then runs the stopped handler
    std::mutex m_stoppedLock;
    std::condition_variable m_stoppedCondition;
    std::optional<StopReason> m_stopped;
    bool m_started = false;
};

}  // namespace korvane
