#pragma once
// One instance of the 3D renderer and the one thread every call into it is made on. A process has
// one main renderer, made on first demand and kept for the process's life; other threads hand it
// jobs with perform(), run first in first out. While fences are outstanding the thread polls the
// renderer every millisecond.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class ScanoutPresenter;
class VirtioGPU3D;

class GPURenderer final : public std::enable_shared_from_this<GPURenderer> {
public:
    // Where the renderer's Direct3D library and render server are; empty: not found.
    struct Locations {
        std::string direct3DLibrary;
        std::string renderServer;
    };
    // The build tree's copies (a development build run outside its bundle).
    static Locations findLocations();

    // The process's main renderer: made by the first call, returned by every later one whatever
    // its arguments; a failed first creation is final and every later call throws its message.
    // Callers hold sharedLock() across the call.
    static std::shared_ptr<GPURenderer> shared(bool linux, bool direct3D12);
    static std::mutex& sharedLock();
    // Creation with given locations (shared() passes findLocations()). Throws EngineError's guest
    // case with the reason.
    static std::shared_ptr<GPURenderer> make(bool linux, bool direct3D12, const Locations& locations);

    ~GPURenderer();
    GPURenderer(const GPURenderer&) = delete;
    GPURenderer& operator=(const GPURenderer&) = delete;

    void perform(std::function<void()> job);
    // Runs the job here when called on the renderer thread, else posts it and waits for it.
    void performAndWait(const std::function<void()>& job);
    bool onThread() const;
    // The renderer has fences to report: poll it after every pass and at least every millisecond.
    void setPolling(bool wanted);
    bool polling() const;
    // "capsets 1 (version 1, 308 bytes), 2 (version 2, 1432 bytes); Metal: none"
    std::string summary() const;

    // The fence and log callbacks given to the bridge (`renderer` is the GPURenderer).
    static void reportFence(void* renderer, int global, uint32_t context, uint32_t ring, uint64_t fence);
    static void reportLog(void* renderer, const char* line);

    // Touched on the renderer thread only.
    std::weak_ptr<VirtioGPU3D> client;
    // Scanout resources are drawn by OpenGL into presenter surfaces (the desktop OpenGL start).
    bool drawsScanouts = false;
    // The target surfaces of the 3D scanouts.
    std::shared_ptr<ScanoutPresenter> presenter;
    // Nanoseconds the thread spent running its passes.
    uint64_t busyTime() const;

private:
    GPURenderer();
    void startThread(const std::string& name);
    void run();

    mutable std::mutex m_condition;
    std::condition_variable m_signal;
    std::deque<std::function<void()>> m_work;
    bool m_polling = false;
    uint64_t m_busyTime = 0;
    std::thread::id m_threadID;
};

}  // namespace korvane
