#include "hypervisor/engine/Machine.h"

#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/USBTablet.h"
#include "hypervisor/usb/XHCIController.h"
#include "hypervisor/engine/CPUDumps.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/HypervisorGuestCPU.h"
#include "hypervisor/engine/HypervisorStatus.h"
#include "hypervisor/engine/MachineSnapshot.h"
#include "hypervisor/engine/GuestVirtualMemory.h"
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/engine/Statistics.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/engine/VCPURegisters.h"
#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/CFIFlash.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/platform/LocationDevice.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/platform/PL031.h"
#include "hypervisor/platform/Settings.h"
#include "hypervisor/platform/TPMCRB.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/network/VmnetBackend.h"
#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/virtio/PCIHost.h"
#include "hypervisor/virtio/VirtioConsole.h"
#include "hypervisor/virtio/VirtioFS.h"
#include "platform/dispatch/Clock.h"
#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/GIC.h"
#include "platform/hypervisor/Hypervisor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace korvane {

using hypervisor::Status;
using hypervisor::SystemRegister;

namespace {

constexpr uint64_t noVCPU = ~uint64_t(0);
// The calling thread's vCPU handle plus one; 0 on threads without a vCPU.
thread_local uint64_t threadVCPU = 0;
constexpr uint64_t maximumFirmwareSize = 0x4000000;

std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Linux has no per-process maximum like the Mac's; the hard limit is the ceiling.
void raiseOpenFileLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t target = std::min<rlim_t>(limit.rlim_max, 10240);
    if (limit.rlim_cur >= target) return;
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        writeTrace("korvane", "open-file limit raised to " + std::to_string(uint64_t(target)));
}

// Slots of the PCI devices on bus 0; each is function 0, registered under slot × 8.
namespace slot {
constexpr int nvme = 1, usb = 2, gpu = 3, network = 4, console = 5, sharedFolder = 6, localNetwork = 7;
}

// "--no-usb" among the process's arguments leaves the USB controller off the PCI bus.
bool processArgumentsHoldNoUSB() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string argument;
    while (std::getline(file, argument, '\0'))
        if (argument == "--no-usb") return true;
    return false;
}

// The firmware region: mapped read + execute, so guest writes trap and land here to be dropped.
}  // namespace

class ReadOnlyMemory final : public MMIODevice {
public:
    uint64_t base() const override { return 0; }
    uint64_t size() const override { return 0x4000000; }
    uint64_t read(uint64_t, int) override { return 0; }
    void write(uint64_t, int, uint64_t) override {}
};

HostMemory::HostMemory(uint64_t size) : m_size(size) {
    if (size == 0) return;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) throw EngineError::system("mmap", errno);
    m_pointer = static_cast<uint8_t*>(mapped);
}

HostMemory::~HostMemory() {
    if (m_pointer) munmap(m_pointer, m_size);
}

// The current vCPU's registers, on its own thread.
class Machine::Registers final : public VCPURegisters {
public:
    Registers(uint64_t vcpu, int64_t index) : vcpu(vcpu), index(index) {}
    uint64_t get(hypervisor::Reg reg) {
        uint64_t value = 0;
        check(hypervisor::vcpuGetReg(vcpu, reg, value), "get register");
        return value;
    }
    void set(hypervisor::Reg reg, uint64_t value) { check(hypervisor::vcpuSetReg(vcpu, reg, value), "set register"); }
    uint64_t system(SystemRegister reg) {
        uint64_t value = 0;
        // A register this layer doesn't provide reads as 0, which is what every caller (traces,
        // dumps, the profile, the timer's wait) wants of it.
        if (!hypervisor::ok(hypervisor::vcpuGetSysReg(vcpu, reg, value))) value = 0;
        return value;
    }
    // The guest's virtual counter runs this far behind the host's; the call fails only off the
    // vCPU's own thread.
    uint64_t timerOffset() {
        uint64_t offset = 0;
        check(hypervisor::vcpuGetVTimerOffset(vcpu, offset), "get timer offset");
        return offset;
    }
    void advancePC() { set(hypervisor::Reg::pc, get(hypervisor::Reg::pc) + 4); }

    uint64_t x(unsigned n) override { return get(hypervisor::xRegister(n)); }
    void setX(unsigned n, uint64_t value) override { set(hypervisor::xRegister(n), value); }
    std::array<uint8_t, 16> q(unsigned n) override {
        hypervisor::SIMDValue value{};
        check(hypervisor::vcpuGetSIMDReg(vcpu, n, value), "get SIMD register");
        return value;
    }
    void setQ(unsigned n, const std::array<uint8_t, 16>& value) override {
        check(hypervisor::vcpuSetSIMDReg(vcpu, n, value), "set SIMD register");
    }
    uint64_t pc() override { return get(hypervisor::Reg::pc); }
    uint64_t cpsr() override { return get(hypervisor::Reg::cpsr); }
    uint64_t sp(bool el1) override {
        uint64_t value = 0;
        check(hypervisor::vcpuGetSysReg(vcpu, el1 ? SystemRegister::SP_EL1 : SystemRegister::SP_EL0, value), "get SP");
        return value;
    }
    void setSP(bool el1, uint64_t value) override {
        check(hypervisor::vcpuSetSysReg(vcpu, el1 ? SystemRegister::SP_EL1 : SystemRegister::SP_EL0, value), "set SP");
    }

    const uint64_t vcpu;
    const int64_t index;
};

// ---- Construction ----

Machine::Machine(const Configuration& configuration) {
    m_uart = std::make_unique<PL011>(layout::uart);
    m_rtc = std::make_unique<PL031>(layout::rtc);
    m_fwCfg = std::make_unique<FwCfg>(layout::fwCfg);
    m_pci = std::make_unique<PCIHost>(layout::ecam, 16);
    m_link->machine = this;
    auto timebase = hypervisor::timebase();
    m_timebaseNumer = timebase.numer;
    m_timebaseDenom = timebase.denom ? timebase.denom : 1;
    raiseOpenFileLimit();
    if (configuration.cpuCount < 0) {
        std::fprintf(stderr, "a machine needs a CPU count of 0 or more\n");
        std::abort();
    }
    m_ramSize = configuration.ramSize;
    m_cpuCount = configuration.cpuCount;
    m_wakePending.assign(size_t(m_cpuCount), false);
    m_audio = std::make_shared<USBAudio>(configuration.speaker, configuration.microphone, configuration.speakerAllowed,
                                         configuration.microphoneAllowed);
    m_variables = std::make_unique<CFIFlash>(layout::flash, layout::flashSize, configuration.variablesPath);
    m_ram = std::make_shared<HostMemory>(m_ramSize);
    m_firmware = std::make_unique<HostMemory>(maximumFirmwareSize);

    // The guest address space: the default size holds RAM up to 64 GiB.
    if (m_ramSize > UINT64_MAX - layout::ram) {
        std::fprintf(stderr, "RAM size overflows the address space\n");
        std::abort();
    }
    uint64_t end = m_ramSize + layout::ram;
    if (end <= 0x1000000000ull) {
        check(hypervisor::vmCreate(nullptr), "hv_vm_create");
    } else {
        uint32_t bits = 0;
        // A layer that can't say gives the 36 bits every host has.
        if (!hypervisor::ok(hypervisor::VMConfiguration::maximumIPASize(bits)) || bits == 0) bits = 36;
        uint64_t space = bits >= 64 ? 0 : uint64_t(1) << bits;
        if (space < end)
            throw EngineError::guest("This Mac gives a VM at most " + std::to_string((space - layout::ram) >> 30) +
                                     " GB of memory. Give it less.");
        hypervisor::VMConfiguration vm;
        vm.ipaSize = bits;
        check(hypervisor::vmCreate(&vm), "hv_vm_create");
        writeTrace("korvane", std::to_string(bits) + "-bit guest addresses, for " + std::to_string(m_ramSize >> 30) +
                                  " GB of RAM");
    }
    m_vmCreated = true;
    try {
        if (configuration.tpmStatePath)
            m_tpm = std::make_unique<TPMCRB>(layout::tpm, *configuration.tpmStatePath, TPMCRB::Startup::send);
        if (configuration.battery) {
            m_battery = std::make_unique<BatteryDevice>(layout::battery, *configuration.battery);
            m_battery->onChange = [this] { pulse(layout::batteryInterrupt); };
        }
        if (configuration.location) m_location = std::make_unique<LocationDevice>(layout::location);
        setUpPlatform(configuration);
        addPCIDevices(configuration);
        if (m_tpm) m_bus.devices.push_back(m_tpm.get());
        if (m_battery) m_bus.devices.push_back(m_battery.get());
        if (m_location) m_bus.devices.push_back(m_location.get());
        if (configuration.restoreFolder) restore(*configuration.restoreFolder, configuration.progress);
        m_gpu->trace = traceEnabled("gpu");
        m_usb->trace = traceEnabled("usb");
        if (m_nvme) m_nvme->trace = traceEnabled("nvme");
        if (m_network) m_network->trace = traceEnabled("net");
        if (m_localNetwork) m_localNetwork->trace = traceEnabled("net");
    } catch (...) {
        tearDownAfterFailure();
        throw;
    }
}

void Machine::tearDownAfterFailure() {
    if (m_tpm) m_tpm->shutdown();
    if (m_console) m_console->detach(true);
    if (m_audio) {
        m_audio->stopOutput();
        m_audio->stopInput();
    }
    if (m_gpu) m_gpu->shutDown3D();
    if (m_vmCreated) destroyVM();
    m_vmCreated = false;
}

void Machine::createGIC() {
    hypervisor::GICConfiguration gic;
    check(gic.setDistributorBase(layout::gicDistributor), "hv_gic_config_set_distributor_base");
    check(gic.setRedistributorBase(layout::gicRedistributors), "hv_gic_config_set_redistributor_base");
    check(gic.setMSIRegionBase(layout::gicMSIFrame), "hv_gic_config_set_msi_region_base");
    check(gic.setMSIInterruptRange(layout::msiFirstSPI, layout::msiCount), "hv_gic_config_set_msi_interrupt_range");
    check(hypervisor::gicCreate(gic), "hv_gic_create");
    // A vCPU waiting in WFI wakes when the GIC may hold an interrupt for it: an SGI that another
    // vCPU sends reaches no device of ours, so nothing else would wake it before its own timer.
    check(hypervisor::gicSetWakeHandler([this](uint32_t cpu) { wakeCPU(cpu); }), "hv_gic_set_wake_handler");
}

void Machine::setUpPlatform(const Configuration& configuration) {
    createGIC();
    if (m_ramSize)
        check(hypervisor::vmMap(m_ram->pointer(), layout::ram, m_ramSize,
                                hypervisor::memoryRead | hypervisor::memoryWrite | hypervisor::memoryExecute),
              "map RAM");

    std::ifstream file(configuration.firmwarePath, std::ios::binary);
    std::vector<char> image;
    if (file) image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) image.clear();
    if (!file || image.size() > maximumFirmwareSize)
        throw EngineError::guest("Can't read the firmware at " + configuration.firmwarePath);
    std::memcpy(m_firmware->pointer(), image.data(), image.size());
    check(hypervisor::vmMap(m_firmware->pointer(), layout::firmware, maximumFirmwareSize,
                            hypervisor::memoryRead | hypervisor::memoryExecute),
          "map firmware");

    // In read-array mode the guest reads the variables file's pages directly; commands trap.
    uint8_t* flashMemory = m_variables->memory();
    // The mapping only spares the guest a trap per read: the bank answers reads in every mode
    // itself, so a refused map leaves a slower flash. An unmap is refused when the map before it
    // was (nothing is mapped) or when the emulator fails, which would leave command-mode reads
    // seeing the array. Both are traced: the bank's change of mode can't be refused to the guest.
    m_variables->onArrayMode = [flashMemory](bool array) {
        if (array)
            traceFailure(hypervisor::vmMap(flashMemory, layout::flash, layout::flashSize, hypervisor::memoryRead),
                         "map flash");
        else
            traceFailure(hypervisor::vmUnmap(layout::flash, layout::flashSize), "unmap flash");
    };
    check(hypervisor::vmMap(flashMemory, layout::flash, layout::flashSize, hypervisor::memoryRead), "map flash");

    m_uart->onInterrupt = [this](bool level) { setSPI(layout::uartInterrupt, level); };
    m_pci->setSPI = [this](uint32_t spi, bool level) { setSPI(spi + 32, level); };
    m_bus.pciBARs = [this](uint64_t address, int width, uint64_t& value, bool isRead) {
        auto match = m_pci->findBAR(address);
        if (!match) return false;
        if (m_traceBARs) {
            const char* name = match->function == m_nvme.get()  ? "nvme"
                               : match->function == m_usb.get() ? "xhci"
                                                                : "pci";
            std::string suffix = isRead ? "" : format(" = 0x%llx", (unsigned long long)value);
            writeTrace("korvane", format("%s %s +0x%llx w%d%s", name, isRead ? "read" : "write",
                                         (unsigned long long)match->offset, width, suffix.c_str()));
        }
        if (isRead)
            value = match->function->readBAR(match->bar, match->offset, width);
        else
            match->function->writeBAR(match->bar, match->offset, width, value);
        return true;
    };

    GuestMemory memory = guestMemory();
    if (configuration.diskPath) {
        m_nvme = NVMeController::make(*configuration.diskPath, memory, configuration.identity);
        wireInterrupts(*m_nvme, slot::nvme);
        m_pci->registerFunction(slot::nvme * 8, m_nvme);
    }
    m_gpu = std::make_shared<VirtioGPU>(memory, m_ram);
    m_gpu->guestClock = [this] { return guestClock(); };
    wireInterrupts(*m_gpu, slot::gpu);
    if (!configuration.basicDisplay && !std::getenv("KORVANE_NO_GPU")) m_pci->registerFunction(slot::gpu * 8, m_gpu);
    m_keyboard = configuration.keyboard ? configuration.keyboard : std::make_shared<USBKeyboard>();
    m_tablet = configuration.tablet ? configuration.tablet : std::make_shared<USBTablet>();
    m_mouse = configuration.mouse ? configuration.mouse : std::make_shared<USBMouse>();
    std::vector<std::shared_ptr<USBDevice>> usbDevices{m_keyboard, m_tablet};
    if (configuration.speaker || configuration.microphone) usbDevices.push_back(m_audio);
    if (configuration.dvdPath) usbDevices.push_back(std::make_shared<USBStorage>(*configuration.dvdPath, true, 3, "Brisel DVD-ROM"));
    if (configuration.usbDiskPath)
        usbDevices.push_back(std::make_shared<USBStorage>(*configuration.usbDiskPath, false, 4, "Brisel USB Disk"));
    if (configuration.answersDiskPath)
        usbDevices.push_back(std::make_shared<USBStorage>(*configuration.answersDiskPath, false, 6, "Brisel Answers"));
    usbDevices.push_back(m_mouse);
    m_usb = std::make_shared<XHCIController>(memory, std::move(usbDevices));
    m_usb->guestClock = [this] { return guestClock(); };
    wireInterrupts(*m_usb, slot::usb);
    if (!processArgumentsHoldNoUSB()) m_pci->registerFunction(slot::usb * 8, m_usb);

    m_fwCfg->guestMemory = [this](uint64_t address, uint64_t length,
                                  const std::function<void(std::span<uint8_t>)>& body) {
        if (length > uint64_t(INT64_MAX)) return false;
        return withGuestMemory(address, int64_t(length), body);
    };

    size_t distributorSize = 0x10000, redistributorSize = 0x20000;
    check(hypervisor::gicGetDistributorSize(distributorSize), "hv_gic_get_distributor_size");
    check(hypervisor::gicGetRedistributorSize(redistributorSize), "hv_gic_get_redistributor_size");
    BootConfiguration boot;
    boot.cpuCount = uint64_t(m_cpuCount);
    boot.ramSize = m_ramSize;
    boot.distributorSize = distributorSize;
    boot.redistributorSize = redistributorSize;
    boot.tpm = m_tpm != nullptr;
    boot.battery = m_battery != nullptr;
    boot.location = m_location != nullptr;
    boot.identity = configuration.identity;
    addFirmwareFiles(*m_fwCfg, boot, *m_gpu->firmwareScreen);

    m_readOnly = std::make_unique<ReadOnlyMemory>();
    m_bus.devices = {m_uart.get(), m_rtc.get(), m_fwCfg.get(), m_pci.get(), m_variables.get(), m_readOnly.get()};

    auto blob = machineDeviceTree(boot).blob();
    if (blob.size() > m_ramSize) throw EngineError::guest("The RAM is too small for the device tree.");
    std::memcpy(m_ram->pointer(), blob.data(), blob.size());
    m_deviceTreeSize = blob.size();
}

template <class Device> void Machine::wireInterrupts(Device& device, int slot) {
    device.setInterrupt = [link = m_link, slot](bool level) {
        std::lock_guard guard(link->lock);
        if (link->machine) link->machine->setINTx(slot, level);
    };
    device.sendMSI = [link = m_link](uint64_t address, uint32_t data) {
        std::lock_guard guard(link->lock);
        if (link->machine) link->machine->sendMSI(address, data);
    };
}

void Machine::addPCIDevices(const Configuration& configuration) {
    GuestMemory memory = guestMemory();
    auto addCard = [&](const std::array<uint8_t, 6>& mac, bool connected,
                       const std::shared_ptr<VmnetInterface>& interface, bool keepsLocal, int at) {
        std::shared_ptr<NetworkBackend> backend;
        if (interface)
            backend = VmnetBackend::create(interface, keepsLocal);
        else
            backend = UserNetwork::create(mac);
        auto card = std::make_shared<VirtioNet>(mac, connected, backend, memory);
        wireInterrupts(*card, at);
        m_pci->registerFunction(uint32_t(at) * 8, card);
        return card;
    };
    if (configuration.networkMAC)
        m_network = addCard(*configuration.networkMAC, configuration.networkConnected, configuration.networkInterface,
                            false, slot::network);
    if (configuration.localNetworkMAC)
        m_localNetwork = addCard(*configuration.localNetworkMAC,
                                 configuration.localNetworkConnected && configuration.localNetworkInterface,
                                 configuration.localNetworkInterface, true, slot::localNetwork);
    if (configuration.agent) {
        m_console = VirtioConsole::create(memory, configuration.agent, configuration.signIn,
                                          configuration.appsOnMacEvents, configuration.appsOnMacCommands);
        wireInterrupts(*m_console, slot::console);
        m_pci->registerFunction(slot::console * 8, m_console);
    }
    if (configuration.sharedFolders) {
        m_sharedFolder = std::make_shared<VirtioFS>(memory, "Brisel", *configuration.sharedFolders);
        wireInterrupts(*m_sharedFolder, slot::sharedFolder);
        m_pci->registerFunction(slot::sharedFolder * 8, m_sharedFolder);
    }
}

// The end of a run: the virtio devices take no more host input, the disk's and the shared
// folders' workers get until the deadline to finish (keeping guest RAM alive past it), USB and
// its audio stop.
void Machine::quiesceDevices(const StopReason& reason) {
    if (m_console) m_console->detach(reason == StopReason::reset());
    auto deadline = dispatch::now() + std::chrono::seconds(5);
    holdHostInput();
    if (m_nvme) m_nvme->stop(deadline, m_ram);
    if (m_sharedFolder) m_sharedFolder->quiesce(deadline, m_ram);
    {
        std::lock_guard guard(m_usb->lock);
        m_usb->stop();
    }
    m_audio->stopOutput();
    m_audio->stopInput();
}

Machine::~Machine() {
    {
        std::lock_guard guard(m_link->lock);
        m_link->machine = nullptr;
    }
    stop(StopReason::halted());
    if (m_started) {
        if (m_supervisor.joinable()) m_supervisor.join();
        return;
    }
    for (auto& thread : m_background) thread.join();
    if (m_vmCreated) {
        if (m_tpm) m_tpm->shutdown();
        destroyVM();
    }
}

bool Machine::withGuestMemory(uint64_t address, int64_t length, const std::function<void(std::span<uint8_t>)>& body) {
    if (address < layout::ram || length < 0) return false;
    uint64_t offset = address - layout::ram;
    if (offset > m_ramSize || uint64_t(length) > m_ramSize - offset) return false;
    body(std::span<uint8_t>(m_ram->pointer() + offset, size_t(length)));
    return true;
}

GuestMemory Machine::guestMemory() const { return {layout::ram, m_ramSize, m_ram->pointer()}; }

uint64_t Machine::guestClock() {
    std::lock_guard guard(m_pauseLock);
    uint64_t t = m_pausedAt ? *m_pausedAt : hypervisor::absoluteTime();
    return (t - m_timerOffset) / m_timebaseDenom * m_timebaseNumer;
}

// ---- Interrupts ----

void Machine::wakeAll() {
    std::lock_guard guard(m_wakeLock);
    std::fill(m_wakePending.begin(), m_wakePending.end(), true);
    m_wakeCondition.notify_all();
}

void Machine::wakeCPU(uint32_t index) {
    std::lock_guard guard(m_wakeLock);
    if (index >= m_wakePending.size()) return;
    m_wakePending[index] = true;
    m_wakeCondition.notify_all();
}

namespace {

// A device may still raise its line while the machine stops, after the GIC is gone with the VM
// (noDevice): such a level has nowhere to go. Any other refusal is a number outside the layout and
// is traced.
void setGICLine(uint32_t intid, bool level) {
    Status status = hypervisor::gicSetSPI(intid, level);
    if (status != Status::noDevice) traceFailure(status, level ? "raise interrupt" : "lower interrupt");
}

}  // namespace

void Machine::setSPI(uint32_t intid, bool level) {
    setGICLine(intid, level);
    if (level) wakeAll();
}

void Machine::pulse(uint32_t intid) {
    setGICLine(intid, true);
    wakeAll();
    setGICLine(intid, false);
}

void Machine::pressPowerButton() { pulse(layout::powerButtonInterrupt); }

void Machine::setBatteryStatus(const BatteryStatus& status) {
    if (m_battery) m_battery->update(status);  // the device raises its interrupt when something changed
}

void Machine::setLocationAvailable(bool available) {
    if (m_location && m_location->setAvailable(available)) pulse(layout::locationInterrupt);
}

void Machine::setLocationFix(const std::optional<LocationFix>& fix) {
    if (m_location) m_location->setFix(fix);
}

void Machine::queueVCPUWork(int64_t index, std::function<void()> work) {
    std::lock_guard guard(m_pauseLock);
    m_vcpuWork[index] = std::move(work);
    m_pauseCondition.notify_all();
}

std::optional<uint64_t> Machine::currentVCPU() {
    if (threadVCPU == 0) return std::nullopt;
    return threadVCPU - 1;
}

void Machine::setINTx(int slot, bool level) {
    if (slot >= 0) m_pci->setInterruptLevel(uint32_t(slot), level);
}

void Machine::sendMSI(uint64_t address, uint32_t data) {
    Status status = hypervisor::gicSendMSI(address, data);
    if (status != Status::success)
        writeTrace("korvane", format("MSI 0x%x to 0x%llx failed: 0x%x", data, (unsigned long long)address, uint32_t(status)));
    wakeAll();
}

std::vector<uint64_t> Machine::createdVCPUs() const {
    std::vector<uint64_t> created;
    std::lock_guard guard(m_cpuLock);
    for (uint64_t vcpu : m_vcpus)
        if (vcpu != noVCPU) created.push_back(vcpu);
    return created;
}

void Machine::kickVCPUs() { exitVCPUs(createdVCPUs()); }

// A VM the layer won't destroy (a vCPU it still counts) keeps its memory until the process ends,
// and the next machine's create reports it busy; there is nothing more to undo here. One already
// gone (noDevice) is what was asked for.
void Machine::destroyVM() {
    Status status = hypervisor::vmDestroy();
    if (status != Status::noDevice) traceFailure(status, "hv_vm_destroy");
}

// ---- Power ----

std::optional<StopReason> Machine::powerState() const {
    std::lock_guard guard(m_powerLock);
    return m_powerState;
}

void Machine::stop(const StopReason& reason) {
    {
        std::lock_guard guard(m_powerLock);
        if (m_powerState) return;
        m_powerState = reason;
    }
    {
        std::lock_guard guard(m_pauseLock);
        m_isPaused = false;
        m_pauseCondition.notify_all();
    }
    for (auto& signal : m_startSignals) signal->release();
    wakeAll();
    kickVCPUs();
    std::lock_guard guard(m_backgroundLock);
    m_backgroundCondition.notify_all();
}

void Machine::pause() {
    {
        std::lock_guard guard(m_pauseLock);
        if (!m_isPaused) m_pausedAt = hypervisor::absoluteTime();
        m_isPaused = true;
    }
    {
        std::lock_guard guard(m_usb->lock);
        m_usb->setIsochronousPaused(true);
    }
    wakeAll();
    kickVCPUs();
}

void Machine::resume() {
    if (powerState()) return;
    {
        std::lock_guard guard(m_usb->lock);
        m_usb->setIsochronousPaused(false);
    }
    // Input held back since a save goes to the guest now; each device takes its own lock there.
    for (VirtioPCIDevice* device : virtioDevices()) {
        device->setHoldingHostInput(false);
        device->deviceReady();
    }
    std::lock_guard guard(m_pauseLock);
    if (m_pausedAt) {
        m_timerOffset += hypervisor::absoluteTime() - *m_pausedAt;
        m_pausedAt.reset();
    }
    m_isPaused = false;
    m_pauseCondition.notify_all();
}

uint64_t Machine::waitWhilePaused(std::unique_lock<std::mutex>& guard, int64_t index) {
    while (m_isPaused) {
        auto work = m_vcpuWork.find(index);
        if (work != m_vcpuWork.end()) {
            auto job = std::move(work->second);
            m_vcpuWork.erase(work);
            job();  // with the pause lock held, on this vCPU's thread
            continue;
        }
        m_pauseCondition.wait(guard);
    }
    return m_timerOffset;
}

RamFramebuffer& Machine::framebuffer() { return *m_gpu->firmwareScreen; }

bool Machine::anySecondaryCPUOn() {
    std::lock_guard guard(m_cpuLock);
    return std::any_of(m_cpuOn.begin() + std::min<size_t>(1, m_cpuOn.size()), m_cpuOn.end(), [](bool on) { return on; });
}

bool Machine::startedOtherCPU() {
    std::lock_guard guard(m_cpuLock);
    return m_startedOtherCPU;
}

StopReason Machine::waitUntilStopped() {
    std::unique_lock guard(m_stoppedLock);
    m_stoppedCondition.wait(guard, [this] { return m_stopped.has_value(); });
    return *m_stopped;
}

std::optional<StopReason> Machine::waitUntilStopped(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_stoppedLock);
    if (!m_stoppedCondition.wait_for(guard, limit, [this] { return m_stopped.has_value(); })) return std::nullopt;
    return m_stopped;
}

std::map<std::string, int64_t> Machine::exitCounts() {
    std::lock_guard guard(m_statsLock);
    return m_exitCounts;
}

void Machine::countExit(const std::string& key, uint64_t address) {
    std::lock_guard guard(m_statsLock);
    ++m_exitCounts[key];
    if (address) m_lastAddress = address;
}

// ---- Statistics and the guest profile ----

bool Machine::sleepUnlessStopped(std::chrono::duration<double> time) {
    std::unique_lock guard(m_backgroundLock);
    return m_backgroundCondition.wait_for(guard, time, [this] { return powerState().has_value(); });
}

void Machine::startStatistics(double interval, bool dumping) {
    // A zero, negative or non-finite interval would print without pause: statistics stay off.
    if (!(interval > 0) || !std::isfinite(interval)) return;
    collectsStats = true;
    m_background.emplace_back([this, interval, dumping] { statisticsThread(interval, dumping); });
}

void Machine::statisticsThread(double interval, bool dumping) {
    while (!powerState()) {
        if (sleepUnlessStopped(std::chrono::duration<double>(interval))) break;
        std::map<std::string, int64_t> counts;
        uint64_t lastPC, lastAddress;
        {
            std::lock_guard guard(m_statsLock);
            counts.swap(m_exitCounts);
            lastPC = m_lastPC;
            lastAddress = m_lastAddress;
        }
        writeTrace("korvane", statisticsLine(counts, lastPC, lastAddress));
        if (dumping) {
            std::optional<uint64_t> first;
            CPUDumps* dumps;
            {
                std::lock_guard guard(m_cpuLock);
                dumps = m_dumps.get();
                if (!m_vcpus.empty() && m_vcpus[0] != noVCPU) first = m_vcpus[0];
            }
            if (dumps && first) {
                dumps->requestDumps({*first});
                exitVCPUs(std::span(&*first, 1));
            }
        }
    }
}

void Machine::startProfile(const std::string& path, double rate) {
    // A rate that is zero, negative or not finite has no period: take the default.
    if (!(rate > 0) || !std::isfinite(rate) || rate > 1e6) rate = 500;
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        writeTrace("korvane", "guest profile: can't write " + path);
        return;
    }
    writeTrace("korvane", "guest profile: " + std::to_string(int64_t(rate)) + " samples a second per CPU into " + path);
    m_background.emplace_back([this, path, file, rate] { profileThread(path, file, rate); });
}

namespace {
void writeAll(int file, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::write(file, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // write errors on the profile are not reported
        done += size_t(put);
    }
}
}  // namespace

void Machine::profileThread(std::string path, int file, double rate) {
    const std::string control = path + ".on";
    uint64_t t0 = hypervisor::absoluteTime();
    bool sampling = false;
    auto nanoseconds = [this](uint64_t ticks) { return double(ticks) * m_timebaseNumer / m_timebaseDenom; };
    while (!powerState()) {
        if (sleepUnlessStopped(std::chrono::duration<double>(sampling ? 1 / rate : 0.5))) break;
        double elapsed = nanoseconds(hypervisor::absoluteTime() - t0);
        if (!sampling || elapsed > 500'000'000) {
            std::error_code ignored;
            bool present = std::filesystem::exists(control, ignored);
            if (present != sampling) writeTrace("korvane", std::string("guest profile: ") + (present ? "sampling" : "paused"));
            if (!present) {
                sampling = false;
                continue;
            }
            if (!sampling && !std::filesystem::exists(path, ignored)) {
                int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fresh >= 0) {
                    ::close(file);
                    file = fresh;
                }
            }
            sampling = true;
        }
        std::vector<uint64_t> running = createdVCPUs();
        if (running.empty()) continue;
        {
            std::lock_guard guard(m_profileLock);
            m_profilePending.insert(running.begin(), running.end());
        }
        exitVCPUs(running);
        uint64_t now = hypervisor::absoluteTime();
        if (nanoseconds(now - t0) > 1e9) {
            std::vector<uint8_t> records;
            {
                std::lock_guard guard(m_profileLock);
                records.swap(m_profileRecords);
            }
            writeAll(file, records);
            t0 = now;
        }
    }
    std::vector<uint8_t> records;
    {
        std::lock_guard guard(m_profileLock);
        records = m_profileRecords;
    }
    writeAll(file, records);
    ::close(file);
}

void Machine::takeProfileSample(Registers& registers) {
    {
        std::lock_guard guard(m_profileLock);
        if (!m_profilePending.erase(registers.vcpu)) return;
    }
    auto read = [&](auto get) -> uint64_t {
        try {
            return get();
        } catch (const EngineError&) {
            return 0;  // a register that can't be read gives 0
        }
    };
    uint64_t offset = read([&] { return registers.timerOffset(); });
    uint64_t cpsr = read([&] { return registers.cpsr(); });
    uint64_t x18 = read([&] { return registers.x(18); });
    uint64_t fp = read([&] { return registers.x(29); });
    GuestVirtualMemory memory(guestMemory(), {registers.system(SystemRegister::TCR_EL1),
                                              registers.system(SystemRegister::TTBR0_EL1),
                                              registers.system(SystemRegister::TTBR1_EL1)});
    bool kernel = (cpsr >> 2 & 3) == 1;
    uint64_t thread = 0;
    if (kernel && x18 >= 0xFFFF000000000000ull)
        thread = memory.readWord(x18 + 0x988);
    else if (!kernel && x18 != 0 && (x18 & 0xFFFF800000000007ull) == 0)
        thread = memory.readWord(x18 + 0x48);
    uint64_t returns[4] = {0, 0, 0, 0};
    for (int step = 0; step < 4; ++step) {
        if (fp % 8 || (kernel && fp < 0xFFFF000000000000ull) || (!kernel && (fp == 0 || fp > 0x7FFFFFFFFFFF))) break;
        returns[step] = memory.readWord(fp + 8);
        fp = memory.readWord(fp);
    }
    uint64_t words[10] = {hypervisor::absoluteTime() - offset,
                          read([&] { return registers.pc(); }),
                          x18,
                          uint64_t(uint32_t(registers.index)) | (cpsr & 0xFFFFFFFF) << 32,
                          read([&] { return registers.x(30); }),
                          thread,
                          returns[0],
                          returns[1],
                          returns[2],
                          returns[3]};
    uint8_t record[80];
    std::memcpy(record, words, sizeof record);  // little-endian host
    std::lock_guard guard(m_profileLock);
    m_profileRecords.insert(m_profileRecords.end(), record, record + sizeof record);
}

// ---- Start and the vCPU threads ----

void Machine::startCPUs() {
    size_t n = size_t(m_cpuCount);
    m_vcpus.assign(n, noVCPU);
    m_cpuOn.assign(n, false);
    if (n) m_cpuOn[0] = true;
    if (m_restoring)
        for (size_t i = 0; i < n; ++i) m_cpuOn[i] = m_restoring->cpus[i].has_value();
    m_startedOtherCPU = false;
    m_startRequests.assign(n, std::nullopt);
    m_startSignals.clear();
    m_creationSignals.clear();
    for (size_t i = 0; i < n; ++i) {
        m_startSignals.push_back(std::make_unique<std::counting_semaphore<>>(0));
        m_creationSignals.push_back(std::make_unique<std::binary_semaphore>(i == 0 ? 1 : 0));
    }
    m_notCreated = int64_t(n);
    {
        std::lock_guard guard(m_pauseLock);
        // A restored guest's counter carries on from the saved value.
        m_timerOffset = hypervisor::absoluteTime() - (m_restoring ? m_restoring->counter : 0);
        if (m_isPaused) m_pausedAt = hypervisor::absoluteTime();
    }
    m_bus.trace = trace;
    m_traceBARs = traceBARs;
    startWindowsGuestAndDumps();
    m_started = true;
    for (size_t i = 0; i < n; ++i) {
        // Guest code may nest deeply in our handlers; give every vCPU thread 8 MiB of stack.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 0x800000);
        struct Start {
            Machine* machine;
            int64_t index;
        };
        auto* start = new Start{this, int64_t(i)};
        pthread_t thread;
        int error = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                std::unique_ptr<Start> start(static_cast<Start*>(argument));
                start->machine->threadEntry(start->index);
                return nullptr;
            },
            start);
        pthread_attr_destroy(&attributes);
        if (error) {
            delete start;
            stop(StopReason::failed("CPU " + std::to_string(i) + ": " + EngineError::system("pthread_create", error).what()));
            // The CPUs not started leave the all-created count so that no one waits for them.
            std::lock_guard guard(m_createdLock);
            m_notCreated -= int64_t(n - i);
            m_createdCondition.notify_all();
            for (size_t j = i; j < n; ++j) m_creationSignals[j]->release();
            break;
        }
        m_nativeThreads.push_back(thread);
    }
    m_supervisor = std::thread([this] {
        for (pthread_t thread : m_nativeThreads) pthread_join(thread, nullptr);
        for (auto& thread : m_background) thread.join();
        stoppedHandler();
    });
}

void Machine::threadEntry(int64_t index) {
    try {
        runVCPU(index);
    } catch (const std::exception& error) {
        std::string text = "CPU " + std::to_string(index) + ": " + error.what();
        writeTrace("korvane", text);
        stop(StopReason::failed(text));
    }
    stop(StopReason::halted());
}

void Machine::runVCPU(int64_t index) {
    size_t i = size_t(index);
    bool leftCreatedGroup = false;
    auto leaveCreatedGroup = [&] {
        if (leftCreatedGroup) return;
        leftCreatedGroup = true;
        std::lock_guard guard(m_createdLock);
        --m_notCreated;
        m_createdCondition.notify_all();
    };

    m_creationSignals[i]->acquire();
    hypervisor::VCPU vcpu = 0;
    hypervisor::VCPUExit* exit = nullptr;
    Status created = hypervisor::vcpuCreate(vcpu, exit);
    if (i + 1 < m_creationSignals.size()) m_creationSignals[i + 1]->release();
    if (created != Status::success || !exit) {
        leaveCreatedGroup();
        throw EngineError::hypervisor("hv_vcpu_create", uint32_t(created == Status::success ? Status::error : created));
    }

    // However the loop ends, the handle is cleared and the vCPU destroyed on this thread.
    struct Ending {
        Machine& machine;
        size_t index;
        hypervisor::VCPU vcpu;
        std::function<void()> leave;
        ~Ending() {
            leave();
            {
                std::lock_guard guard(machine.m_cpuLock);
                machine.m_vcpus[index] = noVCPU;
            }
            threadVCPU = 0;
            // A destructor can't throw; a vCPU the layer keeps makes the VM's destroy fail, which
            // is traced there too.
            traceFailure(hypervisor::vcpuDestroy(vcpu), "hv_vcpu_destroy");
        }
    } ending{*this, i, vcpu, leaveCreatedGroup};

    {
        std::lock_guard guard(m_cpuLock);
        m_vcpus[i] = vcpu;
    }
    threadVCPU = vcpu + 1;
    uint64_t appliedOffset;
    {
        std::lock_guard guard(m_pauseLock);
        appliedOffset = m_timerOffset;
    }
    check(hypervisor::vcpuSetVTimerOffset(vcpu, appliedOffset), "set timer offset");
    Registers registers(vcpu, index);

    uint64_t debugFeatures = registers.system(SystemRegister::ID_AA64DFR0_EL1);
    if (trace) {
        writeTrace("korvane", format("ID_AA64DFR0_EL1=0x%016llx", (unsigned long long)debugFeatures));
        writeTrace("korvane", format("ID_AA64PFR0_EL1=0x%016llx",
                                     (unsigned long long)registers.system(SystemRegister::ID_AA64PFR0_EL1)));
    }
    check(hypervisor::vcpuSetSysReg(vcpu, SystemRegister::ID_AA64DFR0_EL1, (debugFeatures & ~uint64_t(0xF00)) | 0x100),
          "set ID_AA64DFR0_EL1");
    check(hypervisor::vcpuSetSysReg(vcpu, SystemRegister::MPIDR_EL1, 0x80000000 | cpuAffinity(i)), "set MPIDR");
    uint64_t typer = 0;
    if (hypervisor::gicGetRedistributorReg(vcpu, 0x8, typer) == Status::success) {
        uint64_t number = typer >> 8 & 0xFFFF;
        if (number != i)
            writeTrace("korvane", "CPU " + std::to_string(i) + " has redistributor " + std::to_string(number) +
                                      "; its interrupts won't arrive");
    }
    leaveCreatedGroup();

    if (m_restoring) {
        startRestoredCPU(index, vcpu);
    } else if (i == 0) {
        std::unique_lock guard(m_createdLock);
        m_createdCondition.wait(guard, [this] { return m_notCreated <= 0; });
        guard.unlock();
        registers.set(hypervisor::Reg::cpsr, 0x3C5);
        registers.set(hypervisor::Reg::pc, layout::firmware);
        registers.set(hypervisor::xRegister(0), layout::ram);
    } else {
        startCPU(index, registers);
    }

    uint64_t lastCheck = 0;  // of the Windows-guest adjustments, for this vCPU
    while (true) {
        if (powerState()) break;
        bool on;
        {
            std::lock_guard guard(m_cpuLock);
            on = m_cpuOn[i];
        }
        if (!on) {
            startCPU(index, registers);
            continue;
        }
        uint64_t offset;
        {
            std::unique_lock guard(m_pauseLock);
            offset = waitWhilePaused(guard, index);
        }
        if (offset != appliedOffset) {
            check(hypervisor::vcpuSetVTimerOffset(vcpu, offset), "set timer offset");
            appliedOffset = offset;
        }
        if (powerState()) break;
        if (m_windows->checksKernel()) {
            HypervisorGuestCPU view(vcpu, guestMemory());
            m_windows->windowsKernelCheck(view, lastCheck);
        }
        check(hypervisor::vcpuRun(vcpu), "hv_vcpu_run");
        switch (exit->reason) {
        case hypervisor::ExitReason::canceled:
            if (collectsStats) countExit("canceled", 0);
            takeProfileSample(registers);
            {
                HypervisorGuestCPU view(vcpu, guestMemory());
                if (m_dumps && m_dumps->takePending(vcpu)) m_dumps->dumpCPU(view, index);
                m_windows->relieveLockSpin(view);
            }
            break;
        case hypervisor::ExitReason::exception:
            handleException(registers, index, exit->exception.syndrome, exit->exception.physicalAddress);
            break;
        case hypervisor::ExitReason::vtimerActivated:
            if (collectsStats) countExit("vtimer", 0);
            check(hypervisor::vcpuSetVTimerMask(vcpu, false), "unmask the virtual timer");
            break;
        case hypervisor::ExitReason::missingExceptionLevel: {
            char text[160];
            std::snprintf(text, sizeof text,
                          "The guest took an exception to EL%u, which this machine doesn't have: syndrome 0x%llx at PC 0x%llx.",
                          exit->exception.exceptionLevel, (unsigned long long)exit->exception.syndrome,
                          (unsigned long long)exit->exception.virtualAddress);
            throw EngineError::guest(text);
        }
        default: throw EngineError::guest("unexpected exit reason " + std::to_string(uint32_t(exit->reason)));
        }
    }
}

void Machine::startCPU(int64_t index, Registers& registers) {
    size_t i = size_t(index);
    m_startSignals[i]->acquire();
    std::optional<StartRequest> request;
    {
        std::lock_guard guard(m_cpuLock);
        request = m_startRequests[i];
    }
    if (!request) return;  // the signal came from stop
    registers.set(hypervisor::Reg::cpsr, 0x3C5);
    registers.set(hypervisor::Reg::pc, request->entry);
    registers.set(hypervisor::xRegister(0), request->context);
}

void Machine::stoppedHandler() {
    StopReason reason = powerState().value_or(StopReason::halted());
    writeTrace("korvane", "stopped: " + reason.text());
    if (finalScreenshotPath && m_gpu->firmwareScreen->writePNG(*finalScreenshotPath))
        writeTrace("korvane", "last screen saved to " + *finalScreenshotPath);
    if (m_tpm) m_tpm->shutdown();
    quiesceDevices(reason);
    m_gpu->shutDown3D();
    destroyVM();
    m_vmCreated = false;
    if (onStop) {
        auto told = std::move(onStop);
        onStop = nullptr;
        told(reason);
    }
    std::lock_guard guard(m_stoppedLock);
    m_stopped = reason;
    m_stoppedCondition.notify_all();
}

// ---- Exits ----

std::optional<uint32_t> Machine::fetchInstruction(Registers& registers, uint64_t pc) {
    std::optional<uint64_t> physical;
    // With stage 1 translation off, guest-virtual is guest-physical.
    if (!(registers.system(SystemRegister::SCTLR_EL1) & 1)) {
        physical = pc;
    } else {
        TranslationRegisters translation{registers.system(SystemRegister::TCR_EL1),
                                         registers.system(SystemRegister::TTBR0_EL1),
                                         registers.system(SystemRegister::TTBR1_EL1)};
        physical = GuestVirtualMemory(guestMemory(), translation).translate(pc);
    }
    if (!physical) return std::nullopt;
    if (auto word = guestMemory().load<uint32_t>(*physical)) return *word;
    // The firmware runs from its own read-only region before it moves to RAM.
    GuestMemory firmware{layout::firmware, maximumFirmwareSize, m_firmware->pointer()};
    return firmware.load<uint32_t>(*physical);
}

void Machine::handleException(Registers& registers, int64_t index, uint64_t syndrome, uint64_t physicalAddress) {
    uint64_t ec = (uint32_t(syndrome) >> 26) & 0x3F;
    if (collectsStats) {
        try {
            uint64_t pc = registers.pc();
            std::lock_guard guard(m_statsLock);
            m_lastPC = pc;
        } catch (const EngineError&) {
            // a failed read leaves the last PC as it was
        }
        countExit(format("ec%02llx", (unsigned long long)ec), ec == 0x24 ? physicalAddress : 0);
    }
    HypervisorGuestCPU view(registers.vcpu, guestMemory());
    if (m_dumps) m_dumps->armVectorBreakpoint(view);
    switch (ec) {
    case 0x30:
    case 0x31:
        if (m_dumps) m_dumps->reportCaughtException(view);
        return;
    case 0x01:
        if (!(syndrome & 1)) waitForInterrupt(registers, index);
        registers.advancePC();
        return;
    case 0x16:
        if ((syndrome & 0xFFFF) == 1) {
            m_windows->handleHypercall(view);
            return;
        }
        handleFirmwareCall(registers, index);
        return;
    case 0x17:
        handleFirmwareCall(registers, index);
        registers.advancePC();
        return;
    case 0x18:
        handleSystemRegister(registers, syndrome);
        registers.advancePC();
        return;
    case 0x24: {
        std::lock_guard guard(m_deviceLock);
        m_bus.handleDataAbort(syndrome, physicalAddress, registers,
                              [&](uint64_t pc) { return fetchInstruction(registers, pc); });
        registers.advancePC();
        return;
    }
    default: {
        uint64_t pc = 0;
        try {
            pc = registers.pc();
        } catch (const EngineError&) {
            pc = 0;
        }
        throw EngineError::guest(format("unhandled exception class 0x%llx, syndrome 0x%llx, PC 0x%llx, address 0x%llx",
                                        (unsigned long long)ec, (unsigned long long)syndrome, (unsigned long long)pc,
                                        (unsigned long long)physicalAddress));
    }
    }
}

void Machine::waitForInterrupt(Registers& registers, int64_t index) {
    uint64_t control = registers.system(SystemRegister::CNTV_CTL_EL0);
    uint64_t compare = registers.system(SystemRegister::CNTV_CVAL_EL0);
    uint64_t offset = registers.timerOffset();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if ((control & 3) == 1) {
        uint64_t now = hypervisor::absoluteTime();
        uint64_t guestNow = now - offset;
        if (compare <= guestNow) return;
        double seconds = double(compare - guestNow) * m_timebaseNumer / m_timebaseDenom / 1e9;
        seconds = std::min(seconds, 31536000.0);
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    size_t i = size_t(index);
    std::unique_lock guard(m_wakeLock);
    while (!m_wakePending[i]) {
        if (!deadline) {
            m_wakeCondition.wait(guard);
        } else if (m_wakeCondition.wait_until(guard, *deadline) == std::cv_status::timeout) {
            break;
        }
    }
    m_wakePending[i] = false;
}

std::optional<int64_t> Machine::cpuForMPIDR(uint64_t target) const {
    for (int64_t i = 0; i < m_cpuCount; ++i)
        if ((target & 0xFFFFFF) == cpuAffinity(uint64_t(i))) return i;
    return std::nullopt;
}

void Machine::handleFirmwareCall(Registers& registers, int64_t index) {
    constexpr uint64_t notSupported = ~uint64_t(0), invalidParameters = ~uint64_t(1), alreadyOn = ~uint64_t(3);
    uint32_t id = uint32_t(registers.x(0));
    uint64_t result = notSupported;
    switch (id) {
    case 0x80000000: result = 0x10001; break;
    case 0x84000000: result = 0x10000; break;
    case 0x84000001:
    case 0xC4000001: result = 0; break;
    case 0x84000002: {
        std::lock_guard guard(m_cpuLock);
        m_cpuOn[size_t(index)] = false;
        result = 0;
        break;
    }
    case 0x84000003:
    case 0xC4000003: {
        uint64_t target = registers.x(1), entry = registers.x(2), context = registers.x(3);
        auto cpu = cpuForMPIDR(target);
        if (!cpu) {
            result = invalidParameters;
            break;
        }
        std::lock_guard guard(m_cpuLock);
        size_t c = size_t(*cpu);
        if (m_cpuOn[c]) {
            result = alreadyOn;
            break;
        }
        m_cpuOn[c] = true;
        m_startedOtherCPU = true;
        m_startRequests[c] = StartRequest{entry, context};
        writeTrace("korvane", "CPU " + std::to_string(c) + " on");
        m_startSignals[c]->release();
        result = 0;
        break;
    }
    case 0x84000004:
    case 0xC4000004: {
        auto cpu = cpuForMPIDR(registers.x(1));
        if (!cpu) {
            result = invalidParameters;
            break;
        }
        std::lock_guard guard(m_cpuLock);
        result = m_cpuOn[size_t(*cpu)] ? 0 : 1;
        break;
    }
    case 0x84000006: result = 2; break;
    case 0x84000008:
        stop(StopReason::powerOff());
        result = 0;
        break;
    case 0x84000009:
        stop(StopReason::reset());
        result = 0;
        break;
    case 0x8400000A: {
        uint32_t queried = uint32_t(registers.x(1));
        uint32_t psci = queried - 0x84000000u, wide = queried - 0xC4000001u;
        if (psci <= 10 && (0x745u >> psci & 1))
            result = 0;
        else if (wide <= 3 && queried != 0xC4000002u)
            result = 0;
        break;
    }
    default: break;
    }
    if (trace)
        writeTrace("korvane", format("firmware call 0x%llx -> 0x%llx", (unsigned long long)id, (unsigned long long)result));
    registers.setX(0, result);
}

void Machine::handleSystemRegister(Registers& registers, uint64_t syndrome) {
    bool read = syndrome & 1;
    unsigned crm = unsigned(syndrome >> 1 & 0xF), rt = unsigned(syndrome >> 5 & 0x1F), crn = unsigned(syndrome >> 10 & 0xF),
             op1 = unsigned(syndrome >> 14 & 7), op2 = unsigned(syndrome >> 17 & 7), op0 = unsigned(syndrome >> 20 & 3);
    if (collectsStats) countExit(format("%s S%u_%u_C%u_C%u_%u", read ? "mrs" : "msr", op0, op1, crn, crm, op2), 0);
    uint32_t key = op0 << 14 | op1 << 11 | crn << 7 | crm << 3 | op2;
    if (read) {
        uint64_t value;
        if (op0 == 3 && op1 == 3 && crn == 9 && crm == 13 && op2 == 0) {
            value = (hypervisor::absoluteTime() - registers.timerOffset()) * 125;
        } else {
            std::lock_guard guard(m_systemRegisterLock);
            auto& map = m_systemRegisterValues[registers.vcpu];
            auto found = map.find(key);
            value = found == map.end() ? 0 : found->second;
            if (op0 == 3 && op1 == 3 && crn == 9 && crm == 12 && op2 == 0) value &= 0x7F;
        }
        if (rt != 31) registers.setX(rt, value);
    } else {
        uint64_t value = rt == 31 ? 0 : registers.x(rt);
        std::lock_guard guard(m_systemRegisterLock);
        m_systemRegisterValues[registers.vcpu][key] = value;
    }
    if (trace)
        writeTrace("korvane", format("sysreg %s op0=%u op1=%u CRn=%u CRm=%u op2=%u", read ? "read" : "write", op0, op1,
                                     crn, crm, op2));
}

}  // namespace korvane
