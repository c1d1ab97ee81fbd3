// 3D scanouts: a flush reads the scanout's rectangle of its resource into a presenter surface and
// shows it; a scanout set and never flushed is drawn 50 ms later; unsetting blanks it.
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/ScanoutPresenter.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "platform/dispatch/Queue.h"
#include "platform/graphics/SharedSurface.h"

#include <chrono>

namespace korvane {

uint64_t VirtioGPU3D::nextScreenUpdate(uint32_t scanout) { return ++m_screenUpdates[scanout]; }

void VirtioGPU3D::publishSurface(uint32_t scanout, std::shared_ptr<graphics::SharedSurface> surface) {
    nextScreenUpdate(scanout);
    if (surface && scanout == 0) noteShown();
    m_host.showSurface(std::move(surface), int(scanout));
}

void VirtioGPU3D::disableScanout(uint32_t scanout) {
    m_scanouts.erase(scanout);
    m_scanoutsAwaitingFlush.erase(scanout);
    if (!m_delaysBlank) {
        std::lock_guard guard(m_screenLock);
        publishSurface(scanout, nullptr);
        return;
    }
    // After a restore the guest unsets and sets its scanouts again while it rebuilds: blank only
    // when it stays unset for a second.
    const int64_t generation = ++m_scanoutsSet[scanout];
    later(std::chrono::seconds(1), [scanout, generation](VirtioGPU3D& self) {
        if (self.m_stopped.value() || self.m_scanouts.count(scanout) || self.m_scanoutsSet[scanout] != generation)
            return;
        std::lock_guard guard(self.m_screenLock);
        self.publishSurface(scanout, nullptr);
    });
}

void VirtioGPU3D::noteScanoutSet(uint32_t scanout) {
    m_scanoutsAwaitingFlush.insert(scanout);
    const int64_t generation = ++m_scanoutsSet[scanout];
    later(std::chrono::milliseconds(50),
          [scanout, generation](VirtioGPU3D& self) { self.flushIfStillSet(scanout, generation); });
}

void VirtioGPU3D::flushIfStillSet(uint32_t scanout, int64_t generation) {
    if (m_stopped.value() || !m_scanoutsAwaitingFlush.count(scanout) || m_scanoutsSet[scanout] != generation) return;
    flushScanout(scanout);
}

void VirtioGPU3D::logScanout(uint32_t scanout, uint32_t width, uint32_t height, bool topFirst) {
    std::vector<uint32_t> format = {width, height, topFirst ? 1u : 0u};
    std::vector<uint32_t>& logged = m_loggedScanouts[scanout];
    if (logged == format) return;
    logged = format;
    const bool rowsFromTop = topFirst || m_host.rowsFromTop();
    writeTrace("gpu", (scanout == 0 ? std::string("scanout") : "scanout " + std::to_string(scanout)) + ": " +
                          std::to_string(width) + "×" + std::to_string(height) + ", Y_0_TOP: " +
                          (topFirst ? "1" : "0") + ", rows from the top: " + (rowsFromTop ? "true" : "false"));
}

void VirtioGPU3D::flushScanout(uint32_t scanout) {
    m_scanoutsAwaitingFlush.erase(scanout);
    auto found = m_scanouts.find(scanout);
    const bool waitedForRedraw = m_awaitsRedraw;
    if (found != m_scanouts.end() && m_awaitsRedraw && !m_restartAsked) {
        const uint32_t shown = std::visit([](const auto& s) { return s.resource; }, found->second);
        if (!m_restoredResources.count(shown)) {
            m_awaitsRestart = false;
            m_recoveredBySelf = true;
        }
    }
    ScanoutPresenter* presenter = m_renderer->presenter.get();
    if (found == m_scanouts.end() || !presenter || m_awaitsRestart) return;
    // A restored desktop stays hidden until the guest draws with something it made anew.
    const uint32_t shown = std::visit([](const auto& s) { return s.resource; }, found->second);
    if (m_restoredResources.count(shown) || m_madeBeforeRestart.count(shown)) return;
    if (waitedForRedraw) {
        m_awaitsRedraw = false;
        m_madeBeforeRestart.clear();
        m_contextsBeforeRestart.clear();
        m_oldDesktop.clear();
        writeTrace("gpu", m_restartAsked ? "the restarted desktop drew" : "the restored desktop drew again by itself");
    }
    const auto* entry = std::get_if<ResourceScanout>(&found->second);
    if (!entry) {
        // Blobs are shown through a texture over their memory, which this renderer can't share.
        if (m_host.traces())
            writeTrace("virtio-gpu",
                       "blob " + std::to_string(std::get<BlobScanout>(found->second).resource) + " has no texture to show");
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    uint32_t resourceWidth, resourceHeight;
    int topFirst;
    quillon_resource_texture(entry->resource, &resourceWidth, &resourceHeight, &topFirst);
    logScanout(scanout, resourceWidth, resourceHeight, topFirst != 0);
    const int64_t width = int64_t(entry->rect.width), height = int64_t(entry->rect.height);
    if (width <= 0 || height <= 0) return;
    std::shared_ptr<graphics::SharedSurface> surface = presenter->nextSurface(width, height, int(scanout));
    if (!surface) return;
    // The renderer hands rows back top first whatever the resource's orientation.
    surface->lockForWriting();
    const int result = quillon_read_pixels(entry->resource, uint32_t(entry->rect.x), uint32_t(entry->rect.y),
                                           uint32_t(width), uint32_t(height), uint32_t(surface->bytesPerRow()),
                                           surface->bytes(), uint64_t(surface->bytesPerRow() * height));
    surface->unlockForWriting();
    if (result != 0) return;
    // The read-back is the draw: it ends when the pixels are in the surface.
    const uint64_t spent = uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    ++m_frames;
    std::lock_guard guard(m_screenLock);
    m_drawTimes.count += 1;
    m_drawTimes.total += spent;
    m_drawTimes.longest = std::max(m_drawTimes.longest, spent);
    publishSurface(scanout, std::move(surface));
}

}  // namespace korvane
