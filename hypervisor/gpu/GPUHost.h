#pragma once
// What the 3D part asks of the device it serves (the virtio GPU for Windows guests, the Linux
// guests' GPU host), and one guest command as the 3D part handles it. Every operation is safe from
// any thread; none waits for the renderer thread.
#include "platform/graphics/Image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace graphics {
class SharedSurface;
}

namespace korvane {

class GPUCommand {
public:
    virtual ~GPUCommand();
    // 0: control queue, 1: cursor queue.
    virtual int queue() const = 0;
    // The whole request, header first.
    virtual const std::vector<uint8_t>& request() const = 0;
    // Returns the answer to the guest; a command is completed at most once.
    virtual void complete(std::span<const uint8_t> response) = 0;
};

class GPUHost {
public:
    virtual ~GPUHost();
    // The 3D part owns the guest's command stream.
    virtual bool uses3D() const = 0;
    // Whether per-command trace lines are wanted (the transport's trace switch).
    virtual bool traces() const = 0;
    // The guest draws its pointer through the cursor queue.
    virtual bool hardwareCursor() const = 0;
    // Where a resource's first row is when the renderer doesn't mark it top-first.
    virtual bool rowsFromTop() const = 0;
    virtual int scanoutCount() const = 0;
    // GET_DISPLAY_INFO and GET_EDID, answered by the device.
    virtual std::vector<uint8_t> displayAnswer(std::span<const uint8_t> request) = 0;
    virtual void showSurface(std::shared_ptr<graphics::SharedSurface> surface, int scanout) = 0;
    virtual void setCursor(std::optional<graphics::Image> image, double hotX, double hotY) = 0;
    virtual void moveCursor(int scanout, double x, double y) = 0;
    // The host address of a guest-physical range wholly inside guest RAM, else none.
    virtual uint8_t* hostPointer(uint64_t address, uint64_t length) = 0;
    // Maps host memory into the device's host-visible region at `offset`; the guest address, or
    // none when it can't be done.
    virtual std::optional<uint64_t> mapIntoGuest(void* pointer, uint64_t offset, uint64_t size) = 0;
    virtual void unmapFromGuest(uint64_t address, uint64_t size) = 0;
    // The next command of queue 0 or 1; none when the queue is empty.
    virtual std::unique_ptr<GPUCommand> nextCommand(int queue) = 0;
    // Nanoseconds of the clock the fence and watchdog times are taken on.
    virtual uint64_t now() const = 0;
    virtual void screenContextLost() = 0;
    virtual void set3DDesktop(bool present) = 0;
};

}  // namespace korvane
