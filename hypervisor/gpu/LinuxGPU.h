#pragma once
// The GPU host of Linux guests of the machine process: their own virtio GPU device hands it the
// requests of its two queues, and the same 3D part as the Windows guests' device runs them. It
// answers the display queries for its one display, keeps the surface and cursor the guest shows,
// and translates guest-physical ranges through the device's closure.
#include "hypervisor/gpu/GPUHost.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

class GPURenderer;
class VirtioGPU3D;

class LinuxGPU final : public GPUHost, public std::enable_shared_from_this<LinuxGPU> {
public:
    // One request of the device's queues and how to answer it.
    struct Command {
        int queue = 0;
        std::vector<uint8_t> request;
        std::function<void(std::span<const uint8_t>)> respond;
    };
    struct Size {
        int64_t width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    struct Cursor {
        graphics::Image image;
        double hotX = 0, hotY = 0;
    };

    // Throws the shared renderer's EngineError when there is none.
    static std::shared_ptr<LinuxGPU> make(int64_t width, int64_t height);
    ~LinuxGPU() override;

    // Width: below 641 → 640, else its three low bits cleared, at most 8192; height 480…8192.
    static Size sizeFor(int64_t width, int64_t height);

    int capsetCount() const;
    // Runs a batch of requests, in order, on the renderer thread.
    void handle(std::vector<Command> commands);
    void reset();
    void stop();
    // True when the size or the refresh rate (30…120) changed.
    bool resize(int64_t width, int64_t height, std::optional<int64_t> refresh);
    // Offers the display as disconnected; `then` runs once the guest has let go of scanout 0.
    bool unplug(std::function<void()> then);
    bool plugIn();
    std::string statusLine();

    Size size() const;
    int64_t refreshRate() const;
    std::shared_ptr<graphics::SharedSurface> surface() const;
    std::optional<Cursor> cursorImage() const;
    VirtioGPU3D* accelerated() const { return m_accelerated.get(); }

    // Set under the lock; called without it.
    void setScreenHandler(std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler);
    void setCursorHandler(std::function<void(std::optional<graphics::Image>, double, double)> handler);
    // Set before the guest starts, read afterwards.
    bool trace = false;
    std::function<uint8_t*(uint64_t address, uint64_t length)> guestMemory;

    // ---- GPU host ----
    bool uses3D() const override { return true; }
    bool traces() const override { return trace; }
    bool hardwareCursor() const override { return true; }
    bool rowsFromTop() const override { return true; }
    int scanoutCount() const override { return 1; }
    std::vector<uint8_t> displayAnswer(std::span<const uint8_t> request) override;
    void showSurface(std::shared_ptr<graphics::SharedSurface> surface, int scanout) override;
    void setCursor(std::optional<graphics::Image> image, double hotX, double hotY) override;
    void moveCursor(int, double, double) override {}
    uint8_t* hostPointer(uint64_t address, uint64_t length) override;
    std::optional<uint64_t> mapIntoGuest(void*, uint64_t, uint64_t) override { return std::nullopt; }
    void unmapFromGuest(uint64_t, uint64_t) override {}
    std::unique_ptr<GPUCommand> nextCommand(int) override { return nullptr; }
    uint64_t now() const override;
    void screenContextLost() override {}
    void set3DDesktop(bool) override {}

private:
    LinuxGPU(int64_t width, int64_t height);
    void startStatistics();

    mutable std::mutex m_lock;
    std::shared_ptr<GPURenderer> m_renderer;
    std::shared_ptr<VirtioGPU3D> m_accelerated;
    Size m_size;
    int64_t m_refreshRate = 60;
    std::shared_ptr<graphics::SharedSurface> m_surface;
    std::function<void(std::shared_ptr<graphics::SharedSurface>)> m_screenHandler;
    std::optional<Cursor> m_cursor;
    std::function<void(std::optional<graphics::Image>, double, double)> m_cursorHandler;
    bool m_stopped = false;
    bool m_plugged = true;
    std::function<void()> m_released;
};

}  // namespace korvane
