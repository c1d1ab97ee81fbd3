// Fenced commands, SUBMIT_3D, the end and the reset of the 3D side, its status and the guest's
// fence timeout.
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <chrono>
#include <cstring>
#include <future>

namespace korvane {

namespace {

uint32_t u32(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}


}  // namespace

void VirtioGPU3D::enqueueFence(Waiting waiting) {
    int result;
    if (!waiting.ring) {
        result = quillon_create_fence(waiting.fence, waiting.context);
    } else if (m_lost.count(waiting.context)) {
        result = -1;
    } else {
        result = quillon_create_context_fence(waiting.context, *waiting.ring, waiting.fence);
    }
    if (result != 0) {
        // The guest sees the command complete without waiting.
        answer(*waiting.command, waiting.response);
        return;
    }
    m_waiting.push_back(std::move(waiting));
    updatePolling();
    updateOldestFences();
}

void VirtioGPU3D::fenceRetired(uint32_t context, std::optional<uint32_t> ring, uint64_t fence, bool apps) {
    if (m_stopped.value()) return;
    const uint64_t now = m_host.now();
    std::vector<Waiting> kept;
    kept.reserve(m_waiting.size());
    for (Waiting& entry : m_waiting) {
        if (!fenceRetires(entry, context, ring, fence, apps)) {
            kept.push_back(std::move(entry));
            continue;
        }
        answer(*entry.command, entry.response);
        const uint64_t waited = now - entry.since;
        m_fenceLatency.count += 1;
        m_fenceLatency.total += waited;
        m_fenceLatency.longest = std::max(m_fenceLatency.longest, waited);
    }
    m_waiting.swap(kept);
    updatePolling();
    updateOldestFences();
}

bool VirtioGPU3D::fenceRetires(const Waiting& entry, uint32_t context, std::optional<uint32_t> ring, uint64_t fence,
                               bool apps) {
    if (entry.apps != apps) return false;
    if (entry.ring) return ring && *ring == *entry.ring && context == entry.context && fence >= entry.fence;
    // The renderer numbers global fences in 32 bits.
    return !ring && int32_t(uint32_t(entry.fence - fence)) <= 0;
}

void VirtioGPU3D::updatePolling() {
    bool wanted = false;
    for (const Waiting& entry : m_waiting) {
        // Ring fences of Direct3D contexts are reported by the render server without polling.
        if (!entry.apps && (!entry.ring || !m_direct3DContexts.count(entry.context))) wanted = true;
    }
    m_renderer->setPolling(wanted);
}

void VirtioGPU3D::updateOldestFences() {
    std::map<uint32_t, uint64_t> oldest;
    for (const Waiting& entry : m_waiting) {
        if (!entry.ring) continue;
        auto [at, inserted] = oldest.emplace(entry.context, entry.since);
        if (!inserted) at->second = std::min(at->second, entry.since);
    }
    std::lock_guard guard(m_watchLock);
    m_oldestFences.swap(oldest);
}

std::map<uint32_t, uint64_t> VirtioGPU3D::oldestFences() const {
    std::lock_guard guard(m_watchLock);
    return m_oldestFences;
}

VirtioGPU3D::Result VirtioGPU3D::submit(std::span<const uint8_t> request) {
    if (request.size() < 32) return Failure{errorUnspecified};
    const uint32_t context = u32(request, 16), size = u32(request, 24);
    if (size > request.size() - 32 || size % 4 != 0) return Failure{errorInvalidParameter};
    if (m_submit.size() < size) m_submit.resize((size_t(size) + 0xFFFF) & ~size_t(0xFFFF));
    std::memcpy(m_submit.data(), request.data() + 32, size);
    if (quillon_submit(context, m_submit.data(), size) != 0) return Failure{errorUnspecified};
    return Done{};
}

void VirtioGPU3D::reset() {
    for (auto it = m_mappings.begin(); it != m_mappings.end(); it = m_mappings.begin()) unmapResource(it->first);
    for (uint32_t resource : m_resources) quillon_detach_backing(resource);
    std::vector<uint32_t> shown;
    for (const auto& [scanout, what] : m_scanouts) shown.push_back(scanout);
    m_scanouts.clear();
    m_resources.clear();
    m_contexts.clear();
    m_direct3DContexts.clear();
    m_lost.clear();
    m_attachments.clear();
    m_blobContexts.clear();
    m_cursorUpdate.reset();
    m_cursorMove.reset();
    m_cursorImages.clear();
    m_cursorBackings.clear();
    m_loggedScanouts.clear();
    m_madeContexts.clear();
    m_madeResources.clear();
    m_rings.clear();
    m_restoredResources.clear();
    m_awaitsRedraw = m_awaitsRestart = m_restartAsked = m_helloSeen = m_recoveredBySelf = m_delaysBlank = false;
    m_madeBeforeRestart.clear();
    m_contextsBeforeRestart.clear();
    m_oldDesktop.clear();
    m_waiting.clear();
    updateOldestFences();
    m_empty.set(true);
    quillon_reset();
    m_renderer->setPolling(false);
    m_scanoutsAwaitingFlush.clear();
    for (uint32_t scanout : shown) {
        std::lock_guard guard(m_screenLock);
        publishSurface(scanout, nullptr);
    }
    if (m_host.hardwareCursor()) m_host.setCursor(std::nullopt, 0, 0);
}

void VirtioGPU3D::stop() {
    m_stopped.set(true);
    auto self = shared_from_this();
    auto job = [self] {
        self->reset();
        if (self->m_renderer->client.lock() == self) self->m_renderer->client.reset();
    };
    if (m_renderer->onThread()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    m_renderer->perform([job, done] {
        job();
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        m_abandoned.set(true);
        writeTrace("gpu", "the 3D renderer didn't answer; the VM stops without it, and ends its 0 render processes");
    }
}

std::string VirtioGPU3D::statusText() {
    auto self = shared_from_this();
    auto make = [self] { return self->statisticsLine(); };
    if (m_renderer->onThread()) return make();
    auto box = std::make_shared<std::promise<std::string>>();
    auto text = box->get_future();
    m_renderer->perform([make, box] { box->set_value(make()); });
    if (text.wait_for(std::chrono::seconds(1)) == std::future_status::timeout)
        return "gpu 3d: the renderer's thread is busy";
    return text.get();
}

uint64_t VirtioGPU3D::compileAllowanceMilliseconds(uint64_t timeout) {
    const uint64_t second = 1'000'000'000;
    if (timeout <= second || timeout - second < 1'500'000'000) return 1500;
    return std::min<uint64_t>(timeout - second, 60 * second) / 1'000'000;
}

void VirtioGPU3D::setFenceTimeout(std::optional<WindowsGPUTimeout> timeout) {
    const uint64_t value = guestFenceTimeoutNanoseconds(timeout);
    uint64_t old;
    {
        std::lock_guard guard(m_watchLock);
        old = m_guestFenceTimeout;
        m_guestFenceTimeout = value;
    }
    if (!timeout || value == old) return;
    std::string wait = timeout->isNever() ? "without a limit" : std::to_string(value / 1'000'000'000) + " s";
    writeTrace("gpu", "Windows waits for the GPU " + wait +
                          ", Brisel Tools say: a renderer process that compiles shaders may hold its fences up to " +
                          std::to_string(compileAllowanceMilliseconds(value)) + " ms");
}

uint64_t VirtioGPU3D::guestFenceTimeout() const {
    std::lock_guard guard(m_watchLock);
    return m_guestFenceTimeout;
}

}  // namespace korvane
