// After a restore with contexts: wait for the restored desktop to draw by itself or for the guest
// tools' hello, ask them to restart the desktop, and give up waiting after fixed times so the screen
// never keeps a frozen saved picture.
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "platform/dispatch/Queue.h"

#include <cstdlib>
#include <cstring>

namespace korvane {

namespace {

// KORVANE_KEEP_3D=2 keeps a restored desktop as it is; read once per process.
bool keepsRestoredDesktop() {
    static const bool keeps = [] {
        const char* value = std::getenv("KORVANE_KEEP_3D");
        return value && std::strcmp(value, "2") == 0;
    }();
    return keeps;
}

}  // namespace

void VirtioGPU3D::later(std::chrono::milliseconds delay, std::function<void(VirtioGPU3D&)> step) {
    std::weak_ptr<VirtioGPU3D> weak = weak_from_this();
    std::weak_ptr<GPURenderer> renderer = m_renderer;
    dispatch::global().asyncAfter(delay, [weak, renderer, step = std::move(step)] {
        if (weak.expired()) return;
        if (auto thread = renderer.lock())
            thread->perform([weak, step] {
                if (auto self = weak.lock()) step(*self);
            });
    });
}

void VirtioGPU3D::startRestartWatch() {
    if (keepsRestoredDesktop()) return;
    m_awaitsRestart = true;
    later(std::chrono::seconds(10), [](VirtioGPU3D& self) { self.helloDeadlinePassed(); });
}

void VirtioGPU3D::guestToolsSaidHello() {
    std::weak_ptr<VirtioGPU3D> weak = weak_from_this();
    m_renderer->perform([weak] {
        if (auto self = weak.lock()) self->helloAfterRestore();
    });
}

void VirtioGPU3D::helloDeadlinePassed() {
    if (m_stopped.value() || !m_awaitsRestart || m_helloSeen) return;
    m_awaitsRestart = false;
    writeTrace("gpu", "Brisel Tools didn't say hello within 10 s of the restore: the restored desktop shows as it draws "
                      "until they do");
    redrawAllScanouts();
}

void VirtioGPU3D::helloAfterRestore() {
    if (m_stopped.value()) return;
    m_helloSeen = true;
    if (keepsRestoredDesktop()) {
        writeTrace("gpu", "the restored desktop isn't restarted (KORVANE_KEEP_3D=2)");
        return;
    }
    if (m_recoveredBySelf) {
        writeTrace("gpu", "the restored desktop drew again by itself: not restarted");
        return;
    }
    later(std::chrono::seconds(3), [](VirtioGPU3D& self) { self.restartIfStillNeeded(); });
}

void VirtioGPU3D::restartIfStillNeeded() {
    if (m_stopped.value() || !m_helloSeen) return;
    if (m_recoveredBySelf) {
        writeTrace("gpu", "the restored desktop drew again by itself: not restarted");
        return;
    }
    restartDesktop();
}

void VirtioGPU3D::restartDesktop() {
    m_madeBeforeRestart = m_resources;
    m_contextsBeforeRestart = m_contexts;
    if (!m_scanouts.empty()) {
        std::set<uint32_t> drew;
        for (const auto& [scanout, what] : m_scanouts) {
            const uint32_t resource = std::visit([](const auto& s) { return s.resource; }, what);
            if (auto attached = m_attachments.find(resource); attached != m_attachments.end())
                drew.insert(attached->second.begin(), attached->second.end());
            if (auto blob = m_blobContexts.find(resource); blob != m_blobContexts.end())
                drew.insert(blob->second);
            else if (auto made = m_madeResources.find(resource); made != m_madeResources.end())
                drew.insert(made->second.context);
        }
        m_oldDesktop.clear();
        for (uint32_t context : drew)
            if (m_contexts.count(context)) m_oldDesktop.insert(context);
    }
    m_awaitsRestart = false;
    m_awaitsRedraw = true;
    m_restartAsked = true;
    m_host.screenContextLost();
    later(std::chrono::seconds(5), [](VirtioGPU3D& self) { self.redrawDeadlinePassed(); });
}

void VirtioGPU3D::redrawDeadlinePassed() {
    if (m_stopped.value() || !m_awaitsRedraw) return;
    m_awaitsRedraw = false;
    m_madeBeforeRestart.clear();
    m_contextsBeforeRestart.clear();
    m_oldDesktop.clear();
    writeTrace("gpu", "the restarted desktop hasn't drawn within 5 s: the screen shows what's drawn");
    redrawAllScanouts();
}

void VirtioGPU3D::redrawAllScanouts() {
    std::vector<uint32_t> ids;
    for (const auto& [scanout, what] : m_scanouts) ids.push_back(scanout);
    for (uint32_t scanout : ids) flushScanout(scanout);
}

}  // namespace korvane
