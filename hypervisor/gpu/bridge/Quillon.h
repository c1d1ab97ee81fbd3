#pragma once
// The GPU bridge: plain functions between the renderer host and the 3D renderer (virglrenderer).
// The renderer runs on EGL's surfaceless platform over Mesa: the Direct3D-capable start makes
// OpenGL ES 3 contexts, the desktop start OpenGL 4.5 core ones. Every call runs on the renderer's
// thread, which keeps the renderer's EGL context current. Results: 0 success, -1 or a negative
// error number on failure, the renderer's own codes passed through.
#include <cstddef>
#include <cstdint>

extern "C" {

// One host memory piece of a resource's backing.
struct quillon_piece {
    void* base;
    uint64_t length;
};

// (cookie, global, context id, ring index, fence id)
typedef void (*quillon_fence_callback)(void* cookie, int global, uint32_t context, uint32_t ring, uint64_t fence);
// (cookie, line)
typedef void (*quillon_log_callback)(void* cookie, const char* line);

// Start-up.
int quillon_start(const char* direct3dLibraryPath, const char* renderServerPath, int direct3d12, void* cookie,
                  quillon_fence_callback fenceCallback, quillon_log_callback logCallback, char* message,
                  size_t messageSize);
int quillon_start_apple_gl(void* cookie, quillon_fence_callback fenceCallback, quillon_log_callback logCallback,
                           char* message, size_t messageSize);
int quillon_has_3d(void);
void* quillon_metal_device(void);
int quillon_capset_count(void);
// The process id of the render server's worker for a guest context, or 0.
int quillon_find_worker(uint32_t context);
void quillon_capset_info(int index, uint32_t* id, uint32_t* maxVersion, uint32_t* maxSize);
// The flags the last start asked for (bit 11: the video layer runs).
int quillon_start_flags(void);
// Ends the renderer and the EGL display; a later start begins afresh.
void quillon_stop(void);

// Log lines: the renderer's and the render server's, to the host's log callback.
void quillon_log_line(const char* line);
// The render server's standard-error filter: writes the text that reaches the log into `out` and
// returns 1, or returns 0 for a line that is dropped.
int quillon_filter_server_line(const char* line, int direct3d12, char* out, size_t outSize);
// Starts the thread that reads the render server's standard error from `fd` (which it owns).
int quillon_watch_server_output(int fd);

// Renderer calls.
void quillon_poll(void);
void quillon_reset(void);
void quillon_fill_caps(uint32_t capset, uint32_t version, void* buffer);
int quillon_create_context(uint32_t context, uint32_t flags, const char* name, uint32_t nameLength);
void quillon_destroy_context(uint32_t context);
void quillon_attach_resource(uint32_t context, uint32_t resource);
void quillon_detach_resource(uint32_t context, uint32_t resource);
int quillon_submit(uint32_t context, void* buffer, uint32_t length);
int quillon_create_resource(uint32_t resource, uint32_t target, uint32_t format, uint32_t bind, uint32_t width,
                            uint32_t height, uint32_t depth, uint32_t arraySize, uint32_t lastLevel,
                            uint32_t sampleCount, uint32_t flags);
int quillon_create_blob(uint32_t context, uint32_t resource, uint32_t blobMemory, uint32_t blobFlags,
                        uint64_t blobId, uint64_t size, const quillon_piece* pieces, uint32_t pieceCount);
void quillon_destroy_resource(uint32_t resource);
void quillon_detach_backing(uint32_t resource);
int quillon_attach_backing(uint32_t resource, const quillon_piece* pieces, uint32_t pieceCount);
int quillon_transfer(uint32_t resource, uint32_t context, int toHost, uint32_t level, uint32_t stride,
                     uint32_t layerStride, uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                     uint32_t depth, uint64_t offset);
int quillon_read_pixels(uint32_t resource, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        uint32_t stride, void* destination, uint64_t destinationLength);
// The resource's width, height and whether its rows run from the top (the renderer's Y_0_TOP);
// answers the texture the renderer shares for it, which this renderer never does: none.
void* quillon_resource_texture(uint32_t resource, uint32_t* width, uint32_t* height, int* rowsFromTop);
int quillon_map_blob(uint32_t resource, void** pointer, uint64_t* size, uint32_t* mapInfo);
int quillon_unmap_blob(uint32_t resource);
int quillon_create_fence(uint64_t fence, uint32_t context);
int quillon_create_context_fence(uint32_t context, uint32_t ring, uint64_t fence);
int quillon_save_blob(uint32_t resource, int fd, uint64_t fileOffset, uint64_t* size, uint64_t* written);
int quillon_restore_blob(uint32_t resource, uint64_t size, int fd, uint64_t fileOffset, uint64_t savedLength);
}
