#include "hypervisor/gpu/LinuxGPU.h"

#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/EDID.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvane {

namespace {

constexpr uint32_t getEDID = 0x010A, okDisplayInfo = 0x1101, okEDID = 0x1104;

class LinuxGPUCommand final : public GPUCommand {
public:
    explicit LinuxGPUCommand(LinuxGPU::Command command) : m_command(std::move(command)) {}
    int queue() const override { return m_command.queue; }
    const std::vector<uint8_t>& request() const override { return m_command.request; }
    void complete(std::span<const uint8_t> response) override {
        if (m_command.respond) m_command.respond(response);
    }

private:
    LinuxGPU::Command m_command;
};

int64_t clampRefresh(int64_t rate) { return std::clamp<int64_t>(rate, 30, 120); }

void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

// The statistics period from KORVANE_STATS: a number of seconds above 0, else none.
std::optional<double> statisticsPeriod() {
    const char* value = std::getenv("KORVANE_STATS");
    if (!value) return std::nullopt;
    double seconds = 0;
    const char* end = value + std::strlen(value);
    auto [at, error] = std::from_chars(value, end, seconds);
    if (error != std::errc() || at != end || !(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace

LinuxGPU::Size LinuxGPU::sizeFor(int64_t width, int64_t height) {
    const int64_t w = width < 641 ? 640 : width > 8192 ? 8192 : (width & ~int64_t(7));
    return {w, std::clamp<int64_t>(height, 480, 8192)};
}

LinuxGPU::LinuxGPU(int64_t width, int64_t height) : m_size(sizeFor(width, height)) {}

LinuxGPU::~LinuxGPU() = default;

std::shared_ptr<LinuxGPU> LinuxGPU::make(int64_t width, int64_t height) {
    std::shared_ptr<LinuxGPU> gpu(new LinuxGPU(width, height));
    {
        std::lock_guard guard(GPURenderer::sharedLock());
        gpu->m_renderer = GPURenderer::shared(true, false);
    }
    gpu->m_accelerated = VirtioGPU3D::make(*gpu, gpu->m_renderer);
    gpu->startStatistics();
    return gpu;
}

void LinuxGPU::startStatistics() {
    const std::optional<double> period = statisticsPeriod();
    if (!period) return;
    std::weak_ptr<LinuxGPU> weak = weak_from_this();
    std::thread([weak, period] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::duration<double>(*period));
            auto gpu = weak.lock();
            if (!gpu) return;
            {
                std::lock_guard guard(gpu->m_lock);
                if (gpu->m_stopped) return;
            }
            writeTrace("gpu", gpu->statusLine());
        }
    }).detach();
}

int LinuxGPU::capsetCount() const { return m_accelerated ? quillon_capset_count() : 0; }

void LinuxGPU::handle(std::vector<Command> commands) {
    if (!m_accelerated) return;
    std::vector<std::shared_ptr<GPUCommand>> wrapped;
    wrapped.reserve(commands.size());
    for (Command& command : commands) wrapped.push_back(std::make_shared<LinuxGPUCommand>(std::move(command)));
    std::weak_ptr<VirtioGPU3D> accelerated = m_accelerated;
    m_renderer->perform([accelerated, wrapped = std::move(wrapped)]() mutable {
        if (auto part = accelerated.lock()) part->handleBatch(std::move(wrapped));
    });
}

void LinuxGPU::reset() {
    {
        std::lock_guard guard(m_lock);
        m_plugged = true;
        m_released = nullptr;
    }
    if (!m_accelerated) return;
    std::weak_ptr<VirtioGPU3D> accelerated = m_accelerated;
    m_renderer->perform([accelerated] {
        if (auto part = accelerated.lock(); part && !part->stopped()) part->reset();
    });
}

void LinuxGPU::stop() {
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
    }
    if (m_accelerated) m_accelerated->stop();
}

bool LinuxGPU::resize(int64_t width, int64_t height, std::optional<int64_t> refresh) {
    std::lock_guard guard(m_lock);
    const int64_t rate = refresh ? clampRefresh(*refresh) : m_refreshRate;
    const Size size = sizeFor(width, height);
    if (size == m_size && rate == m_refreshRate) return false;
    m_size = size;
    m_refreshRate = rate;
    return true;
}

bool LinuxGPU::unplug(std::function<void()> then) {
    std::lock_guard guard(m_lock);
    if (!m_plugged) return false;
    m_plugged = false;
    m_released = std::move(then);
    return true;
}

bool LinuxGPU::plugIn() {
    std::lock_guard guard(m_lock);
    if (m_plugged) return false;
    m_plugged = true;
    m_released = nullptr;
    return true;
}

std::string LinuxGPU::statusLine() { return m_accelerated ? m_accelerated->statusText() : "gpu: no renderer"; }

LinuxGPU::Size LinuxGPU::size() const {
    std::lock_guard guard(m_lock);
    return m_size;
}

int64_t LinuxGPU::refreshRate() const {
    std::lock_guard guard(m_lock);
    return m_refreshRate;
}

std::shared_ptr<graphics::SharedSurface> LinuxGPU::surface() const {
    std::lock_guard guard(m_lock);
    return m_surface;
}

std::optional<LinuxGPU::Cursor> LinuxGPU::cursorImage() const {
    std::lock_guard guard(m_lock);
    return m_cursor;
}

void LinuxGPU::setScreenHandler(std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler) {
    std::lock_guard guard(m_lock);
    m_screenHandler = std::move(handler);
}

void LinuxGPU::setCursorHandler(std::function<void(std::optional<graphics::Image>, double, double)> handler) {
    std::lock_guard guard(m_lock);
    m_cursorHandler = std::move(handler);
}

std::vector<uint8_t> LinuxGPU::displayAnswer(std::span<const uint8_t> request) {
    Size size;
    int64_t rate;
    bool plugged;
    {
        std::lock_guard guard(m_lock);
        size = m_size;
        rate = m_refreshRate;
        plugged = m_plugged;
    }
    uint32_t type = 0;
    if (request.size() >= 4) std::memcpy(&type, request.data(), 4);
    std::vector<uint8_t> bytes(type == getEDID ? 24 + 1032 : 24 + 384, 0);
    put32(bytes, 0, type == getEDID ? okEDID : okDisplayInfo);
    if (request.size() >= 24) {
        uint32_t flags;
        std::memcpy(&flags, request.data() + 4, 4);
        put32(bytes, 4, flags & 1);
        std::memcpy(bytes.data() + 8, request.data() + 8, 8);
    }
    if (type == getEDID) {
        // Beyond 5120 × 2880 the display's timing only fits the link at 60 Hz.
        const int64_t edidRate = size.width * size.height > 14'745'600 ? 60 : rate;
        const std::vector<uint8_t> edid = EDID::make(size.width, size.height, edidRate, 0);
        const size_t length = std::min<size_t>(edid.size(), 1024);
        put32(bytes, 24, uint32_t(length));
        std::memcpy(bytes.data() + 32, edid.data(), length);
    } else {
        put32(bytes, 32, uint32_t(size.width));
        put32(bytes, 36, uint32_t(size.height));
        put32(bytes, 40, plugged ? 1 : 0);
    }
    return bytes;
}

void LinuxGPU::showSurface(std::shared_ptr<graphics::SharedSurface> surface, int scanout) {
    if (scanout != 0) return;
    std::function<void()> released;
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler;
    {
        std::lock_guard guard(m_lock);
        m_surface = surface;
        if (!surface && !m_plugged) released = std::exchange(m_released, nullptr);
        handler = m_screenHandler;
    }
    if (surface && handler) handler(std::move(surface));
    if (released) released();
}

void LinuxGPU::setCursor(std::optional<graphics::Image> image, double hotX, double hotY) {
    std::function<void(std::optional<graphics::Image>, double, double)> handler;
    {
        std::lock_guard guard(m_lock);
        if (image)
            m_cursor = Cursor{*image, hotX, hotY};
        else
            m_cursor.reset();
        handler = m_cursorHandler;
    }
    if (handler) handler(std::move(image), hotX, hotY);
}

uint8_t* LinuxGPU::hostPointer(uint64_t address, uint64_t length) {
    return guestMemory ? guestMemory(address, length) : nullptr;
}

uint64_t LinuxGPU::now() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace korvane
