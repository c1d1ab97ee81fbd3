// Starting the renderer: the EGL display and contexts it runs on, its callbacks, its log lines and
// the render server's standard error.
#include "hypervisor/gpu/bridge/Quillon.h"
#define VIRGL_RENDERER_UNSTABLE_APIS 1
#include "hypervisor/gpu/bridge/QuillonState.h"

extern "C" {
#include <virgl/virglrenderer.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon {

State& state() {
    static State s;
    return s;
}

namespace {

constexpr size_t maxBufferedLines = 64;
constexpr int fenceThread = 0x2;        // fences signalled from the renderer's own thread
constexpr int fencesAsTheyFinish = 0x100;
constexpr int renderServer = 0x200;
constexpr int videoLayer = 0x800;
// The renderer gets only the bits it knows on this build; the video layer is ours and the render
// server is started by the bridge itself.
constexpr int rendererBits = fenceThread | fencesAsTheyFinish;

std::mutex logLock;
bool buffering = false;
std::vector<std::string> buffered;

void say(char* message, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void say(char* message, size_t size, const char* format, ...) {
    if (!message || size == 0) return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, size, format, arguments);
    va_end(arguments);
}

bool listed(const char* extensions, const char* name) {
    if (!extensions) return false;
    size_t length = strlen(name);
    for (const char* p = extensions; (p = strstr(p, name)) != nullptr; p += length) {
        bool startsWord = p == extensions || p[-1] == ' ';
        bool endsWord = p[length] == ' ' || p[length] == '\0';
        if (startsWord && endsWord) return true;
    }
    return false;
}

// The renderer's debug lines carry no level: every one counts as a warning.
void rendererDebug(const char* format, va_list arguments) {
    char line[1024];
    vsnprintf(line, sizeof line, format, arguments);
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    if (length > 0) quillon_log_line(line);
}

void writeFence(void* cookie, uint32_t fence) {
    State& s = state();
    if (s.fenceCallback) s.fenceCallback(cookie, 1, 0, 0, fence);
}

void writeContextFence(void* cookie, uint32_t context, uint32_t ring, uint64_t fence) {
    State& s = state();
    if (s.fenceCallback) s.fenceCallback(cookie, 0, context, ring, fence);
}

virgl_renderer_gl_context createContext(void*, int, virgl_renderer_gl_ctx_param* parameters) {
    State& s = state();
    eglBindAPI(s.api);
    std::vector<EGLint> attributes = {EGL_CONTEXT_MAJOR_VERSION, EGLint(parameters->major_ver),
                                      EGL_CONTEXT_MINOR_VERSION, EGLint(parameters->minor_ver)};
    if (s.api == EGL_OPENGL_API)
        attributes.insert(attributes.end(), {EGLint(EGL_CONTEXT_OPENGL_PROFILE_MASK),
                                             EGLint(EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT)});
    attributes.push_back(EGL_NONE);
    EGLContext context = eglCreateContext(s.display, s.config, s.context, attributes.data());
    return context == EGL_NO_CONTEXT ? nullptr : context;
}

void destroyContext(void*, virgl_renderer_gl_context context) {
    State& s = state();
    if (context) eglDestroyContext(s.display, context);
}

int makeCurrent(void*, int, virgl_renderer_gl_context context) {
    State& s = state();
    return eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGLContext(context)) ? 0 : -1;
}

void* eglDisplayOf(void*) { return state().display; }

virgl_renderer_callbacks callbacks = {
    4, writeFence, createContext, destroyContext, makeCurrent, nullptr, writeContextFence, nullptr, eglDisplayOf,
};

void setEnvironment(const char* name, const char* value, bool overwrite) {
    if (value) setenv(name, value, overwrite ? 1 : 0);
}

// The surfaceless EGL display with one configuration and the renderer's main context current.
// Each failing step says which and returns -1.
int setUpEGL(EGLenum api, EGLint major, EGLint minor, char* message, size_t size) {
    State& s = state();
    auto fail = [&](const char* step) {
        say(message, size, "EGL on Mesa's surfaceless platform: %s (EGL error 0x%04X)", step, unsigned(eglGetError()));
        if (s.display != EGL_NO_DISPLAY) eglTerminate(s.display);
        s.display = EGL_NO_DISPLAY;
        s.context = EGL_NO_CONTEXT;
        return -1;
    };
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!listed(clientExtensions, "EGL_EXT_platform_base") || !listed(clientExtensions, "EGL_MESA_platform_surfaceless"))
        return fail("EGL lists no surfaceless platform, EGL_MESA_platform_surfaceless");
    s.display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (s.display == EGL_NO_DISPLAY) return fail("eglGetPlatformDisplay failed");
    if (!eglInitialize(s.display, nullptr, nullptr)) return fail("eglInitialize failed");
    const char* displayExtensions = eglQueryString(s.display, EGL_EXTENSIONS);
    if (!listed(displayExtensions, "EGL_KHR_surfaceless_context") || !listed(displayExtensions, "EGL_KHR_create_context"))
        return fail("EGL lists no surfaceless or versioned contexts");
    if (!eglBindAPI(api)) return fail("eglBindAPI failed");
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE,
                                       api == EGL_OPENGL_API ? EGL_OPENGL_BIT : EGL_OPENGL_ES3_BIT,
                                       EGL_SURFACE_TYPE, EGL_DONT_CARE, EGL_NONE};
    EGLint found = 0;
    if (!eglChooseConfig(s.display, configAttributes, &s.config, 1, &found) || found == 0)
        return fail(api == EGL_OPENGL_API ? "eglChooseConfig found no config for OpenGL 4.5"
                                          : "eglChooseConfig found no config for OpenGL ES 3");
    std::vector<EGLint> contextAttributes = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor};
    if (api == EGL_OPENGL_API)
        contextAttributes.insert(contextAttributes.end(),
                                 {EGLint(EGL_CONTEXT_OPENGL_PROFILE_MASK), EGLint(EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT)});
    contextAttributes.push_back(EGL_NONE);
    s.api = api;
    s.context = eglCreateContext(s.display, s.config, EGL_NO_CONTEXT, contextAttributes.data());
    if (s.context == EGL_NO_CONTEXT) return fail("eglCreateContext failed");
    if (!eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, s.context))
        return fail("eglMakeCurrent with no surface failed");
    return 0;
}

void recordCapsets(std::initializer_list<uint32_t> ids) {
    State& s = state();
    s.capsetCount = 0;
    for (uint32_t id : ids) {
        uint32_t version = 0, size = 0;
        virgl_renderer_get_cap_set(id, &version, &size);
        if (size != 0 && s.capsetCount < int(std::size(s.capsets))) s.capsets[s.capsetCount++] = id;
    }
}

void beginBuffering() {
    std::lock_guard<std::mutex> hold(logLock);
    buffering = true;
    buffered.clear();
}

void endBuffering() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(logLock);
        buffering = false;
        lines.swap(buffered);
    }
    State& s = state();
    for (const std::string& line : lines)
        if (s.logCallback) s.logCallback(s.cookie, line.c_str());
}

int startRenderer(int flags, const char* refusal, char* message, size_t size) {
    State& s = state();
    s.flags = flags;
    virgl_set_debug_callback(rendererDebug);
    beginBuffering();
    int result = virgl_renderer_init(s.cookie, flags & rendererBits, &callbacks);
    endBuffering();
    if (result != 0) {
        say(message, size, refusal, result);
        s.started = false;
        return result;
    }
    s.started = true;
    return 0;
}

}  // namespace
}  // namespace quillon

using quillon::state;

extern "C" {

int quillon_start(const char* direct3dLibraryPath, const char* renderServerPath, int direct3d12, void* cookie,
                  quillon_fence_callback fenceCallback, quillon_log_callback logCallback, char* message,
                  size_t messageSize) {
    quillon::State& s = state();
    s.cookie = cookie;
    s.fenceCallback = fenceCallback;
    s.logCallback = logCallback;
    s.direct3d12 = direct3d12 != 0;
    using quillon::setEnvironment;
    setEnvironment("RENDER_SERVER_EXEC_PATH", renderServerPath, true);
    setEnvironment("NPT_BACKEND", "dxmt", true);
    setEnvironment("NPT_D3D11_LIBRARY_PATH", direct3dLibraryPath, true);
    setEnvironment("NPT_DXGI_LIBRARY_PATH", direct3dLibraryPath, true);
    // A library without a Direct3D 12 entry point, so that the server reports none.
    setEnvironment("NPT_D3D12_LIBRARY_PATH", direct3d12 ? direct3dLibraryPath : "libc.so.6", true);
    setEnvironment("DXMT_LOG_PATH", "none", false);
    setEnvironment("DXMT_LOG_LEVEL", "error", false);
    if (quillon::setUpEGL(EGL_OPENGL_ES_API, 3, 0, message, messageSize) != 0) return -1;
    // No Metal device here: the flags are those of a start without one.
    int flags = quillon::fenceThread | quillon::fencesAsTheyFinish | quillon::renderServer | 0x8000;
    int result = quillon::startRenderer(flags, "virglrenderer didn't start: %d", message, messageSize);
    if (result != 0) return result;
    quillon::recordCapsets({1, 2, 7});
    return 0;
}

int quillon_start_apple_gl(void* cookie, quillon_fence_callback fenceCallback, quillon_log_callback logCallback,
                           char* message, size_t messageSize) {
    quillon::State& s = state();
    s.cookie = cookie;
    s.fenceCallback = fenceCallback;
    s.logCallback = logCallback;
    char reason[256] = "";
    if (quillon::setUpEGL(EGL_OPENGL_API, 4, 5, reason, sizeof reason) != 0) {
        quillon::say(message, messageSize, "desktop OpenGL 4.5 isn't available: %s", reason);
        return -1;
    }
    int flags = quillon::fenceThread | quillon::fencesAsTheyFinish | quillon::videoLayer;
    if (quillon::startRenderer(flags, "virglrenderer didn't start on desktop OpenGL: %d", message, messageSize) != 0)
        return -2;
    quillon::recordCapsets({1, 2});
    return 0;
}

int quillon_has_3d(void) { return 1; }
void* quillon_metal_device(void) { return nullptr; }
int quillon_capset_count(void) { return state().capsetCount; }
int quillon_start_flags(void) { return state().flags; }

void quillon_capset_info(int index, uint32_t* id, uint32_t* maxVersion, uint32_t* maxSize) {
    quillon::State& s = state();
    *id = *maxVersion = *maxSize = 0;
    if (index < 0 || index >= s.capsetCount) return;
    *id = s.capsets[index];
    virgl_renderer_get_cap_set(*id, maxVersion, maxSize);
}

void quillon_stop(void) {
    quillon::State& s = state();
    if (s.started) virgl_renderer_cleanup(s.cookie);
    s.started = false;
    if (s.display != EGL_NO_DISPLAY) {
        eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (s.context != EGL_NO_CONTEXT) eglDestroyContext(s.display, s.context);
        eglTerminate(s.display);
    }
    s.display = EGL_NO_DISPLAY;
    s.context = EGL_NO_CONTEXT;
    s.capsetCount = 0;
    s.flags = 0;
}

// The renderer's own reset ends the thread that signals its fences and never starts it again, after
// which no fence is ever reported: the renderer is ended and started afresh on the same display
// and callbacks instead, which drops every context and resource just the same.
void quillon_reset(void) {
    quillon::State& s = state();
    if (!s.started) return;
    virgl_renderer_cleanup(s.cookie);
    eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, s.context);
    s.started = virgl_renderer_init(s.cookie, s.flags & quillon::rendererBits, &quillon::callbacks) == 0;
    if (!s.started) quillon_log_line("virglrenderer didn't start again after its reset");
}

void quillon_log_line(const char* line) {
    {
        std::lock_guard<std::mutex> hold(quillon::logLock);
        if (quillon::buffering) {
            if (quillon::buffered.size() < quillon::maxBufferedLines) quillon::buffered.emplace_back(line);
            return;
        }
    }
    quillon::State& s = state();
    if (s.logCallback) s.logCallback(s.cookie, line);
}

int quillon_filter_server_line(const char* line, int direct3d12, char* out, size_t outSize) {
    if (!direct3d12 && strstr(line, "D3D12CreateDevice")) return 0;
    static const char* const words[] = {"DIED",    "fail",    "fatal",    "FATAL",       "error",          "invalid",
                                        "wedged",  "abort",   "refusing", "unavailable", "bad descriptor"};
    bool wanted = false;
    for (const char* word : words) wanted = wanted || strstr(line, word) != nullptr;
    if (!wanted) return 0;
    const char* prefixEnd = strstr(line, ">: ");
    snprintf(out, outSize, "%s", prefixEnd ? prefixEnd + 3 : line);
    return 1;
}

int quillon_watch_server_output(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    try {
        std::thread([fd, direct3d12 = state().direct3d12] {
            std::string pending;
            char chunk[1023];
            for (;;) {
                ssize_t got = read(fd, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                pending.append(chunk, size_t(got));
                for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    std::string line = pending.substr(0, end);
                    char text[1024];
                    if (quillon_filter_server_line(line.c_str(), direct3d12, text, sizeof text)) quillon_log_line(text);
                }
            }
            close(fd);
        }).detach();
    } catch (const std::system_error&) {
        close(fd);
        return -1;
    }
    return 0;
}

}  // extern "C"
