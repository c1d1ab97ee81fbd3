#pragma once
// Target surfaces for the 3D scanouts: small per-scanout pools of shared-memory surfaces, reused
// round robin without handing out one that the screen view still holds or a draw still fills.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace graphics {
class SharedSurface;
}

namespace korvane {

class ScanoutPresenter final {
public:
    // Pools grow to 3 surfaces freely and to 5 when every surface is held elsewhere.
    static constexpr size_t freeGrowth = 3, largestPool = 5;

    ScanoutPresenter();
    ~ScanoutPresenter();

    // A surface of width × height for the scanout's next frame; none when one can't be made.
    // Called on the renderer thread.
    std::shared_ptr<graphics::SharedSurface> nextSurface(int64_t width, int64_t height, int scanout);
    // Surfaces a draw is filling (from the renderer thread's draw until its completion).
    void beginDraw(const graphics::SharedSurface* surface, uint32_t resource);
    void endDraw(const graphics::SharedSurface* surface);
    size_t poolSize(int scanout) const;

private:
    struct Pool {
        std::vector<std::shared_ptr<graphics::SharedSurface>> surfaces;
        uint64_t next = 0;
    };
    std::shared_ptr<graphics::SharedSurface> make(Pool& pool, int64_t width, int64_t height);

    std::map<int, Pool> m_pools;
    mutable std::mutex m_drawsLock;
    std::map<const graphics::SharedSurface*, uint32_t> m_draws;
};

}  // namespace korvane
