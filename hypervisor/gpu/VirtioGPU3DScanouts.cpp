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
    m_host.showSurface(std::move(surface), int(scanout));
}

void VirtioGPU3D::disableScanout(uint32_t scanout) {
    m_scanouts.erase(scanout);
    m_scanoutsAwaitingFlush.erase(scanout);
    std::lock_guard guard(m_screenLock);
    publishSurface(scanout, nullptr);
}

void VirtioGPU3D::noteScanoutSet(uint32_t scanout) {
    m_scanoutsAwaitingFlush.insert(scanout);
    const int64_t generation = ++m_scanoutsSet[scanout];
    std::weak_ptr<VirtioGPU3D> weak = weak_from_this();
    std::weak_ptr<GPURenderer> renderer = m_renderer;
    dispatch::global().asyncAfter(std::chrono::milliseconds(50), [weak, renderer, scanout, generation] {
        if (auto thread = renderer.lock())
            thread->perform([weak, scanout, generation] {
                if (auto self = weak.lock()) self->flushIfStillSet(scanout, generation);
            });
    });
}

void VirtioGPU3D::flushIfStillSet(uint32_t scanout, int64_t generation) {
    if (m_stopped.value() || !m_scanoutsAwaitingFlush.count(scanout) || m_scanoutsSet[scanout] != generation) return;
    flushScanout(scanout);
}

void VirtioGPU3D::flushScanout(uint32_t scanout) {
    m_scanoutsAwaitingFlush.erase(scanout);
    auto found = m_scanouts.find(scanout);
    ScanoutPresenter* presenter = m_renderer->presenter.get();
    if (found == m_scanouts.end() || !presenter) return;
    // A restored desktop stays hidden until the guest draws with something it made anew.
    const uint32_t shown = std::visit([](const auto& s) { return s.resource; }, found->second);
    if (m_restoredResources.count(shown)) return;
    if (m_awaitsRedraw) {
        m_awaitsRedraw = false;
        writeTrace("gpu", "the restored desktop drew again by itself");
    }
    const auto* entry = std::get_if<ResourceScanout>(&found->second);
    if (!entry) {
        // Blobs are shown through a texture over their memory, which this renderer can't share.
        if (m_host.traces())
            writeTrace("virtio-gpu",
                       "blob " + std::to_string(std::get<BlobScanout>(found->second).resource) + " has no texture to show");
        return;
    }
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
    std::lock_guard guard(m_screenLock);
    publishSurface(scanout, std::move(surface));
}

}  // namespace korvane
