#pragma once
// The bridge's process-wide state, shared by its source files.
#include "hypervisor/gpu/bridge/Quillon.h"

#include <epoxy/egl.h>

namespace quillon {

struct State {
    void* cookie = nullptr;
    quillon_fence_callback fenceCallback = nullptr;
    quillon_log_callback logCallback = nullptr;
    bool direct3d12 = false;
    bool started = false;
    int flags = 0;
    EGLenum api = EGL_OPENGL_ES_API;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    uint32_t capsets[8] = {};
    int capsetCount = 0;
};

State& state();

}  // namespace quillon
