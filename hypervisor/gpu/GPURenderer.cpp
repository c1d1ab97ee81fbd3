#include "hypervisor/gpu/GPURenderer.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/ScanoutPresenter.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "platform/dispatch/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#ifndef KORVANE_BUILD_FRAMEWORKS_PATH
#define KORVANE_BUILD_FRAMEWORKS_PATH ""
#endif
#ifndef KORVANE_BUILD_RENDER_SERVER_PATH
#define KORVANE_BUILD_RENDER_SERVER_PATH ""
#endif

namespace korvane {

namespace {

std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// Each renderer context and render process holds descriptors: let the process have its hard limit.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

GPURenderer::GPURenderer() = default;
GPURenderer::~GPURenderer() = default;

GPURenderer::Locations GPURenderer::findLocations() {
    Locations found;
    std::string library = std::string(KORVANE_BUILD_FRAMEWORKS_PATH) + "/dxmt-native.framework/Versions/A/dxmt-native";
    if (access(library.c_str(), F_OK) == 0) found.direct3DLibrary = library;
    std::string server = KORVANE_BUILD_RENDER_SERVER_PATH;
    if (!server.empty() && access(server.c_str(), X_OK) == 0) found.renderServer = server;
    return found;
}

std::mutex& GPURenderer::sharedLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<GPURenderer> GPURenderer::shared(bool linux, bool direct3D12) {
    static std::shared_ptr<GPURenderer> renderer;
    static std::optional<std::string> failure;
    if (renderer) return renderer;
    if (failure) throw EngineError::guest(*failure);
    try {
        renderer = make(linux, direct3D12, findLocations());
    } catch (const EngineError& error) {
        failure = error.what();
        throw;
    }
    return renderer;
}

std::shared_ptr<GPURenderer> GPURenderer::make(bool linux, bool direct3D12, const Locations& locations) {
    if (!quillon_has_3d()) throw EngineError::guest("Brisel was built without its 3D libraries");
    std::shared_ptr<GPURenderer> renderer(new GPURenderer());
    renderer->presenter = std::make_shared<ScanoutPresenter>();
    auto requireDirect3D = [&] {
        if (locations.direct3DLibrary.empty()) throw EngineError::guest("DXMT (dxmt-native.framework) is missing");
        if (locations.renderServer.empty()) throw EngineError::guest("The render server (Brisel GPU) is missing");
    };
    if (linux) {
        renderer->startThread("Korvane GPU");
        char message[512] = "";
        int result = 0;
        renderer->performAndWait([&] {
            result = quillon_start_apple_gl(renderer.get(), reportFence, reportLog, message, sizeof message);
        });
        if (result == 0) {
            renderer->drawsScanouts = true;
            writeTrace("gpu", "3D renderer ready, on desktop OpenGL: " + renderer->summary());
            return renderer;
        }
        if (result != -1) throw EngineError::guest(message);
        writeTrace("gpu", std::string(message) + ". The renderer runs on OpenGL ES instead.");
        requireDirect3D();
    } else {
        requireDirect3D();
        renderer->startThread("Korvane GPU");
    }
    raiseOpenFileLimit();
    char message[512] = "";
    int result = 0;
    renderer->performAndWait([&] {
        result = quillon_start(locations.direct3DLibrary.c_str(), locations.renderServer.c_str(), direct3D12 ? 1 : 0,
                               renderer.get(), reportFence, reportLog, message, sizeof message);
    });
    if (result != 0) throw EngineError::guest(message);
    writeTrace("gpu", "3D renderer ready: " + renderer->summary());
    return renderer;
}

void GPURenderer::startThread(const std::string& name) {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    // The thread holds the renderer: a started renderer lives as long as the process.
    std::thread([self = shared_from_this(), name, &started] {
        dispatch::Thread::setCurrentName(name);
        started.set_value(std::this_thread::get_id());
        self->run();
    }).detach();
    m_threadID = id.get();
}

void GPURenderer::run() {
    using Clock = std::chrono::steady_clock;
    while (true) {
        std::deque<std::function<void()>> batch;
        bool poll;
        {
            std::unique_lock hold(m_condition);
            while (m_work.empty()) {
                if (m_polling) {
                    m_signal.wait_for(hold, std::chrono::milliseconds(1));
                    break;
                }
                m_signal.wait(hold);
            }
            batch.swap(m_work);
            poll = m_polling;
        }
        Clock::time_point start = Clock::now();
        for (auto& job : batch) job();
        if (poll) quillon_poll();
        uint64_t spent = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
        std::lock_guard hold(m_condition);
        m_busyTime += spent;
    }
}

void GPURenderer::perform(std::function<void()> job) {
    {
        std::lock_guard hold(m_condition);
        m_work.push_back(std::move(job));
    }
    m_signal.notify_one();
}

void GPURenderer::performAndWait(const std::function<void()>& job) {
    if (onThread()) {
        job();
        return;
    }
    std::promise<void> done;
    perform([&] {
        job();
        done.set_value();
    });
    done.get_future().wait();
}

bool GPURenderer::onThread() const { return std::this_thread::get_id() == m_threadID; }

void GPURenderer::setPolling(bool wanted) {
    bool wake;
    {
        std::lock_guard hold(m_condition);
        wake = wanted && !m_polling;
        m_polling = wanted;
    }
    if (wake) m_signal.notify_one();
}

bool GPURenderer::polling() const {
    std::lock_guard hold(m_condition);
    return m_polling;
}

uint64_t GPURenderer::busyTime() const {
    std::lock_guard hold(m_condition);
    return m_busyTime;
}

std::string GPURenderer::summary() const {
    std::string text = "capsets ";
    for (int i = 0; i < quillon_capset_count(); ++i) {
        uint32_t id, version, size;
        quillon_capset_info(i, &id, &version, &size);
        if (i > 0) text += ", ";
        text += std::to_string(id) + " (version " + std::to_string(version) + ", " + std::to_string(size) + " bytes)";
    }
    return text + "; Metal: none";
}

void GPURenderer::reportFence(void* pointer, int global, uint32_t context, uint32_t ring, uint64_t fence) {
    auto* renderer = static_cast<GPURenderer*>(pointer);
    if (!renderer) return;
    renderer->perform([renderer, global, context, ring, fence] {
        if (auto client = renderer->client.lock())
            client->fenceRetired(context, global ? std::nullopt : std::optional<uint32_t>(ring), fence, false);
    });
}

void GPURenderer::reportLog(void*, const char* line) {
    if (!line) return;
    writeTrace("virgl", trimmed(line));
}

}  // namespace korvane
