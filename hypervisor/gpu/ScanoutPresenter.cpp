#include "hypervisor/gpu/ScanoutPresenter.h"

#include "platform/graphics/SharedSurface.h"

#include <system_error>

namespace korvane {

ScanoutPresenter::ScanoutPresenter() = default;
ScanoutPresenter::~ScanoutPresenter() = default;

std::shared_ptr<graphics::SharedSurface> ScanoutPresenter::make(Pool& pool, int64_t width, int64_t height) {
    try {
        auto surface = graphics::SharedSurface::make(width, height);
        pool.surfaces.push_back(surface);
        return surface;
    } catch (const std::system_error&) {
        return nullptr;
    }
}

std::shared_ptr<graphics::SharedSurface> ScanoutPresenter::nextSurface(int64_t width, int64_t height, int scanout) {
    Pool& pool = m_pools[scanout];
    if (!pool.surfaces.empty() &&
        (pool.surfaces.front()->width() != width || pool.surfaces.front()->height() != height))
        pool.surfaces.clear();
    if (pool.surfaces.size() < freeGrowth) return make(pool, width, height);
    std::set<const graphics::SharedSurface*> busy;
    {
        std::lock_guard guard(m_drawsLock);
        for (const auto& [surface, resource] : m_draws) busy.insert(surface);
    }
    const size_t count = pool.surfaces.size();
    // The pool's own reference is one; another holder is the screen view showing it.
    for (size_t tried = 0; tried < count; ++tried) {
        auto& surface = pool.surfaces[pool.next++ % count];
        if (surface.use_count() == 1 && !busy.count(surface.get())) return surface;
    }
    if (count < largestPool) return make(pool, width, height);
    for (size_t tried = 0; tried < count; ++tried) {
        auto& surface = pool.surfaces[pool.next++ % count];
        if (!busy.count(surface.get())) return surface;
    }
    // Every surface is being drawn: the oldest draw is the one two places on.
    const uint64_t last = pool.next - 1;
    pool.next = last + 2;
    return pool.surfaces[(last + 2) % count];
}

void ScanoutPresenter::beginDraw(const graphics::SharedSurface* surface, uint32_t resource) {
    std::lock_guard guard(m_drawsLock);
    m_draws[surface] = resource;
}

void ScanoutPresenter::endDraw(const graphics::SharedSurface* surface) {
    std::lock_guard guard(m_drawsLock);
    m_draws.erase(surface);
}

size_t ScanoutPresenter::poolSize(int scanout) const {
    auto found = m_pools.find(scanout);
    return found == m_pools.end() ? 0 : found->second.surfaces.size();
}

}  // namespace korvane
