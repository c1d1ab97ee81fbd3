#include "guest/windows/display/DisplayFuzzing.h"

#include "guest/windows/display/VioGpuQueue.h"
#include "guest/windows/display/Virtqueue.h"
#include "platform/windows/WindowsKernel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace display {

namespace {
void ignoreNotify(Virtqueue*) {}
}  // namespace

int fuzzUsedRing(const uint8_t* data, size_t size) {
    constexpr ULONG kSize = 8;
    std::vector<uint8_t> ring(size_t(vring_split_size(kSize, 64)) + 64, 0);
    std::vector<uint8_t> control(vring_split_control_size(kSize));
    Virtqueue* q = vq_create_split(0, kSize, 64, nullptr, ring.data(), &ignoreNotify, control.data(), false);
    int tokens[kSize];
    bool outstanding[kSize] = {};
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    ULONG added = 0;
    while (pos < size) {
        uint8_t op = next();
        if (op % 3 == 0) {
            // The driver adds a chain of 1 to 3 elements.
            VirtioSgElement sg[3] = {{0x1000, 24}, {0x2000, 8}, {0x3000, 24}};
            ULONG count = ULONG(next() % 3) + 1;
            int slot = -1;
            for (int i = 0; i < int(kSize); ++i)
                if (!outstanding[i]) slot = i;
            if (slot < 0) continue;
            if (q->ops.add(q, sg, count - 1, 1, &tokens[slot], nullptr, 0) == 0) {
                outstanding[slot] = true;
                ++added;
            }
        } else if (op % 3 == 1) {
            // The device writes a used entry and moves the index.
            uint16_t index;
            std::memcpy(&index, q->used + 2, 2);
            VringUsedElem element{ULONG(next()) | ULONG(next()) << 8, next()};
            std::memcpy(q->used + 4 + 8 * (index % kSize), &element, sizeof element);
            index = uint16_t(index + 1 + (next() % 2));
            std::memcpy(q->used + 2, &index, 2);
        } else {
            ULONG length = 0;
            void* token = q->ops.get_used(q, &length);
            if (!token) continue;
            int slot = int(static_cast<int*>(token) - tokens);
            if (slot < 0 || slot >= int(kSize) || !outstanding[slot]) std::abort();  // a token came back twice
            outstanding[slot] = false;
        }
        if (q->num_free > kSize) std::abort();
    }
    (void)added;
    return 0;
}

int fuzzResponses(const uint8_t* data, size_t size) {
    VioGpuBuf pool;
    pool.Init(1);
    CtrlQueue queue;
    queue.SetBuffers(&pool);
    // The answer lands in a response block of the size the driver gives each request.
    struct Request {
        ULONG type;
        ULONG responseSize;
    };
    const Request requests[] = {{VIRTIO_GPU_CMD_GET_DISPLAY_INFO, sizeof(GpuRespDisplayInfo)},
                                {VIRTIO_GPU_CMD_GET_EDID, sizeof(GpuRespEdid)},
                                {VIRTIO_GPU_CMD_GET_CAPSET_INFO, sizeof(GpuRespCapsetInfo)},
                                {VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB, sizeof(GpuCtrlHdr)}};
    for (const Request& request : requests) {
        void* block = request.responseSize > VIOGPU_MAX_INLINE_RESPONSE
                          ? ExAllocatePoolWithTag(NonPagedPoolNx, request.responseSize, VIOGPU_POOL_TAG)
                          : nullptr;
        VioGpuVbuf* vbuf = nullptr;
        auto* command = static_cast<GpuGetEdid*>(queue.AllocCmdResp(&vbuf, sizeof(GpuGetEdid), block, request.responseSize));
        command->hdr.type = request.type;
        command->scanout = 0;
        size_t copied = size < request.responseSize ? size : request.responseSize;
        if (copied) std::memcpy(vbuf->resp_buf, data, copied);
        std::memset(static_cast<uint8_t*>(vbuf->resp_buf) + copied, 0, request.responseSize - copied);
        vbuf->auto_release = false;
        queue.CompleteBuffer(vbuf, ULONG(copied));
        ULONG width = 0, height = 0, edidSize = 0;
        UCHAR edid[VIOGPU_EDID_BLOCK];
        if (request.type == VIRTIO_GPU_CMD_GET_DISPLAY_INFO)
            for (ULONG scanout = 0; scanout <= VIRTIO_GPU_MAX_SCANOUTS; ++scanout)
                queue.GetDisplayInfo(vbuf, scanout, &width, &height);
        if (request.type == VIRTIO_GPU_CMD_GET_EDID && queue.GetEdidInfo(vbuf, 0, edid, &edidSize) &&
            (edidSize < 128 || edidSize > VIOGPU_EDID_BLOCK))
            std::abort();
        queue.ReleaseBuffer(vbuf);
    }
    pool.Close();
    return 0;
}

}  // namespace display
