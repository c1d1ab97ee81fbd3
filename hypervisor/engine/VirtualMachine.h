#pragma once
// The object through which the machine process runs one guest on the engine. It outlives the
// engine's machines: it builds each from its configuration, starts, pauses, resumes, saves and
// stops it, builds a fresh one when the guest resets, and keeps what must survive a restart (the
// configuration, the agent channels, the callbacks, the display requests, the location state).
// Callbacks to the owner run on the main queue and never while the facade's lock is held.
#include "hypervisor/engine/DisplayLayoutState.h"
#include "hypervisor/engine/StopReason.h"
#include "hypervisor/gpu/FramePacing.h"
#include "hypervisor/gpu/HostPointer.h"
#include "hypervisor/gpu/WindowsGPUTimeout.h"
#include "hypervisor/network/PortForward.h"
#include "hypervisor/network/PortForwards.h"
#include "hypervisor/platform/LocationDevice.h"
#include "hypervisor/virtio/FolderShare.h"
#include "foundation/UUID.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class AgentChannel;
}  // namespace korvane
namespace dispatch {
class SignalSource;
struct Uptime;
}
namespace usbhost {
class HostDevice;
}
namespace graphics {
class Image;
class SharedSurface;
struct Rect;
}  // namespace graphics
namespace korvane {
class BatteryWatcher;
class BluetoothRadio;
class CameraFeed;
class USBBluetooth;
class USBCamera;
class USBDevice;
class USBKeyboard;
class USBMouse;
class USBTablet;
class VirtioNet;
class VmnetInterface;
class Machine;
class SaveProgress;

class VirtualMachine : public std::enable_shared_from_this<VirtualMachine> {
public:
    struct Configuration {
        Configuration(std::filesystem::path firmware, std::filesystem::path variables, std::filesystem::path disk,
                      uint64_t memorySize, int64_t cpuCount, std::optional<std::filesystem::path> dvd,
                      std::optional<std::filesystem::path> usbDisk, std::optional<std::filesystem::path> tpmState,
                      std::optional<std::string> networkIdentity, std::optional<std::vector<FolderShare>> sharedFolders);

        std::filesystem::path firmware, variables, disk;
        uint64_t memorySize;
        int64_t cpuCount;
        std::optional<std::filesystem::path> dvd, usbDisk, answersDisk, tpmState;
        std::optional<std::string> networkIdentity;
        bool networkConnected = true;
        // The host interface of the first card; none means the built-in user-mode network.
        std::shared_ptr<VmnetInterface> networkInterface;
        bool localNetwork = false;
        std::shared_ptr<VmnetInterface> localNetworkInterface;
        bool localNetworkConnected = false;
        bool speaker = true, microphone = false, speakerAllowed = true, microphoneAllowed = true;
        bool gpuAcceleration = false, direct3D12 = false, basicDisplay = false;
        std::optional<std::vector<FolderShare>> sharedFolders;
        std::vector<PortForward> portForwards;
        std::optional<bool> secureBoot;
        bool battery = false, location = false;
        std::optional<std::array<uint8_t, 16>> hardwareID;
    };
    enum class State { stopped, running, paused };

    // A USB device the facade plugged in; its holder unplugs it with detachUSB. Every machine the
    // facade builds gets the device again.
    class USBConnection {
    public:
        explicit USBConnection(std::shared_ptr<USBDevice> device) : device(std::move(device)) {}
        const std::shared_ptr<USBDevice> device;
    };
    class USBError : public std::runtime_error {
    public:
        enum class Kind { noFreePort };
        explicit USBError(Kind kind) : std::runtime_error("Every USB port of the machine is taken."), kind(kind) {}
        const Kind kind;
    };

    // Made shared: every closure it hands out holds it weakly.
    static std::shared_ptr<VirtualMachine> make(Configuration configuration);
    ~VirtualMachine();
    VirtualMachine(const VirtualMachine&) = delete;
    VirtualMachine& operator=(const VirtualMachine&) = delete;

    Configuration configuration() const;
    State state() const;
    const std::shared_ptr<USBKeyboard>& keyboard() const { return m_keyboard; }
    const std::shared_ptr<USBTablet>& tablet() const { return m_tablet; }
    const std::shared_ptr<USBMouse>& mouse() const { return m_mouse; }
    const std::shared_ptr<AgentChannel>& agent() const { return m_agent; }
    const std::shared_ptr<AgentChannel>& signIn() const { return m_signIn; }
    const std::shared_ptr<AgentChannel>& appsOnMacEvents() const { return m_appsOnMacEvents; }
    const std::shared_ptr<AgentChannel>& appsOnMacCommands() const { return m_appsOnMacCommands; }
    void removeDVD();
    void removeUSBDisk();
    void removeAnswersDisk();

    // Set by the owner; called on the main queue.
    std::function<void(const StopReason&)> onStop;
    std::function<void(bool startedOtherCPU)> onRestart;
    std::function<void(bool on)> onSecureBoot;
    std::function<void(bool session, bool driver, std::optional<uint32_t> accuracy)> onLocation;

    // ---- Life cycle ----
    // Builds (restoring the folder when given) and starts a machine when there is none; throws
    // what the build throws.
    void prepare(const std::optional<std::filesystem::path>& folder = std::nullopt);
    // Builds without starting; start() runs it later.
    void prepareRestoring(const std::optional<std::filesystem::path>& folder, SaveProgress* progress);
    void start();
    static bool hasSavedState(const std::filesystem::path& folder);
    void pause();
    void resume();
    void stop();
    bool pressPowerButton();
    // Saves and ends the machine; throws EngineError ("The VM isn't running") or the save's error.
    bool suspend(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress);
    // Saves and carries on; `action` runs while the machine is still paused after the save.
    bool saveSnapshot(const std::filesystem::path& folder, bool keeps3D, SaveProgress* progress,
                      const std::function<void(bool)>& action);

    // ---- Displays ----
    void requestDisplay(int64_t width, int64_t height, std::optional<int64_t> refresh, double scale);
    void requestMoreDisplay(int64_t index, int64_t width, int64_t height, std::optional<int64_t> refresh, double scale);
    void removeMoreDisplay(int64_t index);
    std::vector<std::pair<int64_t, DisplayLayoutState::MoreRequest>> moreDisplayRequests() const;
    void setReportedPlaces(std::map<int64_t, DisplayPlace> places);
    std::map<int64_t, DisplayPlace> displayPlaces() const;
    void announceDisplays();
    void featuresArrived();
    // The diagnostic toggle of KORVANE_DISPLAYS (also on SIGUSR2): without a request for display 1
    // asks for displays 1... with the listed sizes, else removes them.
    void applyDisplayRequest(const std::vector<DisplaySize>& sizes);
    std::optional<DisplaySize> displaySize() const;
    // The display identification data of a display of that size at 60 Hz.
    static std::vector<uint8_t> displayIdentification(int64_t width, int64_t height);

    // ---- Screens and frames (nothing without a machine) ----
    // What the primary display shows now, over the live pixels.
    std::optional<graphics::Image> currentScreen() const;
    // The newest primary frame not handed out yet, with the rectangle that changed.
    std::optional<std::pair<graphics::Image, graphics::Rect>> latestFrame();
    // The GPU's primary surface when its frame differs from the last one handed out.
    std::shared_ptr<graphics::SharedSurface> latestSurface();
    std::shared_ptr<graphics::SharedSurface> displaySurface(int64_t index) const;
    std::shared_ptr<graphics::SharedSurface> primaryDisplaySurface() const { return displaySurface(0); }
    // Stable copies with the pointer drawn in when the host draws it on that display.
    std::optional<graphics::Image> screenImage() const { return screenImageOfDisplay(0); }
    std::optional<graphics::Image> screenImageOfDisplay(int64_t index) const;
    std::optional<graphics::Image> firmwareScreenImage() const;
    // Changes whenever what the display shows may have changed; only comparable within a process.
    uint64_t screenSignature() const { return screenSignatureOfDisplay(0); }
    uint64_t screenSignatureOfDisplay(int64_t index) const;
    // One diagnostic line: the GPU's status and the RAM framebuffer's lit pixels, or "stopped".
    std::string displayStatus() const;
    // The primary screen, the firmware's screen and the additional displays' surfaces as PNG files
    // "<prefix>.png", "<prefix>-ramfb.png", "<prefix>-display<n>.png"; the status line is traced.
    void writeScreenshots(const std::string& prefix);

    // ---- Settings passed to the GPU and the machine ----
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> onScreen() const;
    void setOnScreen(std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler);
    std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> onMoreScreens() const;
    void setOnMoreScreens(std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> handler);
    std::optional<FramePacing> pacing() const;
    void setPacing(std::optional<FramePacing> pacing);
    bool pacingOn() const;
    void setPacingOn(bool on);
    std::optional<WindowsGPUTimeout> gpuTimeout() const;
    void setGPUTimeout(std::optional<WindowsGPUTimeout> timeout);
    bool interactive() const;
    void setInteractive(bool interactive);

    // ---- GPU and machine queries (false or nothing without a machine) ----
    bool has3D() const;
    bool displayShowsNothing() const;
    bool secondaryCPUsOn() const;
    bool canSaveState() const;
    bool gpuKeeps3D() const;
    // "capsets ...; Metal: ..." of the 3D renderer; throws when it can't be made.
    std::string rendererReport() const;

    // ---- Pointer ----
    HostPointer guestPointer() const;
    // Listeners run on the main queue; a burst of changes reaches them once, with the latest pointer.
    brisel::UUID addPointerListener(std::function<void(const HostPointer&)> listener);
    void removePointerListener(const brisel::UUID& identifier);
    // The GPU's notifications (any thread): the cursor picture (none: no cursor) and its hot spot,
    // and the pointer's place on a display.
    void guestCursorChanged(std::optional<graphics::Image> image, int64_t hotX, int64_t hotY);
    void guestPointerMoved(int64_t display, int64_t x, int64_t y);
    void noteAgentPointer();
    bool agentMovedPointerRecently() const;

    // ---- Devices of a running machine ----
    // 52:54:00 and the low three bytes of the identity text's 64-bit FNV-1a hash; the second card
    // uses the text with "/local" appended.
    static std::array<uint8_t, 6> macAddress(std::string_view identity);
    static std::array<uint8_t, 6> localNetworkMACAddress(std::string_view identity);
    // Links of the network cards; the guest is told.
    void setNetworkConnected(bool on);
    void setLocalNetworkConnected(bool on);
    // The IPv4 address the guest last sent from on the first or second card, dotted; nothing
    // without a machine, a card or a learnt address.
    std::optional<std::string> guestAddress() const;
    std::optional<std::string> localNetworkGuestAddress() const;
    // Switches the first card's backend (the device stays; the guest sees its link go down and
    // come back 2 s later) and re-applies the port forwards, which only the user-mode network has.
    void setNetworkInterface(std::shared_ptr<VmnetInterface> interface);
    // Brings the card's link up after the delay, if the configuration still wants it connected and
    // the card is still the machine's first; a paused machine gets it at resume.
    void relinkLater(const std::shared_ptr<VirtioNet>& card, double seconds);
    // Bytes the first network card delivered to the guest, over every machine this facade ran.
    uint64_t networkBytesReceived() const;
    // Stored; reaches the audio device at once unless the machine is paused (resume applies it).
    void setAudioAllowed(bool speaker, bool microphone);
    // Only for a machine configured with shared folders; absent stays absent.
    void setSharedFolders(const std::optional<std::vector<FolderShare>>& folders);
    // Stored; a running machine gets them at once. Answers the forwards whose host port can't be
    // listened on (always empty without a machine).
    std::vector<PortForward> setPortForwards(const std::vector<PortForward>& forwards);

    // ---- USB ----
    // Plugs the device into the running machine (and every later one); throws USBError when no
    // port is free, leaving nothing behind. Without a machine the device waits for the next one.
    std::shared_ptr<USBConnection> plugUSBDevice(std::shared_ptr<USBDevice> device);
    // Passes a host device through: waits up to 2 s for it to answer, then plugs it in; the
    // completion runs on a global queue with the connection or the error.
    void attachUSBDevice(std::shared_ptr<usbhost::HostDevice> host,
                         std::function<void(std::shared_ptr<USBConnection>, std::exception_ptr)> completion);
    // A disk image as a USB disk (read-write, 512-byte blocks); throws the open error or USBError.
    std::shared_ptr<USBConnection> plugUSBDisk(const std::filesystem::path& file);
    // Unplugs the device; a passed-through one gives the host device back.
    void detachUSB(const std::shared_ptr<USBConnection>& connection);
    // A feed for the USB camera: a second feed keeps the same camera, none unplugs it.
    void setCamera(std::shared_ptr<CameraFeed> feed);
    // Replaces the Bluetooth dongle by one for the radio (none: no dongle).
    void setBluetooth(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address);
    std::vector<std::shared_ptr<USBConnection>> usbConnections() const;

    // ---- Location ----
    void setLocationAvailable(bool available);
    void setLocationFix(const std::optional<LocationFix>& fix);

    // The machine now running, for diagnostics and tests; may be absent.
    std::shared_ptr<Machine> currentMachine() const;
    int64_t machinesMade() const;

private:
    explicit VirtualMachine(Configuration configuration);
    void setUp();
    std::shared_ptr<Machine> makeMachine(const std::optional<std::filesystem::path>& folder, SaveProgress* progress);
    void run(const std::shared_ptr<Machine>& machine);
    void machineEnded(const std::weak_ptr<Machine>& ended, const StopReason& reason);
    void finishStop(const StopReason& reason);
    // Listens on the configured forwards while a machine runs on the user-mode network, and on
    // nothing otherwise; the forwards that could not be opened. Called without the facade's lock:
    // closing a listener waits for its connection handler, which takes that lock.
    std::vector<PortForward> applyPortForwards();
    void acceptForwarded(int descriptor, uint16_t guestPort);
    void greeting();
    void sendTime();
    void locationDriverChanged(const LocationDevice::Control& control);
    void restoreLocationDriver(const std::weak_ptr<Machine>& machine);
    template <class F>
    void onMain(F&& work);

    // Plugs every connection into the machine's controller; a device that finds no port stays out.
    void plugConnections(Machine& machine, const std::vector<std::shared_ptr<USBConnection>>& connections);
    void unplug(const std::shared_ptr<USBConnection>& connection);
    static void endCameraStream(USBCamera& camera);

    const std::shared_ptr<USBKeyboard> m_keyboard;
    const std::shared_ptr<USBTablet> m_tablet;
    const std::shared_ptr<USBMouse> m_mouse;
    mutable std::mutex m_lock;
    Configuration m_configuration;
    std::shared_ptr<AgentChannel> m_agent, m_signIn, m_appsOnMacEvents, m_appsOnMacCommands;
    std::shared_ptr<Machine> m_machine, m_prepared;
    std::vector<std::function<void()>> m_noticesOnRun;
    bool m_isPaused = false, m_isHalting = false, m_interactive = false;
    bool m_replugsOnResume = false;
    bool m_activity = false;  // a process activity is held while the guest runs unpaused
    int64_t m_machinesMade = 0;
    uint64_t m_receivedBeforeRestarts = 0;
    std::optional<std::tuple<int64_t, int64_t, double>> m_displayRequest;
    std::optional<DisplaySize> m_displaySize;
    std::optional<int64_t> m_displayRefresh;
    DisplayLayoutState m_layout;
    std::unique_ptr<BatteryWatcher> m_batteryWatcher;
    std::unique_ptr<dispatch::SignalSource> m_displaysSource;
    void pointerChanged();
    void desktopContextLost();
    void deliverRestoredNotices();
    // Hands the facade's screen settings, display requests and notifications to a new machine's GPU.
    void handOverGPU(Machine& machine);
    int64_t m_shownFrame = -1;  // the GPU frame last handed out; -1 again for each new machine
    bool m_shownFirmwareScreen = false;
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> m_onScreen;
    std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> m_onMoreScreens;
    std::optional<FramePacing> m_pacing;
    bool m_pacingOn = false;
    std::optional<WindowsGPUTimeout> m_gpuTimeout;
    std::unique_ptr<dispatch::SignalSource> m_screenshotSource;
    HostPointer m_guestPointer;
    std::map<brisel::UUID, std::function<void(const HostPointer&)>> m_pointerListeners;
    bool m_pointerNoticePending = false;
    int64_t m_pointerGeneration = 0;
    std::optional<std::chrono::time_point<dispatch::Uptime, std::chrono::nanoseconds>> m_agentPointerAt;
    std::vector<std::shared_ptr<USBConnection>> m_usbConnections;
    std::optional<std::pair<std::shared_ptr<USBCamera>, std::shared_ptr<USBConnection>>> m_camera;
    std::optional<std::pair<std::shared_ptr<USBBluetooth>, std::shared_ptr<USBConnection>>> m_bluetooth;
    bool m_locationAvailable = false;
    std::optional<LocationFix> m_locationFix;
    std::mutex m_forwardsLock;  // taken before m_lock
    PortForwards m_portForwards;
};

// "time <milliseconds since 1970>", the line that tells the guest agent the host's clock.
std::string agentTimeLine();
// KORVANE_SRW_SPIN: an unsigned decimal that fits 32 bits, a leading "+" allowed; nothing otherwise.
std::optional<uint32_t> spinSetting(const char* text);

}  // namespace korvane
