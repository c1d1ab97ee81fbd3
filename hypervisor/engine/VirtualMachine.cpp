#include "hypervisor/engine/VirtualMachine.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/engine/SaveProgress.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/BatteryWatcher.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/network/NetworkBackend.h"
#include "hypervisor/network/Bytes.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/network/VmnetBackend.h"
#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/VirtioFS.h"
#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/USBCamera.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBTablet.h"
#include "hypervisor/usb/XHCIController.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/hypervisor/Hypervisor.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace korvane {

namespace {

constexpr const char* displayItem = "opt/com.dravik.brisel/display";
constexpr const char* secureBootItem = "opt/com.dravik.brisel/secure-boot";
constexpr const char* secureBootStateItem = "opt/com.dravik.brisel/secure-boot-state";

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::optional<int64_t> decimal(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// A number in the C library's syntax, the whole text; nothing for anything else.
std::optional<double> number(const char* text) {
    if (!text || !*text || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (*end != '\0') return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint32_t> spinSetting(const char* text) {
    if (!text) return std::nullopt;
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string agentTimeLine() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return "time " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// KORVANE_DISPLAYS: sizes "<w>x<h>" separated by commas; an item that isn't one gives (0, 0).
static std::vector<DisplaySize> parseDisplayList(std::string_view text) {
    std::vector<DisplaySize> sizes;
    for (const auto& item : split(text, ',')) {
        std::vector<int64_t> numbers;
        for (const auto& piece : split(item, 'x'))
            if (auto value = decimal(piece)) numbers.push_back(*value);
        sizes.push_back(numbers.size() == 2 ? DisplaySize{numbers[0], numbers[1]} : DisplaySize{0, 0});
    }
    return sizes;
}

VirtualMachine::Configuration::Configuration(std::filesystem::path firmware, std::filesystem::path variables,
                                             std::filesystem::path disk, uint64_t memorySize, int64_t cpuCount,
                                             std::optional<std::filesystem::path> dvd,
                                             std::optional<std::filesystem::path> usbDisk,
                                             std::optional<std::filesystem::path> tpmState,
                                             std::optional<std::string> networkIdentity,
                                             std::optional<std::vector<FolderShare>> sharedFolders)
    : firmware(std::move(firmware)), variables(std::move(variables)), disk(std::move(disk)), memorySize(memorySize),
      cpuCount(cpuCount), dvd(std::move(dvd)), usbDisk(std::move(usbDisk)), tpmState(std::move(tpmState)),
      networkIdentity(std::move(networkIdentity)), sharedFolders(std::move(sharedFolders)) {}

VirtualMachine::VirtualMachine(Configuration configuration)
    : m_keyboard(std::make_shared<USBKeyboard>()), m_tablet(std::make_shared<USBTablet>()),
      m_mouse(std::make_shared<USBMouse>()), m_configuration(std::move(configuration)), m_agent(std::make_shared<AgentChannel>()),
      m_signIn(std::make_shared<AgentChannel>()), m_appsOnMacEvents(std::make_shared<AgentChannel>()),
      m_appsOnMacCommands(std::make_shared<AgentChannel>()) {}

std::shared_ptr<VirtualMachine> VirtualMachine::make(Configuration configuration) {
    std::shared_ptr<VirtualMachine> facade(new VirtualMachine(std::move(configuration)));
    facade->setUp();
    return facade;
}

void VirtualMachine::setUp() {
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    m_agent->onHello = [weak] {
        if (auto self = weak.lock()) self->greeting();
    };
    m_agent->onFeatures = [weak] {
        if (auto self = weak.lock()) self->featuresArrived();
    };
    if (const char* prefix = std::getenv("KORVANE_SCREENSHOT")) {
        std::signal(SIGUSR1, SIG_IGN);
        m_screenshotSource = std::make_unique<dispatch::SignalSource>(SIGUSR1, dispatch::global());
        m_screenshotSource->setEventHandler([weak, prefix = std::string(prefix)] {
            if (auto self = weak.lock()) self->writeScreenshots(prefix);
        });
        m_screenshotSource->resume();
    }
    if (const char* list = std::getenv("KORVANE_DISPLAYS")) {
        auto sizes = parseDisplayList(list);
        for (size_t i = 0; i < std::min<size_t>(sizes.size(), 3); ++i)
            if (sizes[i].width > 0 && sizes[i].height > 0)
                requestMoreDisplay(int64_t(i) + 1, sizes[i].width, sizes[i].height, std::nullopt, 1.0);
        std::signal(SIGUSR2, SIG_IGN);
        m_displaysSource = std::make_unique<dispatch::SignalSource>(SIGUSR2, dispatch::global());
        m_displaysSource->setEventHandler([weak, sizes] {
            if (auto self = weak.lock()) self->applyDisplayRequest(sizes);
        });
        m_displaysSource->resume();
    }
}

VirtualMachine::~VirtualMachine() {
    if (m_screenshotSource) m_screenshotSource->cancel();
    if (m_displaysSource) m_displaysSource->cancel();
    if (m_batteryWatcher) m_batteryWatcher->stop();
}

void VirtualMachine::applyDisplayRequest(const std::vector<DisplaySize>& sizes) {
    bool adding;
    {
        std::lock_guard guard(m_lock);
        adding = !m_layout.moreDisplayRequests.contains(1);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (adding) {
            if (i <= 2 && sizes[i].width > 0 && sizes[i].height > 0)
                requestMoreDisplay(int64_t(i) + 1, sizes[i].width, sizes[i].height, std::nullopt, 1.0);
        } else {
            removeMoreDisplay(int64_t(i) + 1);
        }
    }
    writeTrace("korvane", "displays 1 to " + std::to_string(sizes.size()) + (adding ? " on" : " off"));
}

template <class F>
void VirtualMachine::onMain(F&& work) {
    dispatch::main().async(std::forward<F>(work));
}

VirtualMachine::Configuration VirtualMachine::configuration() const {
    std::lock_guard guard(m_lock);
    return m_configuration;
}

VirtualMachine::State VirtualMachine::state() const {
    std::lock_guard guard(m_lock);
    if (!m_machine) return State::stopped;
    return m_isPaused ? State::paused : State::running;
}

void VirtualMachine::removeDVD() {
    std::lock_guard guard(m_lock);
    m_configuration.dvd.reset();
}

void VirtualMachine::removeUSBDisk() {
    std::lock_guard guard(m_lock);
    m_configuration.usbDisk.reset();
}

void VirtualMachine::removeAnswersDisk() {
    std::lock_guard guard(m_lock);
    m_configuration.answersDisk.reset();
}

std::shared_ptr<Machine> VirtualMachine::currentMachine() const {
    std::lock_guard guard(m_lock);
    return m_machine;
}

int64_t VirtualMachine::machinesMade() const {
    std::lock_guard guard(m_lock);
    return m_machinesMade;
}

// ---- Building ----

namespace {

// Tells the card's driver to re-read the link state.
std::function<void()> configurationChangeNotice(const std::shared_ptr<VirtioNet>& card) {
    std::weak_ptr<VirtioNet> weakCard = card;
    return [weakCard] {
        if (auto target = weakCard.lock()) target->signalConfigurationChange();
    };
}

}  // namespace

std::shared_ptr<Machine> VirtualMachine::makeMachine(const std::optional<std::filesystem::path>& folder, SaveProgress* progress) {
    const Configuration configuration = m_configuration;
    Machine::Configuration inputs;
    inputs.firmwarePath = configuration.firmware.string();
    inputs.variablesPath = configuration.variables.string();
    inputs.ramSize = configuration.memorySize;
    uint32_t maximum = 0;
    if (!hypervisor::ok(hypervisor::vmMaximumVCPUCount(maximum))) maximum = 0;
    inputs.cpuCount = std::min<int64_t>(configuration.cpuCount, std::max<int64_t>(1, maximum));
    if (configuration.tpmState) inputs.tpmStatePath = configuration.tpmState->string();
    if (configuration.hardwareID) inputs.identity = HardwareIdentity{*configuration.hardwareID};
    inputs.speaker = configuration.speaker;
    inputs.microphone = configuration.microphone;
    inputs.speakerAllowed = configuration.speakerAllowed;
    inputs.microphoneAllowed = configuration.microphoneAllowed;
    inputs.basicDisplay = configuration.basicDisplay;
    if (configuration.battery) inputs.battery = BatteryStatus::now();
    inputs.location = configuration.location;
    inputs.diskPath = configuration.disk.string();
    if (configuration.dvd) inputs.dvdPath = configuration.dvd->string();
    if (configuration.usbDisk) inputs.usbDiskPath = configuration.usbDisk->string();
    if (configuration.answersDisk) inputs.answersDiskPath = configuration.answersDisk->string();
    inputs.keyboard = m_keyboard;
    inputs.tablet = m_tablet;
    inputs.mouse = m_mouse;
    if (configuration.networkIdentity) {
        inputs.networkMAC = macAddress(*configuration.networkIdentity);
        inputs.networkConnected = configuration.networkConnected;
        inputs.networkInterface = configuration.networkInterface;
        if (configuration.localNetwork) {
            inputs.localNetworkMAC = localNetworkMACAddress(*configuration.networkIdentity);
            inputs.localNetworkConnected = configuration.localNetworkConnected;
            inputs.localNetworkInterface = configuration.localNetworkInterface;
        }
    }
    inputs.agent = m_agent;
    inputs.signIn = m_signIn;
    inputs.appsOnMacEvents = m_appsOnMacEvents;
    inputs.appsOnMacCommands = m_appsOnMacCommands;
    inputs.sharedFolders = configuration.sharedFolders;
    if (folder) {
        inputs.restoreFolder = folder->string();
        if (progress) progress->addStage(SaveProgress::Stage::machine);
    }
    inputs.progress = progress;

    auto machine = std::make_shared<Machine>(inputs);
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    std::weak_ptr<Machine> weakMachine = machine;

    if (LocationDevice* location = machine->location()) {
        (void)location->setAvailable(m_locationAvailable);
        location->setFix(m_locationFix);
        location->onControl = [weak](const LocationDevice::Control& control) {
            if (auto self = weak.lock()) self->locationDriverChanged(control);
        };
    }
    machine->onStop = [weak, weakMachine](const StopReason& reason) {
        dispatch::global().async([weak, weakMachine, reason] {
            if (auto self = weak.lock()) self->machineEnded(weakMachine, reason);
        });
    };
    machine->setInteractive(m_interactive);
    handOverGPU(*machine);

    m_noticesOnRun.clear();
    if (folder) {
        // A card that was on a host interface comes back unlinked: the guest sees the link return
        // only once the machine runs, so its driver asks the host network for an address again.
        std::shared_ptr<VirtioNet> card = machine->networkCard();
        bool backToHost = configuration.networkConnected &&
                          (configuration.networkInterface || (card && card->wasOnVmnet()));
        if (card) {
            bool changed = card->setConnected(configuration.networkConnected && !backToHost, false);
            if (backToHost || changed) m_noticesOnRun.push_back(configurationChangeNotice(card));
            if (backToHost) {
                std::weak_ptr<VirtioNet> weakCard = card;
                m_noticesOnRun.push_back([weak, weakCard] {
                    auto self = weak.lock();
                    auto target = weakCard.lock();
                    if (self && target) self->relinkLater(target, 2.0);
                });
            }
        }
        if (std::shared_ptr<VirtioNet> local = machine->localNetworkCard()) {
            if (local->setConnected(configuration.localNetworkInterface && configuration.localNetworkConnected, false))
                m_noticesOnRun.push_back(configurationChangeNotice(local));
        }
        if (machine->battery()) {
            m_noticesOnRun.push_back([weakMachine] {
                if (auto m = weakMachine.lock()) m->pulseBatteryInterrupt();
            });
        }
        if (machine->location()) {
            m_noticesOnRun.push_back([weak, weakMachine] {
                if (auto self = weak.lock()) self->restoreLocationDriver(weakMachine);
            });
        }
        if (!m_usbConnections.empty()) {
            m_noticesOnRun.push_back([weak, weakMachine] {
                auto self = weak.lock();
                auto target = weakMachine.lock();
                if (self && target) self->plugConnections(*target, self->usbConnections());
            });
        }
    } else {
        plugConnections(*machine, m_usbConnections);
    }

    if (m_displaySize) {
        auto [w, h] = *m_displaySize;
        double s = std::min({1.0, 3840.0 / double(w), 2400.0 / double(h)});
        uint32_t width = uint32_t(s * double(w)), height = uint32_t(s * double(h));
        FwCfg::Bytes item(8);
        for (int i = 0; i < 4; ++i) {
            item[size_t(i)] = uint8_t(width >> (8 * i));
            item[size_t(4 + i)] = uint8_t(height >> (8 * i));
        }
        machine->fwCfg().addFile(displayItem, item);
    }
    if (configuration.secureBoot) {
        std::string text = *configuration.secureBoot ? "enroll" : "clear";
        machine->fwCfg().addFile(secureBootItem, FwCfg::Bytes(text.begin(), text.end()));
    }
    machine->fwCfg().addFile(secureBootStateItem, FwCfg::Bytes(4, 0), [weak](const FwCfg::Bytes& written) {
        auto self = weak.lock();
        if (!self) return;
        bool on = written.size() >= 2 && written[0] == 'o' && written[1] == 'n';
        self->onMain([weak, on] {
            auto facade = weak.lock();
            if (facade && facade->onSecureBoot) facade->onSecureBoot(on);
        });
    });

    if (auto interval = number(std::getenv("KORVANE_STATS"))) {
        const char* dump = std::getenv("KORVANE_DUMP");
        if (dump) machine->dumpPath = dump;
        machine->startStatistics(*interval, dump != nullptr);
    }
    WindowsGuest::Settings windows;
    windows.keepsExceptionHistory = std::getenv("KORVANE_KEEP_EXCEPTION_HISTORY") != nullptr;
    windows.keepsIcacheIPIs = std::getenv("KORVANE_ICACHE_IPIS") != nullptr;
    if (const char* path = std::getenv("KORVANE_ICACHE_SWITCH")) windows.icacheSwitchPath = path;
    if (auto spin = spinSetting(std::getenv("KORVANE_SRW_SPIN"))) windows.lockSpin = *spin;
    machine->windowsSettings = windows;
    if (const char* profile = std::getenv("KORVANE_PROFILE")) {
        double rate = number(std::getenv("KORVANE_PROFILE_HZ")).value_or(500);
        machine->startProfile(profile, rate);
    }
    ++m_machinesMade;
    return machine;
}

void VirtualMachine::run(const std::shared_ptr<Machine>& machine) {
    m_isHalting = false;
    m_isPaused = false;
    m_machine = machine;
    machine->startCPUs();
    m_activity = true;
    auto notices = std::move(m_noticesOnRun);
    m_noticesOnRun.clear();
    if (!notices.empty()) {
        dispatch::global().asyncAfter(std::chrono::seconds(1), [notices = std::move(notices)] {
            for (const auto& notice : notices) notice();
        });
    }
    if (m_configuration.battery && !m_batteryWatcher) {
        std::weak_ptr<VirtualMachine> weak = weak_from_this();
        m_batteryWatcher = std::make_unique<BatteryWatcher>([weak](const BatteryStatus& status) {
            auto self = weak.lock();
            if (!self) return;
            std::shared_ptr<Machine> machine = self->currentMachine();
            if (machine) machine->setBatteryStatus(status);
        });
    }
}

void VirtualMachine::prepare(const std::optional<std::filesystem::path>& folder) {
    {
        std::lock_guard guard(m_lock);
        if (m_machine || m_prepared) return;
        run(makeMachine(folder, nullptr));
    }
    (void)applyPortForwards();
    deliverRestoredNotices();
}

// A restored GPU holds the guest's cursor for the handlers the build installed; they take the
// facade's lock, so it goes out only now.
void VirtualMachine::deliverRestoredNotices() {
    if (std::shared_ptr<Machine> machine = currentMachine()) machine->gpu().deliverNotices();
}

void VirtualMachine::prepareRestoring(const std::optional<std::filesystem::path>& folder, SaveProgress* progress) {
    std::lock_guard guard(m_lock);
    if (m_machine || m_prepared) return;
    m_prepared = makeMachine(folder, progress);
}

void VirtualMachine::start() {
    {
        std::lock_guard guard(m_lock);
        if (m_machine || !m_prepared) return;
        auto machine = std::move(m_prepared);
        m_prepared.reset();
        run(machine);
    }
    (void)applyPortForwards();
    deliverRestoredNotices();
}

bool VirtualMachine::hasSavedState(const std::filesystem::path& folder) {
    std::error_code ignored;
    return std::filesystem::exists(folder / "machine.plist", ignored);
}

// ---- Running ----

void VirtualMachine::sendTime() { m_agent->send(agentTimeLine()); }

void VirtualMachine::pause() {
    std::lock_guard guard(m_lock);
    if (!m_machine || m_isPaused) return;
    m_isPaused = true;
    m_machine->pause();
    m_machine->setAudioAllowed(false, false);
    if (m_camera) {
        USBCamera& camera = *m_camera->first;
        std::lock_guard cameraGuard(camera.lock);
        if (!camera.held) camera.setHeld(true);
    }
    if (m_bluetooth) m_bluetooth->first->controller()->setPaused(true);
    m_activity = false;
}

void VirtualMachine::resume() {
    {
        std::lock_guard guard(m_lock);
        if (!m_machine || !m_isPaused) return;
        m_isPaused = false;
        m_machine->setAudioAllowed(m_configuration.speakerAllowed, m_configuration.microphoneAllowed);
        if (m_camera) {
            USBCamera& camera = *m_camera->first;
            std::lock_guard cameraGuard(camera.lock);
            if (camera.held) {
                if (camera.committed) camera.setLastRead(USBCamera::uptimeNanoseconds());
                camera.setHeld(false);
            }
        }
        if (m_bluetooth) m_bluetooth->first->controller()->setPaused(false);
        m_machine->resume();
        m_activity = true;
        if (m_replugsOnResume && m_machine->networkCard()) {
            m_replugsOnResume = false;
            relinkLater(m_machine->networkCard(), 2.0);
        }
    }
    sendTime();
}

void VirtualMachine::stop() {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_isHalting = true;
        machine = m_machine;
    }
    (void)applyPortForwards();
    if (machine) machine->stop(StopReason::halted());
}

bool VirtualMachine::pressPowerButton() {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return false;
    machine->pressPowerButton();
    return true;
}

bool VirtualMachine::suspend(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_isHalting = true;
        machine = m_machine;
    }
    (void)applyPortForwards();
    if (!machine) throw EngineError::guest("The VM isn't running");
    bool saved3D;
    try {
        saved3D = machine->save(folder, keeps3D, progress);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        bool paused;
        {
            std::lock_guard guard(m_lock);
            paused = m_isPaused;
        }
        if (!paused) machine->resume();
        {
            std::lock_guard guard(m_lock);
            m_isHalting = false;
        }
        (void)applyPortForwards();
        throw;
    }
    machine->stop(StopReason::halted());
    return saved3D;
}

bool VirtualMachine::saveSnapshot(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress,
                                  const std::function<void(bool)>& action) {
    std::shared_ptr<Machine> machine;
    bool paused;
    {
        std::lock_guard guard(m_lock);
        machine = m_machine;
        paused = m_isPaused;
    }
    if (!machine) throw EngineError::guest("The VM isn't running");
    try {
        bool saved3D = machine->save(folder, keeps3D, progress);
        if (action) action(saved3D);
        if (!paused) {
            machine->resume();
            sendTime();
        }
        return saved3D;
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        if (!paused) {
            machine->resume();
            sendTime();
        }
        throw;
    }
}

void VirtualMachine::machineEnded(const std::weak_ptr<Machine>& ended, const StopReason& reason) {
    bool startedOther = false, restart = false, location = false;
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        machine = ended.lock();
        if (machine) startedOther = machine->startedOtherCPU();
        location = m_configuration.location;
    }
    // The disk is closed cleanly before anything else may open it (a restart does at once).
    if (machine && machine->nvme()) {
        if (reason.kind == StopReason::Kind::powerOff) machine->nvme()->compactDisk();
        if (machine->nvme()->workersFinished()) machine->nvme()->disk()->close();
    }
    {
        std::lock_guard guard(m_lock);
        if (machine && machine->network()) m_receivedBeforeRestarts += machine->network()->received();
        if (machine && m_machine == machine) m_machine.reset();
        m_gpuTimeout.reset();
        if (m_camera) endCameraStream(*m_camera->first);
        if (m_bluetooth) m_bluetooth->first->controller()->resetLinks();
        restart = reason.kind == StopReason::Kind::reset && !m_isHalting;
    }
    if (location) {
        std::weak_ptr<VirtualMachine> weak = weak_from_this();
        onMain([weak] {
            auto self = weak.lock();
            if (self && self->onLocation) self->onLocation(false, false, std::nullopt);
        });
    }
    // The ended machine is released here, off its own threads.
    machine.reset();
    if (!restart) {
        finishStop(reason);
        return;
    }
    {
        std::unique_lock guard(m_lock);
        // An owner's stop that came while no machine existed would be lost to the rebuild.
        if (m_isHalting) {
            guard.unlock();
            finishStop(reason);
            return;
        }
        if (!m_machine && !m_prepared) {
            try {
                run(makeMachine(std::nullopt, nullptr));
            } catch (const std::exception& error) {
                guard.unlock();
                finishStop(StopReason::failed(std::string("The VM couldn't restart: ") + error.what()));
                return;
            }
        }
    }
    (void)applyPortForwards();  // the listeners stay; the new machine's card gets their connections
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    onMain([weak, startedOther] {
        auto self = weak.lock();
        if (self && self->onRestart) self->onRestart(startedOther);
    });
}

void VirtualMachine::finishStop(const StopReason& reason) {
    (void)applyPortForwards();
    {
        std::lock_guard forwards(m_forwardsLock);
        m_portForwards.forgetTakenPorts();
    }
    std::unique_ptr<BatteryWatcher> watcher;
    {
        std::lock_guard guard(m_lock);
        m_activity = false;
        watcher = std::move(m_batteryWatcher);
    }
    if (watcher) watcher->stop();
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    onMain([weak, reason] {
        auto self = weak.lock();
        if (self && self->onStop) self->onStop(reason);
    });
}

// ---- The guest agent ----

void VirtualMachine::greeting() {
    sendTime();
    // After a restore with a running 3D driver, the 3D part decides whether the desktop restarts.
    if (std::shared_ptr<Machine> machine = currentMachine()) {
        VirtioGPU& gpu = machine->gpu();
        bool restarts;
        {
            std::lock_guard guard(gpu.lock);
            restarts = std::exchange(gpu.restartsDesktop, false);
        }
        if (restarts) {
            if (VirtioGPU3D* accelerated = gpu.accelerated()) accelerated->guestToolsSaidHello();
        }
    }
    bool legacy = m_agent->legacyAgent();
    std::optional<std::tuple<int64_t, int64_t, double>> request;
    bool waits;
    {
        std::lock_guard guard(m_lock);
        waits = !legacy && !m_layout.moreDisplayRequests.empty();
        m_layout.layoutWaitsForFeatures = waits;
        m_layout.lastLayout.reset();
        request = m_displayRequest;
    }
    if (waits) {
        std::weak_ptr<VirtualMachine> weak = weak_from_this();
        dispatch::global().asyncAfter(std::chrono::seconds(3), [weak] {
            if (auto self = weak.lock()) self->featuresArrived();
        });
    }
    if (request) requestDisplay(std::get<0>(*request), std::get<1>(*request), std::nullopt, std::get<2>(*request));
}

void VirtualMachine::featuresArrived() {
    bool waited;
    {
        std::lock_guard guard(m_lock);
        waited = m_layout.layoutWaitsForFeatures;
        m_layout.layoutWaitsForFeatures = false;
    }
    if (waited) announceDisplays();
}

// ---- Devices of a running machine ----

std::array<uint8_t, 6> VirtualMachine::macAddress(std::string_view identity) {
    return VirtioNet::macAddress(identity);
}

std::array<uint8_t, 6> VirtualMachine::localNetworkMACAddress(std::string_view identity) {
    return macAddress(std::string(identity) + "/local");
}

void VirtualMachine::setNetworkConnected(bool on) {
    std::lock_guard guard(m_lock);
    m_configuration.networkConnected = on;
    if (m_machine && m_machine->network()) (void)m_machine->network()->setConnected(on, true);
}

void VirtualMachine::setLocalNetworkConnected(bool on) {
    std::lock_guard guard(m_lock);
    m_configuration.localNetworkConnected = on;
    if (m_machine && m_machine->localNetwork())
        (void)m_machine->localNetwork()->setConnected(on && m_configuration.localNetworkInterface != nullptr, true);
}

namespace {
std::optional<std::string> dotted(const std::shared_ptr<VirtioNet>& card) {
    if (!card) return std::nullopt;
    std::optional<uint32_t> address;
    {
        std::lock_guard guard(card->lock);
        address = card->sender();
    }
    if (!address) return std::nullopt;
    return ipv4String(*address);
}
}  // namespace

std::optional<std::string> VirtualMachine::guestAddress() const {
    std::shared_ptr<VirtioNet> card;
    {
        std::lock_guard guard(m_lock);
        if (m_machine) card = m_machine->networkCard();
    }
    return dotted(card);
}

std::optional<std::string> VirtualMachine::localNetworkGuestAddress() const {
    std::shared_ptr<VirtioNet> card;
    {
        std::lock_guard guard(m_lock);
        if (m_machine) card = m_machine->localNetworkCard();
    }
    return dotted(card);
}

void VirtualMachine::setNetworkInterface(std::shared_ptr<VmnetInterface> interface) {
    {
        std::lock_guard guard(m_lock);
        if (interface == m_configuration.networkInterface) return;
        m_configuration.networkInterface = interface;
        std::shared_ptr<VirtioNet> card = m_machine ? m_machine->networkCard() : nullptr;
        if (card) {
            std::shared_ptr<NetworkBackend> backend;
            if (interface) backend = VmnetBackend::create(interface, false);
            else backend = UserNetwork::create(card->mac);
            card->setNetwork(std::move(backend));
            if (m_configuration.networkConnected) {
                (void)card->setConnected(false, true);
                relinkLater(card, 2.0);
            }
        }
        if (!m_machine) return;
    }
    (void)applyPortForwards();
}

void VirtualMachine::relinkLater(const std::shared_ptr<VirtioNet>& card, double seconds) {
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    std::weak_ptr<VirtioNet> weakCard = card;
    auto delay = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds));
    dispatch::global().asyncAfter(delay, [weak, weakCard] {
        auto self = weak.lock();
        auto target = weakCard.lock();
        if (!self || !target) return;
        std::lock_guard guard(self->m_lock);
        if (!self->m_configuration.networkConnected || !self->m_machine || self->m_machine->networkCard() != target) return;
        if (self->m_isPaused) self->m_replugsOnResume = true;
        else (void)target->setConnected(true, true);
    });
}

uint64_t VirtualMachine::networkBytesReceived() const {
    std::lock_guard guard(m_lock);
    uint64_t current = m_machine && m_machine->network() ? m_machine->network()->received() : 0;
    return m_receivedBeforeRestarts + current;
}

void VirtualMachine::setAudioAllowed(bool speaker, bool microphone) {
    std::lock_guard guard(m_lock);
    m_configuration.speakerAllowed = speaker;
    m_configuration.microphoneAllowed = microphone;
    if (m_machine && !m_isPaused) m_machine->setAudioAllowed(speaker, microphone);
}

void VirtualMachine::setSharedFolders(const std::optional<std::vector<FolderShare>>& folders) {
    std::lock_guard guard(m_lock);
    if (!m_configuration.sharedFolders) return;
    m_configuration.sharedFolders = folders;
    if (m_machine && m_machine->sharedFolder()) m_machine->sharedFolder()->setShares(folders.value_or(std::vector<FolderShare>{}));
}

std::vector<PortForward> VirtualMachine::setPortForwards(const std::vector<PortForward>& forwards) {
    {
        std::lock_guard guard(m_lock);
        m_configuration.portForwards = forwards;
        if (!m_machine) return {};
    }
    return applyPortForwards();
}

std::vector<PortForward> VirtualMachine::applyPortForwards() {
    std::lock_guard forwards(m_forwardsLock);
    std::vector<PortForward> wanted;
    {
        std::lock_guard guard(m_lock);
        // Forwards reach the guest only through the user-mode network.
        if (m_machine && !m_isHalting && !m_configuration.networkInterface) wanted = m_configuration.portForwards;
    }
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    return m_portForwards.apply(wanted, [weak](int descriptor, uint16_t guestPort) {
        if (auto self = weak.lock()) self->acceptForwarded(descriptor, guestPort);
        else ::close(descriptor);
    });
}

// A connection to a forwarded port goes to the main card's network when its link is up; otherwise
// it is closed at once.
void VirtualMachine::acceptForwarded(int descriptor, uint16_t guestPort) {
    std::shared_ptr<NetworkBackend> backend;
    {
        std::lock_guard guard(m_lock);
        VirtioNet* card = m_machine ? m_machine->network() : nullptr;
        if (card) {
            std::lock_guard cardGuard(card->lock);
            if (card->isConnected()) backend = card->network();
        }
    }
    if (backend) backend->acceptForwarded(descriptor, guestPort);
    else ::close(descriptor);
}

// ---- Location ----

void VirtualMachine::setLocationAvailable(bool available) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_locationAvailable = available;
        machine = m_machine;
    }
    if (machine) machine->setLocationAvailable(available);
}

void VirtualMachine::setLocationFix(const std::optional<LocationFix>& fix) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_locationFix = fix;
        machine = m_machine;
    }
    if (machine) machine->setLocationFix(fix);
}

namespace {
std::string sessionText(const LocationDevice::Control& control) { return control.isSessionRunning ? "on" : "off"; }
}  // namespace

void VirtualMachine::restoreLocationDriver(const std::weak_ptr<Machine>& weakMachine) {
    auto machine = weakMachine.lock();
    if (!machine || !machine->location()) return;
    // The guest's location device re-reads its presence.
    machine->pulseLocationInterrupt();
    LocationDevice::Control control = machine->location()->currentControl();
    if (!control.isSessionRunning && !control.hasDriver && !control.accuracy) return;
    writeTrace("location", "the guest's driver, as saved: session " + sessionText(control));
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    onMain([weak, control] {
        auto self = weak.lock();
        if (self && self->onLocation) self->onLocation(control.isSessionRunning, control.hasDriver, control.accuracy);
    });
}

void VirtualMachine::locationDriverChanged(const LocationDevice::Control& control) {
    std::string line = "the guest's driver: session " + sessionText(control) + ", driver " + (control.hasDriver ? "there" : "gone");
    if (control.accuracy) line += ", " + std::to_string(*control.accuracy) + " m asked";
    writeTrace("location", line);
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    onMain([weak, control] {
        auto self = weak.lock();
        if (self && self->onLocation) self->onLocation(control.isSessionRunning, control.hasDriver, control.accuracy);
    });
}

}  // namespace korvane
