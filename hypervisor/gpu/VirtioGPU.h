#pragma once
// The machine's virtio GPU (type 16): one or more displays whose sizes the host asks for, a control
// queue and a cursor queue. Without a renderer the device runs the 2D command set itself: resources
// in host memory, backing pages in guest RAM, transfers to the host, one scanout whose picture the
// host pulls with its damaged rectangle, display information, EDID and the guest's cursor. Every
// request is guest input: sizes, offsets, counts and their products are bounded before use, and a
// malformed request is answered with an error response, never by failing the chain.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/gpu/DisplayLayout.h"
#include "hypervisor/gpu/FramePacing.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/virtio/SharedFlag.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"
#include "platform/graphics/Image.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

class GPURenderer;
class VirtioGPU3D;

// With a renderer the device is also a GPU host: once the guest's driver shows that it speaks 3D
// (it accepted VIRGL and CONTEXT_INIT, or sent a 3D command), every command of both queues goes to
// the 3D part on the renderer's thread.
class VirtioGPU final : public VirtioPCIDevice, public Snapshotting, public GPUHost {
public:
    static constexpr uint16_t controlQueue = 0, cursorQueue = 1;
    // Response types.
    static constexpr uint32_t okNoData = 0x1100, okDisplayInfo = 0x1101, okEDID = 0x1104;
    static constexpr uint32_t errorUnspecified = 0x1200, errorOutOfMemory = 0x1201, errorInvalidScanoutID = 0x1202,
                              errorInvalidResourceID = 0x1203, errorInvalidParameter = 0x1205;
    // Request types of the 2D command set and the cursor queue.
    enum Command : uint32_t {
        getDisplayInfo = 0x0100,
        resourceCreate2D = 0x0101,
        resourceUnref = 0x0102,
        setScanout = 0x0103,
        resourceFlush = 0x0104,
        transferToHost2D = 0x0105,
        resourceAttachBacking = 0x0106,
        resourceDetachBacking = 0x0107,
        getEDID = 0x010A,
        updateCursor = 0x0300,
        moveCursorRequest = 0x0301,
    };
    static constexpr uint32_t largestDisplayCount = 16;
    // Event bits of events_read: the display configuration changed; the pacing words changed.
    static constexpr uint32_t displayEvent = 1, pacingEvent = 0x80000000;
    static constexpr uint64_t featureVirgl = uint64_t(1) << 0;
    static constexpr uint64_t featureEDID = uint64_t(1) << 1;
    static constexpr uint64_t featureResourceUUID = uint64_t(1) << 2;
    static constexpr uint64_t featureResourceBlob = uint64_t(1) << 3;
    // The device's own: the guest draws its pointer through the cursor queue.
    static constexpr uint64_t featureHardwareCursor = uint64_t(1) << 24;
    static constexpr uint64_t featureContextInit = uint64_t(1) << 4;
    // The driver's feature bit that asks for a configuration interrupt on pacing changes.
    static constexpr uint64_t featureFramePacing = uint64_t(1) << 23;
    // A resource's sides are 1...16384 pixels.
    static constexpr int64_t largestResourceSide = 16384;
    // Host memory all 2D resources together may take: their pixels (each resource counted in whole
    // 4 KiB pages) and their backing lists. A request past it is answered "out of memory".
    static constexpr uint64_t resourceMemoryBudget = uint64_t(1) << 30;
    // A cursor picture is at most 512 × 512 pixels.
    static constexpr int64_t largestCursorSide = 512;

    // A resource's pixels: width × height × 4 bytes, zero-filled when made, 32-bit little-endian
    // words whose top byte is ignored (bytes B, G, R, ignored) whatever the guest's format says.
    // Images of the scanout share them, so they outlive RESOURCE_UNREF until those images are gone.
    class HostPixels {
    public:
        // Nothing when the memory can't be had.
        static std::shared_ptr<HostPixels> make(uint64_t count);
        ~HostPixels();
        HostPixels(const HostPixels&) = delete;
        HostPixels& operator=(const HostPixels&) = delete;
        uint8_t* pointer() const { return m_pointer; }
        uint64_t count() const { return m_count; }

    private:
        HostPixels(uint8_t* pointer, uint64_t count) : m_pointer(pointer), m_count(count) {}
        uint8_t* m_pointer;
        uint64_t m_count;
    };

    // A piece of a resource's backing in guest RAM.
    struct BackingPiece {
        uint64_t address = 0;
        uint32_t length = 0;
        bool operator==(const BackingPiece&) const = default;
    };
    struct Resource {
        int64_t width = 0, height = 0;
        uint32_t format = 0;  // kept and saved, never interpreted
        std::vector<BackingPiece> backing;
        // Byte offset of each piece within the concatenated backing (starts[0] = 0).
        std::vector<uint64_t> starts;
        std::shared_ptr<HostPixels> pixels;
    };
    // SET_SCANOUT's source rectangle, as the guest gave it.
    struct ScanoutRect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const ScanoutRect&) const = default;
    };
    // The guest's cursor: the picture (rgba, straight alpha) with its hot spot, and its place.
    struct CursorState {
        std::optional<graphics::Image> image;
        int64_t hotX = 0, hotY = 0;
    };
    struct CursorPlace {
        int64_t display = 0, x = 0, y = 0;
        bool operator==(const CursorPlace&) const = default;
    };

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
    // With a renderer the device has a 3D part, BAR 2 (8 GiB of host-visible memory for blobs)
    // and the 3D feature bits.
    explicit VirtioGPU(GuestMemory memory, std::shared_ptr<const void> ramOwner = nullptr, uint32_t displayCount = 1,
                       std::shared_ptr<GPURenderer> renderer = nullptr);
    ~VirtioGPU() override;

    // BAR writes, and after them the host notices (cursor) that a reset or a restore left.
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;
    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void writeDeviceConfig(uint64_t offset, int width, uint64_t value) override;
    void handleQueue(int index) override;
    // Drops every resource and the scanout, hides the cursor (telling the cursor handler once the
    // lock is released) and clears the firmware-screen mark; display sizes, events and frame stay.
    void resetDevice() override;
    // State: "transport", "resources" (each "id", "width", "height", "format", "backing",
    // "lengths", "pixels"), "scanoutResource", "scanoutRect", "displayWidth", "displayHeight",
    // "eventsRead", "moreDisplays" (per additional display [width, height, refresh, on]) and
    // "cursor" while the guest draws through the cursor queue. Only "transport" is required, so
    // older records restore; a value out of range fails the restore and changes nothing.
    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;
    // Calls the handlers for cursor changes that happened while the lock was held (a reset, a
    // restore) with the handlers installed now. BAR writes end with it; callers without the lock
    // may call it too.
    void deliverNotices();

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
    // Whether there is a scanout: a surface, or a scanout resource that exists (takes lock).
    bool hasScanout() const;
    // hasScanout, and the firmware screen hasn't changed since the guest took it over.
    bool showsScanout() const;
    // Picture of scanout 0 (bgrx), over the resource's pixels or over a copy of them; the caller
    // holds lock. None: there is no scanout.
    std::optional<graphics::Image> scanoutImage(bool copy) const;
    // The newest frame after `frame` with its damaged rectangle clipped to the picture (the whole
    // picture when it comes from a surface); the damage is then cleared. The caller holds lock.
    // None: `frame` is the current one (the damage is kept), or there is no scanout.
    std::optional<std::tuple<int64_t, graphics::Image, graphics::Rect>> frameSince(int64_t frame);
    // One line for the facade's display status (caller holds lock). With a scanout it also writes
    // a trace line about the scanout's backing, and with KORVANE_GPU_DUMP set it writes the
    // backing's bytes to the file that names.
    std::string statusText() const;

    // ---- 2D state (take lock) ----
    uint32_t scanoutResource() const;
    ScanoutRect scanoutRect() const;
    // The resource of that id, or none.
    std::optional<Resource> resource(uint32_t id) const;
    size_t resourceCount() const;
    // Host memory the resources take, as counted against resourceMemoryBudget.
    uint64_t resourceMemory() const;
    // The last cursor the guest set and its last place (none before the first).
    std::optional<CursorState> lastCursor() const;
    std::optional<CursorPlace> lastCursorPlace() const;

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
    // Whether the device's state may be saved without its 3D state: always without a 3D part; never
    // while the driver speaks 3D; otherwise when the 3D part holds nothing.
    bool canSave() const;
    // At the start of a save: with keeps3D and a 3D part in use, saves the 3D part's state (kept for
    // saveState's "threeD") and its blobs into "3d-blobs.bin" in the folder; true when it did.
    // Throws EngineError when the 3D part couldn't be saved.
    [[nodiscard]] bool saveSession(const std::filesystem::path& folder, bool keeps3D);
    // After every device is restored: hands the saved 3D state and the blob file to the 3D part.
    // Throws EngineError when there is no 3D part for it or the 3D part can't take it back.
    void restoreSession(const std::filesystem::path& folder);
    // The 3D part; none: this device has no renderer.
    VirtioGPU3D* accelerated() const { return m_accelerated.get(); }
    // Stops the 3D part (at most about 5 s); nothing without a renderer.
    void shutDown3D();

    // ---- GPU host (for the 3D part) ----
    bool uses3D() const override;
    bool traces() const override { return trace.load(std::memory_order_relaxed); }
    bool hardwareCursor() const override { return driverFeatures() & featureHardwareCursor; }
    bool rowsFromTop() const override { return false; }
    int scanoutCount() const override { return int(displayCount); }
    std::vector<uint8_t> displayAnswer(std::span<const uint8_t> request) override;
    void showSurface(std::shared_ptr<graphics::SharedSurface> surface, int scanout) override;
    void setCursor(std::optional<graphics::Image> image, double hotX, double hotY) override;
    void moveCursor(int scanout, double x, double y) override;
    uint8_t* hostPointer(uint64_t address, uint64_t length) override;
    std::optional<uint64_t> mapIntoGuest(void* pointer, uint64_t offset, uint64_t size) override;
    void unmapFromGuest(uint64_t address, uint64_t size) override;
    std::unique_ptr<GPUCommand> nextCommand(int queue) override;
    uint64_t now() const override;
    void screenContextLost() override;
    void set3DDesktop(bool present) override;

    // The guest sent a 3D command on the control queue (cleared by a reset).
    SharedFlag askedFor3D;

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
    // Whether the guest driver draws through the GPU's cursor (the host draws the pointer): set by
    // its first cursor command, cleared by a reset.
    bool hostCursor = false;

    // Handlers, replaced under lock; called without it on the thread that caused them.
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> screenHandler;
    std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> moreScreensHandler;
    std::function<void(std::optional<graphics::Image>, int64_t hotX, int64_t hotY)> cursorChanged;
    std::function<void(int64_t display, int64_t x, int64_t y)> pointerMoved;
    std::function<void()> lost3DContext;

private:
    // A host notice decided under the lock, delivered after it is released.
    struct Notice {
        std::optional<CursorState> cursor;
        std::optional<CursorPlace> place;
    };
    // Empty damage: nothing changed since the last frame taken; `all`: the whole picture.
    struct Damage {
        bool all = true;
        graphics::Rect rect;
    };

    bool isMoreDisplay(int64_t index) const { return index >= 1 && index < int64_t(displayCount); }
    // A control request in the 3D range from a driver that accepted VIRGL (GET_EDID excepted).
    bool speaks3D(std::span<const uint8_t> request) const;
    // The response to one control request (caller holds lock).
    std::vector<uint8_t> handleControl(std::span<const uint8_t> request);
    // One cursor request: its notices go to `notices` (caller holds lock).
    void handleCursor(std::span<const uint8_t> request, std::vector<Notice>& notices);
    std::vector<uint8_t> displayInfo(std::span<const uint8_t> request) const;
    std::vector<uint8_t> edid(std::span<const uint8_t> request) const;
    std::vector<uint8_t> createResource(std::span<const uint8_t> request);
    std::vector<uint8_t> attachBacking(std::span<const uint8_t> request);
    std::vector<uint8_t> transferToHost(std::span<const uint8_t> request);
    // The cursor picture of a resource: its pixels (B, G, R, premultiplied alpha) as an rgba image
    // with transparent columns and rows cut from the right and the bottom; none for a resource that
    // doesn't exist or is larger than 512 × 512.
    std::optional<graphics::Image> cursorImage(uint32_t id) const;
    bool firmwareChangedSinceMark() const;
    static uint64_t memoryOf(const Resource& resource);
    void callHandlers(std::vector<Notice> notices);

    DisplaySize m_displaySize{1280, 800};
    int64_t m_refreshRate = 60;
    std::vector<MoreDisplay> m_moreDisplays;
    uint32_t m_eventsRead = 0;
    std::shared_ptr<graphics::SharedSurface> m_surface;
    std::optional<FramePacing> m_pacing;
    PacingWords m_pacingWords;
    uint32_t m_pacingGeneration;

    std::map<uint32_t, Resource> m_resources;
    uint64_t m_resourceMemory = 0;
    uint32_t m_scanoutResource = 0;
    ScanoutRect m_scanoutRect;
    Damage m_damage;
    // The firmware screen's content hash when the guest took the screen over; none: no mark.
    std::optional<uint64_t> m_firmwareScreenThen;
    std::optional<CursorState> m_lastCursor;
    uint32_t m_cursorResource = 0;
    std::optional<CursorPlace> m_lastCursorPlace;
    std::vector<Notice> m_pendingNotices;
    std::shared_ptr<GPURenderer> m_renderer;
    std::shared_ptr<VirtioGPU3D> m_accelerated;
    // The 3D state between the save's steps, or between the restore's.
    std::optional<VirtioGPU3D::SavedState> m_saved3D;
};

// The 24-byte control header that begins a response to request: the type, the request's fence
// flag (bit 0 of its flags) and its fence id; a request shorter than a header gives the type alone.
std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request);

}  // namespace korvane
