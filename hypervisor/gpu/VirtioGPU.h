#pragma once
// The machine's virtio GPU (type 16): one or more displays whose sizes the host asks for, a control
// queue and a cursor queue. The guest driver gets no scanout yet: every control request is answered
// with the "unspecified error" response (fence flag and fence id copied from the request), so drivers
// give up on it without waiting, and cursor buffers come back unused. Until then the firmware's RAM
// framebuffer is the screen. What the facade reads of the device (surfaces, frames, images) answers
// "nothing yet" honestly.
#include "hypervisor/engine/GuestMemory.h"
#include "hypervisor/engine/Snapshotting.h"
#include "hypervisor/gpu/DisplayLayout.h"
#include "hypervisor/gpu/FramePacing.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "platform/graphics/Image.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace graphics {
class SharedSurface;
}

namespace korvane {

class VirtioGPU3D;

class VirtioGPU final : public VirtioPCIDevice, public Snapshotting {
public:
    static constexpr uint16_t controlQueue = 0, cursorQueue = 1;
    static constexpr uint32_t errorUnspecified = 0x1200;
    static constexpr uint32_t largestDisplayCount = 16;
    // Event bits of events_read: the display configuration changed; the pacing words changed.
    static constexpr uint32_t displayEvent = 1, pacingEvent = 0x80000000;
    // The driver's feature bit that asks for a configuration interrupt on pacing changes.
    static constexpr uint64_t featureFramePacing = uint64_t(1) << 23;

    // An additional display (index n ≥ 1 is entry n − 1).
    struct MoreDisplay {
        DisplaySize size{1280, 800};
        int64_t refresh = 60;
        bool isOn = false;
        std::shared_ptr<graphics::SharedSurface> surface;
        int64_t frame = 0;
    };
    // The pacing words of the configuration space (offsets 16–35).
    struct PacingWords {
        uint32_t count = 0;
        uint32_t period = 0;  // nanoseconds
        uint64_t anchor = 0;  // guest counter ticks
        bool operator==(const PacingWords&) const = default;
    };

    // The first display is 1280 × 800 at 60 Hz; displayCount is kept within 1...16. `ramOwner`
    // keeps the RAM mapping alive for images of the firmware screen (pass the machine's RAM).
    explicit VirtioGPU(GuestMemory memory, std::shared_ptr<const void> ramOwner = nullptr, uint32_t displayCount = 1);
    ~VirtioGPU() override;

    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void writeDeviceConfig(uint64_t offset, int width, uint64_t value) override;
    void handleQueue(int index) override;
    void resetDevice() override;
    // State: "transport", "displayWidth", "displayHeight", "eventsRead" and "moreDisplays" (per
    // additional display [width, height, refresh, on]). A record without the display keys restores
    // the transport alone; a value out of range fails the restore and changes nothing.
    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // ---- Displays (each takes lock) ----
    // Clamps the size (2D pixel cap) and a given refresh (60...120); a changed size sets the display
    // event and raises a configuration change. A refresh change alone raises nothing.
    void setDisplaySize(int64_t width, int64_t height, std::optional<int64_t> refresh);
    // Display 1 ≤ index < displayCount: the same clamps; turns it on; raises a configuration change
    // when it was off or its size changed. Other indexes are ignored.
    void setMoreDisplay(int64_t index, int64_t width, int64_t height, std::optional<int64_t> refresh);
    // Turns display 1 ≤ index < displayCount off (with a configuration change when it was on).
    void turnOffMoreDisplay(int64_t index);
    DisplaySize displaySize() const;
    int64_t refreshRate() const;
    // The additional display at 1 ≤ index < displayCount, else nothing.
    std::optional<MoreDisplay> moreDisplay(int64_t index) const;
    uint32_t eventsRead() const;

    // ---- Screens (take lock) ----
    // 0: the primary display's frame counter; 1 ≤ index < displayCount: that display's; else 0.
    int64_t frameOfDisplay(int64_t index) const;
    // 0: primarySurface(); 1 ≤ index < displayCount: that display's surface; else none.
    std::shared_ptr<graphics::SharedSurface> surface(int64_t index) const;
    std::shared_ptr<graphics::SharedSurface> primarySurface() const;
    // Whether the guest shows a scanout of its own: never, until the 2D command set lands.
    bool showsScanout() const;
    // Picture of scanout 0; the caller holds lock. None: there is no scanout.
    std::optional<graphics::Image> scanoutImage(bool copy) const;
    // The newest frame after `frame` with its damaged rectangle; the caller holds lock. None: there
    // is no scanout.
    std::optional<std::tuple<int64_t, graphics::Image, graphics::Rect>> frameSince(int64_t frame);
    // One line for the facade's display status (caller holds lock).
    std::string statusText() const;

    // ---- Pacing ----
    // Stores the setting and publishes its words (pacing event; a configuration change when the
    // driver accepted frame pacing) when count or period changed or the phase drifted by more than
    // 0.25 ms. No value, fewer than 1 refresh, a non-positive or non-finite interval, or an interval
    // of 2^32 ns or more publish zeros (once).
    void setPacing(std::optional<FramePacing> pacing);
    std::optional<FramePacing> pacing() const;
    PacingWords pacingWords() const;
    uint32_t pacingGeneration() const;

    // ---- Saving ----
    // Whether the device may be saved now: always, without a 3D part.
    bool canSave() const { return true; }
    // Writes the 3D state into the saved-session folder when keeps3D; without a 3D part there is
    // none: false, nothing written.
    [[nodiscard]] bool saveSession(const std::filesystem::path& folder, bool keeps3D);
    // Loads 3D state a restore left; without a 3D part there is none: nothing to do.
    void restoreSession(const std::filesystem::path& folder);
    // The 3D part; none: this device has no renderer.
    VirtioGPU3D* accelerated() const { return nullptr; }
    // Tears down the accelerated 3D side; there is none without a renderer.
    void shutDown3D() {}

    // The firmware's framebuffer over this device's guest RAM, made with the device.
    const std::shared_ptr<RamFramebuffer> firmwareScreen;
    const uint32_t displayCount;
    // The guest's elapsed time in nanoseconds (set by the machine); the host's uptime when unset.
    std::function<uint64_t()> guestClock;
    // Host absolute time in ticks of the platform's timebase; tests install their own.
    std::function<uint64_t()> hostTime;

    // Read and written under lock.
    int64_t frame = 0;
    bool hasAttachedMemory = false;
    int64_t framesWithoutMemory = 0;
    bool restoredWith3D = false;
    bool restartsDesktop = false;
    // Whether the guest driver draws through the GPU's cursor (the host draws the pointer).
    bool hostCursor = false;

    // Handlers, replaced under lock; called without it on the thread that caused them.
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> screenHandler;
    std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> moreScreensHandler;
    std::function<void(std::optional<graphics::Image>, int64_t hotX, int64_t hotY)> cursorChanged;
    std::function<void(int64_t display, int64_t x, int64_t y)> pointerMoved;
    std::function<void()> lost3DContext;

private:
    bool isMoreDisplay(int64_t index) const { return index >= 1 && index < int64_t(displayCount); }

    DisplaySize m_displaySize{1280, 800};
    int64_t m_refreshRate = 60;
    std::vector<MoreDisplay> m_moreDisplays;
    uint32_t m_eventsRead = 0;
    std::shared_ptr<graphics::SharedSurface> m_surface;
    std::optional<FramePacing> m_pacing;
    PacingWords m_pacingWords;
    uint32_t m_pacingGeneration;
};

// The 24-byte control header that begins a response to request: the type, the request's fence
// flag (bit 0 of its flags) and its fence id; a request shorter than a header gives the type alone.
std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request);

}  // namespace korvane
