// The renderer's operations as the 3D device calls them: most are forwarders; backing pieces become
// I/O vectors that the renderer keeps until the backing is detached.
#include "hypervisor/gpu/bridge/Quillon.h"

#define VIRGL_RENDERER_UNSTABLE_APIS 1
extern "C" {
#include <virgl/virglrenderer.h>
}

#include <sys/uio.h>

#include <cstdlib>
#include <new>

// The renderer's box of a transfer; its public header only declares it.
struct virgl_box {
    uint32_t x, y, z;
    uint32_t w, h, d;
};

namespace {

iovec* vectorsOf(const quillon_piece* pieces, uint32_t count) {
    // One element even for no pieces, so that an empty list is not mistaken for a failure.
    auto* vectors = static_cast<iovec*>(calloc(count ? count : 1, sizeof(iovec)));
    if (!vectors) return nullptr;
    for (uint32_t i = 0; i < count; ++i) vectors[i] = {pieces[i].base, size_t(pieces[i].length)};
    return vectors;
}

void detachAndFree(uint32_t resource) {
    iovec* vectors = nullptr;
    int count = 0;
    virgl_renderer_resource_detach_iov(int(resource), &vectors, &count);
    free(vectors);
}

}  // namespace

extern "C" {

void quillon_poll(void) { virgl_renderer_poll(); }

void quillon_fill_caps(uint32_t capset, uint32_t version, void* buffer) {
    virgl_renderer_fill_caps(capset, version, buffer);
}

int quillon_create_context(uint32_t context, uint32_t flags, const char* name, uint32_t nameLength) {
    if (flags != 0) return virgl_renderer_context_create_with_flags(context, flags, nameLength, name);
    return virgl_renderer_context_create(context, nameLength, name);
}

void quillon_destroy_context(uint32_t context) { virgl_renderer_context_destroy(context); }
void quillon_attach_resource(uint32_t context, uint32_t resource) {
    virgl_renderer_ctx_attach_resource(int(context), int(resource));
}
void quillon_detach_resource(uint32_t context, uint32_t resource) {
    virgl_renderer_ctx_detach_resource(int(context), int(resource));
}

int quillon_submit(uint32_t context, void* buffer, uint32_t length) {
    return virgl_renderer_submit_cmd(buffer, int(context), int(length / 4));
}

int quillon_create_resource(uint32_t resource, uint32_t target, uint32_t format, uint32_t bind, uint32_t width,
                            uint32_t height, uint32_t depth, uint32_t arraySize, uint32_t lastLevel,
                            uint32_t sampleCount, uint32_t flags) {
    virgl_renderer_resource_create_args arguments = {resource, target,    format,    bind,        width, height,
                                                     depth,    arraySize, lastLevel, sampleCount, flags};
    return virgl_renderer_resource_create(&arguments, nullptr, 0);
}

int quillon_create_blob(uint32_t context, uint32_t resource, uint32_t blobMemory, uint32_t blobFlags,
                        uint64_t blobId, uint64_t size, const quillon_piece* pieces, uint32_t pieceCount) {
    iovec* vectors = nullptr;
    if (pieceCount > 0) {
        vectors = vectorsOf(pieces, pieceCount);
        if (!vectors) return -1;
    }
    virgl_renderer_resource_create_blob_args arguments = {resource, context, blobMemory, blobFlags,
                                                          blobId,   size,    vectors,    pieceCount};
    int result = virgl_renderer_resource_create_blob(&arguments);
    if (result != 0) free(vectors);
    return result;
}

void quillon_destroy_resource(uint32_t resource) {
    detachAndFree(resource);
    virgl_renderer_resource_unref(resource);
}

void quillon_detach_backing(uint32_t resource) { detachAndFree(resource); }

int quillon_attach_backing(uint32_t resource, const quillon_piece* pieces, uint32_t pieceCount) {
    iovec* vectors = vectorsOf(pieces, pieceCount);
    if (!vectors) return -1;
    int result = virgl_renderer_resource_attach_iov(int(resource), vectors, int(pieceCount));
    if (result != 0) free(vectors);
    return result;
}

int quillon_transfer(uint32_t resource, uint32_t context, int toHost, uint32_t level, uint32_t stride,
                     uint32_t layerStride, uint32_t x, uint32_t y, uint32_t z, uint32_t width, uint32_t height,
                     uint32_t depth, uint64_t offset) {
    virgl_box box = {x, y, z, width, height, depth};
    if (toHost)
        return virgl_renderer_transfer_write_iov(resource, context, int(level), stride, layerStride, &box, offset,
                                                 nullptr, 0);
    return virgl_renderer_transfer_read_iov(resource, context, level, stride, layerStride, &box, offset, nullptr, 0);
}

int quillon_read_pixels(uint32_t resource, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        uint32_t stride, void* destination, uint64_t destinationLength) {
    virgl_box box = {x, y, 0, width, height, 1};
    iovec vector = {destination, size_t(destinationLength)};
    return virgl_renderer_transfer_read_iov(resource, 0, 0, stride, 0, &box, 0, &vector, 1);
}

void* quillon_resource_texture(uint32_t resource, uint32_t* width, uint32_t* height, int* rowsFromTop) {
    *width = *height = 0;
    *rowsFromTop = 0;
    virgl_renderer_resource_info info{};
    if (virgl_renderer_resource_get_info(int(resource), &info) != 0) return nullptr;
    *width = info.width;
    *height = info.height;
    *rowsFromTop = int(info.flags & 1);
    return nullptr;
}

int quillon_map_blob(uint32_t resource, void** pointer, uint64_t* size, uint32_t* mapInfo) {
    int result = virgl_renderer_resource_map(resource, pointer, size);
    if (result == 0 && mapInfo) virgl_renderer_resource_get_map_info(resource, mapInfo);
    return result;
}

int quillon_unmap_blob(uint32_t resource) { return virgl_renderer_resource_unmap(resource); }

int quillon_create_fence(uint64_t fence, uint32_t context) {
    return virgl_renderer_create_fence(int(fence), context);
}

int quillon_create_context_fence(uint32_t context, uint32_t ring, uint64_t fence) {
    return virgl_renderer_context_create_fence(context, VIRGL_RENDERER_FENCE_FLAG_MERGEABLE, ring, fence);
}

}  // extern "C"
