#include "hypervisor/gpu/Fuzzing3D.h"

#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/RecordingBridge.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace korvane {
namespace {

constexpr uint64_t ramBase = 0x40000000, ramSize = 64 * 1024;

class FuzzCommand final : public GPUCommand {
public:
    FuzzCommand(int queue, std::vector<uint8_t> request) : m_queue(queue), m_request(std::move(request)) {}
    int queue() const override { return m_queue; }
    const std::vector<uint8_t>& request() const override { return m_request; }
    void complete(std::span<const uint8_t> response) override {
        if (m_completed || response.size() < 24) abort();
        m_completed = true;
    }

private:
    int m_queue;
    std::vector<uint8_t> m_request;
    bool m_completed = false;
};

class FuzzHost final : public GPUHost {
public:
    explicit FuzzHost(uint8_t flags) : m_flags(flags), m_ram(ramSize, 0) {
        recording::setGuestRAM(m_ram.data(), m_ram.size());
    }
    bool uses3D() const override { return true; }
    bool traces() const override { return false; }
    bool hardwareCursor() const override { return m_flags & 1; }
    bool rowsFromTop() const override { return false; }
    int scanoutCount() const override { return 1 + ((m_flags >> 1) & 3); }
    std::vector<uint8_t> displayAnswer(std::span<const uint8_t>) override { return std::vector<uint8_t>(24, 0); }
    void showSurface(std::shared_ptr<graphics::SharedSurface>, int scanout) override {
        if (scanout < 0 || scanout >= scanoutCount()) abort();
    }
    void setCursor(std::optional<graphics::Image>, double, double) override {}
    void moveCursor(int, double, double) override {}
    uint8_t* hostPointer(uint64_t address, uint64_t length) override {
        if (address < ramBase || address - ramBase > ramSize || length > ramSize - (address - ramBase)) return nullptr;
        return m_ram.data() + (address - ramBase);
    }
    std::optional<uint64_t> mapIntoGuest(void* pointer, uint64_t offset, uint64_t size) override {
        if (reinterpret_cast<uintptr_t>(pointer) % 4096 || offset % 4096 || size % 4096 ||
            offset + size > VirtioGPU3D::hostVisibleSize)
            abort();
        if (!(m_flags & 8)) return std::nullopt;
        return 0x800000000 + offset;
    }
    void unmapFromGuest(uint64_t, uint64_t) override {}
    std::unique_ptr<GPUCommand> nextCommand(int) override { return nullptr; }
    uint64_t now() const override { return ++m_now; }
    void screenContextLost() override {}
    void set3DDesktop(bool) override {}

private:
    uint8_t m_flags;
    std::vector<uint8_t> m_ram;
    mutable uint64_t m_now = 0;
};

std::shared_ptr<GPURenderer> renderer() {
    static std::shared_ptr<GPURenderer> shared = [] {
        std::lock_guard guard(GPURenderer::sharedLock());
        return GPURenderer::shared(true, false);
    }();
    return shared;
}

}  // namespace

void fuzz3DDispatch(std::span<const uint8_t> input) {
    if (input.empty()) return;
    std::shared_ptr<GPURenderer> thread = renderer();
    FuzzHost host(input[0]);
    std::vector<std::shared_ptr<GPUCommand>> commands;
    for (size_t at = 1; at + 3 <= input.size();) {
        const int queue = input[at] & 1;
        const size_t length = std::min<size_t>(size_t(input[at + 1]) | size_t(input[at + 2]) << 8, input.size() - at - 3);
        commands.push_back(std::make_shared<FuzzCommand>(
            queue, std::vector<uint8_t>(input.begin() + long(at + 3), input.begin() + long(at + 3 + length))));
        at += 3 + length;
    }
    std::shared_ptr<VirtioGPU3D> part = VirtioGPU3D::make(host, thread);
    thread->performAndWait([&] { part->handleBatch(commands); });
    thread->performAndWait([] { quillon_poll(); });
    thread->performAndWait([] {});  // the fence reports it posted
    part->stop();
}

}  // namespace korvane
