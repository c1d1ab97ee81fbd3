// The facade's display side: display requests and the agent's layout lines, the screens and frames
// it hands out, the guest's pointer, the settings it passes to the GPU, and the screenshot
// diagnostics.
#include "hypervisor/engine/VirtualMachine.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/EDID.h"
#include "hypervisor/gpu/RamFramebuffer.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PNG.h"
#include "platform/graphics/SharedSurface.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace korvane {

namespace {

// A hash seeded once per process: screen signatures are only compared within one process.
class Signature {
public:
    void add(uint64_t value) { m_value = mix(m_value ^ mix(value)); }
    void add(const std::optional<uint64_t>& value) {
        add(uint64_t(value.has_value()));
        if (value) add(*value);
    }
    uint64_t value() const { return m_value; }

private:
    static uint64_t mix(uint64_t z) {
        z += 0x9E3779B97F4A7C15;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    static uint64_t seed() {
        static const uint64_t value = [] {
            std::random_device device;
            return uint64_t(device()) << 32 | device();
        }();
        return value;
    }
    uint64_t m_value = seed();
};

// The whole picture as the changed rectangle.
graphics::Rect whole(const graphics::Image& image) { return {0, 0, image.width(), image.height()}; }

// Pixels whose colour bytes are not all zero, over the image's bytes in whole 4-byte pixels.
int64_t litPixels(const std::optional<graphics::Image>& image) {
    if (!image) return 0;
    uint64_t bytes = uint64_t(image->stride()) * uint64_t(image->height());
    const uint8_t* pixel = image->pixels();
    int64_t lit = 0;
    for (uint64_t at = 0; at + 4 <= bytes; at += 4)
        if (pixel[at] | pixel[at + 1] | pixel[at + 2]) ++lit;
    return lit;
}

}  // namespace

// ---- Displays ----

void VirtualMachine::requestDisplay(int64_t width, int64_t height, std::optional<int64_t> refresh, double scale) {
    {
        std::lock_guard guard(m_lock);
        m_displayRequest = std::make_tuple(width, height, scale);
    }
    if (m_agent->legacyAgent() && scale > 1.0) {
        width = int64_t(double(std::clamp<int64_t>(width, 0, largestDisplaySide)) / scale);
        height = int64_t(double(std::clamp<int64_t>(height, 0, largestDisplaySide)) / scale);
        scale = 1.0;
    }
    int64_t cap;
    {
        std::lock_guard guard(m_lock);
        cap = m_configuration.gpuAcceleration ? acceleratedPixelCap : basicPixelCap;
    }
    auto [fitted, f] = fitPixelCap(width, height, cap);
    scale *= f;
    DisplaySize size = clampDisplaySize(fitted.width, fitted.height, cap);
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_displaySize = size;
        if (refresh) m_displayRefresh = refresh;
        machine = m_machine;
    }
    if (machine) machine->gpu().setDisplaySize(size.width, size.height, refresh);
    {
        std::lock_guard guard(m_lock);
        m_layout.agentDisplay = DisplayLayoutState::AgentDisplay{size.width, size.height, nearestPercent(scale)};
    }
    announceDisplays();
}

void VirtualMachine::requestMoreDisplay(int64_t index, int64_t width, int64_t height, std::optional<int64_t> refresh, double scale) {
    if (index < 1 || index > 3 || width <= 0 || height <= 0) return;
    auto [fitted, f] = fitPixelCap(width, height, acceleratedPixelCap);
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        auto& requests = m_layout.moreDisplayRequests;
        std::optional<int64_t> stored = refresh;
        if (!stored) {
            auto earlier = requests.find(index);
            if (earlier != requests.end()) stored = earlier->second.refresh;
        }
        requests[index] = {fitted.width, fitted.height, scale * f, stored};
        machine = m_machine;
    }
    if (machine) machine->gpu().setMoreDisplay(index, fitted.width, fitted.height, refresh);
    announceDisplays();
}

void VirtualMachine::removeMoreDisplay(int64_t index) {
    bool removed;
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        removed = m_layout.moreDisplayRequests.erase(index) > 0;
        machine = m_machine;
    }
    if (machine) machine->gpu().turnOffMoreDisplay(index);
    if (removed) announceDisplays();
}

std::vector<std::pair<int64_t, DisplayLayoutState::MoreRequest>> VirtualMachine::moreDisplayRequests() const {
    std::lock_guard guard(m_lock);
    return {m_layout.moreDisplayRequests.begin(), m_layout.moreDisplayRequests.end()};
}

void VirtualMachine::setReportedPlaces(std::map<int64_t, DisplayPlace> places) {
    std::lock_guard guard(m_lock);
    m_layout.reportedPlaces = std::move(places);
}

std::map<int64_t, DisplayPlace> VirtualMachine::displayPlaces() const {
    std::lock_guard guard(m_lock);
    return m_layout.displayPlaces();
}

void VirtualMachine::announceDisplays() {
    bool hasFeature = m_agent->features().contains("displays");
    std::optional<std::string> line;
    {
        std::lock_guard guard(m_lock);
        line = m_layout.displaysMessage(hasFeature);
    }
    if (line) m_agent->send(*line);
}

std::optional<DisplaySize> VirtualMachine::displaySize() const {
    std::lock_guard guard(m_lock);
    return m_displaySize;
}

std::vector<uint8_t> VirtualMachine::displayIdentification(int64_t width, int64_t height) {
    return displayIdentificationData(width, height, 60);
}

// ---- Screens and frames ----

std::optional<graphics::Image> VirtualMachine::currentScreen() const {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return std::nullopt;
    VirtioGPU& gpu = machine->gpu();
    if (gpu.showsScanout()) {
        std::lock_guard guard(gpu.lock);
        return gpu.scanoutImage(false);
    }
    return gpu.firmwareScreen->image();
}

std::optional<std::pair<graphics::Image, graphics::Rect>> VirtualMachine::latestFrame() {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return std::nullopt;
    VirtioGPU& gpu = machine->gpu();
    if (gpu.showsScanout()) {
        int64_t shown;
        {
            std::lock_guard guard(m_lock);
            shown = m_shownFrame;
        }
        std::optional<std::tuple<int64_t, graphics::Image, graphics::Rect>> frame;
        {
            std::lock_guard guard(gpu.lock);
            frame = gpu.frameSince(shown);
        }
        if (!frame) return std::nullopt;
        bool afterFirmware;
        {
            std::lock_guard guard(m_lock);
            afterFirmware = m_shownFirmwareScreen;
            m_shownFrame = std::get<0>(*frame);
            m_shownFirmwareScreen = false;
        }
        graphics::Image& image = std::get<1>(*frame);
        // The consumer's picture still holds the firmware's screen: all of it changed.
        return std::make_pair(image, afterFirmware ? whole(image) : std::get<2>(*frame));
    }
    if (!gpu.firmwareScreen->refreshShadow()) return std::nullopt;
    std::optional<graphics::Image> image = gpu.firmwareScreen->image();
    if (!image) return std::nullopt;
    {
        std::lock_guard guard(m_lock);
        m_shownFirmwareScreen = true;
    }
    return std::make_pair(*image, whole(*image));
}

std::shared_ptr<graphics::SharedSurface> VirtualMachine::latestSurface() {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return nullptr;
    VirtioGPU& gpu = machine->gpu();
    int64_t frame = gpu.frameOfDisplay(0);
    std::shared_ptr<graphics::SharedSurface> surface = gpu.primarySurface();
    if (!surface) return nullptr;
    std::lock_guard guard(m_lock);
    if (frame == m_shownFrame) return nullptr;
    m_shownFrame = frame;
    return surface;
}

std::shared_ptr<graphics::SharedSurface> VirtualMachine::displaySurface(int64_t index) const {
    std::shared_ptr<Machine> machine = currentMachine();
    return machine ? machine->gpu().surface(index) : nullptr;
}

std::optional<graphics::Image> VirtualMachine::screenImageOfDisplay(int64_t index) const {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return std::nullopt;
    VirtioGPU& gpu = machine->gpu();
    std::optional<graphics::Image> screen;
    if (index == 0) {
        if (!gpu.showsScanout()) return gpu.firmwareScreen->copiedImage();  // the firmware has no pointer of ours
        std::lock_guard guard(gpu.lock);
        screen = gpu.scanoutImage(true);
    } else if (std::shared_ptr<graphics::SharedSurface> surface = gpu.surface(index)) {
        screen = graphics::surfaceImage(*surface);
    }
    if (!screen) return std::nullopt;
    HostPointer pointer = guestPointer();
    if (!pointer.isMacs || !pointer.cursor || !pointer.place || pointer.place->display != index) return screen;
    try {
        return screen->drawing(pointer.cursor->image, int64_t(std::floor(pointer.place->x - pointer.cursor->hotX)),
                               int64_t(std::floor(pointer.place->y - pointer.cursor->hotY)));
    } catch (const std::exception&) {
        return screen;
    }
}

std::optional<graphics::Image> VirtualMachine::firmwareScreenImage() const {
    std::lock_guard guard(m_lock);
    if (!m_machine) return std::nullopt;
    return m_machine->gpu().firmwareScreen->image();
}

uint64_t VirtualMachine::screenSignatureOfDisplay(int64_t index) const {
    std::shared_ptr<Machine> machine;
    int64_t made, generation;
    {
        std::lock_guard guard(m_lock);
        machine = m_machine;
        made = m_machinesMade;
        generation = m_guestPointer.isMacs ? m_pointerGeneration : 0;
    }
    Signature signature;
    signature.add(uint64_t(made));
    if (index != 0) {
        signature.add(uint64_t(index));
        signature.add(uint64_t(generation));
        signature.add(uint64_t(machine ? machine->gpu().frameOfDisplay(index) : -1));
        return signature.value();
    }
    if (!machine) return signature.value();
    VirtioGPU& gpu = machine->gpu();
    if (gpu.showsScanout()) {
        int64_t frame = gpu.frameOfDisplay(0);
        signature.add(1);
        signature.add(uint64_t(frame));
        signature.add(uint64_t(generation));
        return signature.value();
    }
    RamFramebuffer& framebuffer = *gpu.firmwareScreen;
    RamFramebuffer::Geometry geometry = framebuffer.geometry();
    signature.add(2);
    signature.add(uint64_t(geometry.width));
    signature.add(uint64_t(geometry.height));
    signature.add(uint64_t(geometry.stride));
    signature.add(framebuffer.contentHash());
    std::optional<uint64_t> crc;
    uint64_t length = 0;
    if (geometry.width > 0 && geometry.height > 0 && geometry.stride > 0 &&
        !__builtin_mul_overflow(uint64_t(geometry.stride), uint64_t(geometry.height), &length) && length <= uint64_t(INT64_MAX)) {
        (void)machine->withGuestMemory(geometry.address, int64_t(length), [&](std::span<uint8_t> bytes) {
            uLong value = crc32(0L, Z_NULL, 0);
            for (size_t at = 0; at < bytes.size(); at += 1 << 30) {
                size_t piece = std::min<size_t>(bytes.size() - at, 1 << 30);
                value = crc32(value, bytes.data() + at, uInt(piece));
            }
            crc = value;
        });
    }
    signature.add(crc);
    return signature.value();
}

std::string VirtualMachine::displayStatus() const {
    std::lock_guard guard(m_lock);
    if (!m_machine) return "stopped";
    VirtioGPU& gpu = m_machine->gpu();
    std::string text;
    if (VirtioGPU3D* accelerated = gpu.accelerated()) {
        text = accelerated->statusText();
    } else {
        std::lock_guard gpuGuard(gpu.lock);
        text = gpu.statusText();
    }
    return text + ", ramfb lit pixels " + std::to_string(litPixels(gpu.firmwareScreen->image()));
}

void VirtualMachine::writeScreenshots(const std::string& prefix) {
    std::vector<std::pair<std::optional<graphics::Image>, std::string>> shots;
    shots.emplace_back(currentScreen(), "");
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        machine = m_machine;
        shots.emplace_back(machine ? machine->gpu().firmwareScreen->image() : std::nullopt, "-ramfb");
    }
    if (machine) {
        VirtioGPU& gpu = machine->gpu();
        for (int64_t index = 1; index <= 3 && index < int64_t(gpu.displayCount); ++index)
            if (std::shared_ptr<graphics::SharedSurface> surface = gpu.surface(index))
                shots.emplace_back(graphics::surfaceImage(*surface), "-display" + std::to_string(index));
    }
    for (const auto& [image, suffix] : shots)
        if (image) (void)graphics::writePNG(*image, prefix + suffix + ".png");
    writeTrace("korvane", displayStatus());
}

// ---- Settings passed to the GPU and the machine ----

std::function<void(std::shared_ptr<graphics::SharedSurface>)> VirtualMachine::onScreen() const {
    std::lock_guard guard(m_lock);
    return m_onScreen;
}

void VirtualMachine::setOnScreen(std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_onScreen = handler;
        machine = m_machine;
    }
    if (!machine) return;
    VirtioGPU& gpu = machine->gpu();
    std::lock_guard guard(gpu.lock);
    gpu.screenHandler = std::move(handler);
}

std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> VirtualMachine::onMoreScreens() const {
    std::lock_guard guard(m_lock);
    return m_onMoreScreens;
}

void VirtualMachine::setOnMoreScreens(std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> handler) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_onMoreScreens = handler;
        machine = m_machine;
    }
    if (!machine) return;
    VirtioGPU& gpu = machine->gpu();
    std::lock_guard guard(gpu.lock);
    gpu.moreScreensHandler = std::move(handler);
}

std::optional<FramePacing> VirtualMachine::pacing() const {
    std::lock_guard guard(m_lock);
    return m_pacing;
}

void VirtualMachine::setPacing(std::optional<FramePacing> pacing) {
    std::shared_ptr<Machine> machine;
    bool on;
    {
        std::lock_guard guard(m_lock);
        m_pacing = pacing;
        on = m_pacingOn;
        machine = m_machine;
    }
    if (machine) machine->gpu().setPacing(on ? pacing : std::nullopt);
}

bool VirtualMachine::pacingOn() const {
    std::lock_guard guard(m_lock);
    return m_pacingOn;
}

void VirtualMachine::setPacingOn(bool on) {
    std::shared_ptr<Machine> machine;
    std::optional<FramePacing> pacing;
    {
        std::lock_guard guard(m_lock);
        m_pacingOn = on;
        pacing = m_pacing;
        machine = m_machine;
    }
    if (machine) machine->gpu().setPacing(on ? pacing : std::nullopt);
}

std::optional<WindowsGPUTimeout> VirtualMachine::gpuTimeout() const {
    std::lock_guard guard(m_lock);
    return m_gpuTimeout;
}

void VirtualMachine::setGPUTimeout(std::optional<WindowsGPUTimeout> timeout) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_gpuTimeout = timeout;
        machine = m_machine;
    }
    if (!machine) return;
    if (VirtioGPU3D* accelerated = machine->gpu().accelerated()) accelerated->setFenceTimeout(timeout);
}

bool VirtualMachine::interactive() const {
    std::lock_guard guard(m_lock);
    return m_interactive;
}

void VirtualMachine::setInteractive(bool interactive) {
    std::shared_ptr<Machine> machine;
    {
        std::lock_guard guard(m_lock);
        m_interactive = interactive;
        machine = m_machine;
    }
    if (machine) machine->setInteractive(interactive);
}

void VirtualMachine::handOverGPU(Machine& machine) {
    VirtioGPU& gpu = machine.gpu();
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    {
        std::lock_guard guard(gpu.lock);
        gpu.screenHandler = m_onScreen;
        gpu.moreScreensHandler = m_onMoreScreens;
        gpu.cursorChanged = [weak](std::optional<graphics::Image> image, int64_t hotX, int64_t hotY) {
            if (auto self = weak.lock()) self->guestCursorChanged(std::move(image), hotX, hotY);
        };
        gpu.pointerMoved = [weak](int64_t display, int64_t x, int64_t y) {
            if (auto self = weak.lock()) self->guestPointerMoved(display, x, y);
        };
        gpu.lost3DContext = [weak] {
            if (auto self = weak.lock()) self->desktopContextLost();
        };
    }
    gpu.setPacing(m_pacingOn ? m_pacing : std::nullopt);
    if (VirtioGPU3D* accelerated = gpu.accelerated()) accelerated->setFenceTimeout(m_gpuTimeout);
    if (m_displaySize) gpu.setDisplaySize(m_displaySize->width, m_displaySize->height, m_displayRefresh);
    for (const auto& [index, request] : m_layout.moreDisplayRequests)
        gpu.setMoreDisplay(index, request.width, request.height, request.refresh);
    m_shownFrame = -1;
    m_shownFirmwareScreen = false;
}

void VirtualMachine::desktopContextLost() {
    writeTrace("gpu", "the desktop's 3D context was lost: Brisel Tools restart the desktop");
    m_agent->send("restart-desktop");
}

// ---- GPU and machine queries ----

bool VirtualMachine::has3D() const {
    std::shared_ptr<Machine> machine = currentMachine();
    return machine && machine->gpu().accelerated();
}

bool VirtualMachine::displayShowsNothing() const {
    static const bool testsBlackScreen = [] {
        const char* value = std::getenv("KORVANE_TEST_BLACK_SCREEN");
        return value && std::strcmp(value, "1") == 0;
    }();
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return false;
    VirtioGPU& gpu = machine->gpu();
    std::lock_guard guard(gpu.lock);
    if (gpu.hasAttachedMemory) return testsBlackScreen && gpu.framesWithoutMemory > 9;
    return gpu.framesWithoutMemory > 9;
}

bool VirtualMachine::secondaryCPUsOn() const {
    std::shared_ptr<Machine> machine = currentMachine();
    return machine && machine->anySecondaryCPUOn();
}

bool VirtualMachine::canSaveState() const {
    std::shared_ptr<Machine> machine = currentMachine();
    return machine && machine->gpu().canSave();
}

bool VirtualMachine::gpuKeeps3D() const {
    std::shared_ptr<Machine> machine = currentMachine();
    if (!machine) return false;
    VirtioGPU& gpu = machine->gpu();
    std::lock_guard guard(gpu.lock);
    return gpu.restoredWith3D;
}

std::string VirtualMachine::rendererReport() const {
    // No 3D renderer is built into the engine yet: asking for one fails as a renderer that
    // couldn't start does.
    throw EngineError::guest("The GPU renderer couldn't start: this build has no 3D renderer.");
}

// ---- Pointer ----

HostPointer VirtualMachine::guestPointer() const {
    std::lock_guard guard(m_lock);
    return m_guestPointer;
}

brisel::UUID VirtualMachine::addPointerListener(std::function<void(const HostPointer&)> listener) {
    brisel::UUID identifier = brisel::UUID::random();
    std::lock_guard guard(m_lock);
    m_pointerListeners[identifier] = std::move(listener);
    return identifier;
}

void VirtualMachine::removePointerListener(const brisel::UUID& identifier) {
    std::lock_guard guard(m_lock);
    m_pointerListeners.erase(identifier);
}

void VirtualMachine::guestCursorChanged(std::optional<graphics::Image> image, int64_t hotX, int64_t hotY) {
    {
        std::lock_guard guard(m_lock);
        if (image) m_guestPointer.cursor = GuestCursor{std::move(*image), double(hotX), double(hotY)};
        else m_guestPointer.cursor.reset();
    }
    pointerChanged();
}

void VirtualMachine::guestPointerMoved(int64_t display, int64_t x, int64_t y) {
    {
        std::lock_guard guard(m_lock);
        m_guestPointer.place = HostPointer::Place{display, double(x), double(y)};
    }
    pointerChanged();
}

// Both notifications end here: the pointer's owner is taken from the GPU, the generation counts
// the change, and one main-queue notice carries the latest pointer of a burst to the listeners.
void VirtualMachine::pointerChanged() {
    bool pending;
    {
        std::lock_guard guard(m_lock);
        if (m_machine) {
            VirtioGPU& gpu = m_machine->gpu();
            std::lock_guard gpuGuard(gpu.lock);
            m_guestPointer.isMacs = gpu.hostCursor;
        } else {
            m_guestPointer.isMacs = false;
        }
        ++m_pointerGeneration;
        pending = m_pointerNoticePending;
        m_pointerNoticePending = true;
    }
    if (pending) return;
    std::weak_ptr<VirtualMachine> weak = weak_from_this();
    dispatch::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        HostPointer pointer;
        std::vector<std::function<void(const HostPointer&)>> listeners;
        {
            std::lock_guard guard(self->m_lock);
            self->m_pointerNoticePending = false;
            pointer = self->m_guestPointer;
            for (const auto& [identifier, listener] : self->m_pointerListeners) listeners.push_back(listener);
        }
        for (const auto& listener : listeners) listener(pointer);
    });
}

void VirtualMachine::noteAgentPointer() {
    std::lock_guard guard(m_lock);
    m_agentPointerAt = dispatch::currentClock()->uptime();
}

bool VirtualMachine::agentMovedPointerRecently() const {
    std::lock_guard guard(m_lock);
    return m_agentPointerAt && dispatch::currentClock()->uptime() - *m_agentPointerAt < std::chrono::seconds(1);
}

}  // namespace korvane
