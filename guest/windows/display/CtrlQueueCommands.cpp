// The control queue's requests, one builder each.
#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioGpuIdr.h"
#include "guest/windows/display/VioGpuQueue.h"

namespace {

template <class T>
T* Body(void* command) {
    return static_cast<T*>(command);
}

void Fence(CtrlQueue* queue, GpuCtrlHdr* hdr) {
    hdr->flags |= VIRTIO_GPU_FLAG_FENCE;
    hdr->fence_id = queue->NextFence();
}

ULONG ResponseType(const VioGpuVbuf* vbuf) { return static_cast<const GpuCtrlHdr*>(vbuf->resp_buf)->type; }

void* AllocateResponse(SIZE_T bytes, const char* routine) {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, VIOGPU_POOL_TAG);
    if (!block) VIOGPU_LOG(1, "---> %s Failed allocate %Iu bytes\n", routine, bytes);
    return block;
}

// A request with a response block of its own (larger than fits inline); null when either
// allocation fails.
template <class T>
T* AllocWithResponse(CtrlQueue* queue, VioGpuVbuf** out, SIZE_T responseBytes, const char* routine) {
    *out = nullptr;
    void* response = AllocateResponse(responseBytes, routine);
    if (!response) return nullptr;
    auto* cmd = Body<T>(queue->AllocCmdResp(out, sizeof(T), response, ULONG(responseBytes)));
    if (!cmd) ExFreePoolWithTag(response, VIOGPU_POOL_TAG);
    return cmd;
}

enum class Sync { answered, failed, timedOut };

// Sends a synchronous request. Answered: the caller reads the response and releases the buffer;
// failed (it never reached the device) and timed out: nothing is left for the caller to release.
Sync Send(CtrlQueue* queue, VioGpuVbuf* vbuf) {
    int queued = 0;
    bool answered = queue->QueueAndWait(vbuf, &queued);
    if (queued == -1) {
        if (answered) queue->ReleaseBuffer(vbuf);
        return Sync::failed;
    }
    return answered ? Sync::answered : Sync::timedOut;
}

void NotifyResourceDestroyed(void* context, void* command, void*) {
    ULONG id = Body<GpuResourceUnref>(command)->resource_id;
    VIOGPU_LOG(4, "<--> %s freeing res_id=%d\n", "NotifyResourceDestroyed", id);
    static_cast<VioGpuIdr*>(context)->PutId(id);
}

}  // namespace

bool CtrlQueue::AskDisplayInfo(VioGpuVbuf** out) {
    VIOGPU_LOG(5, "---> %s\n", "CtrlQueue::AskDisplayInfo");
    VioGpuVbuf* vbuf = nullptr;
    *out = nullptr;
    auto* cmd = AllocWithResponse<GpuCtrlHdr>(this, &vbuf, sizeof(GpuRespDisplayInfo), "CtrlQueue::AskDisplayInfo");
    if (!cmd) return false;
    cmd->type = VIRTIO_GPU_CMD_GET_DISPLAY_INFO;
    int queued = 0;
    if (!QueueAndWait(vbuf, &queued)) {
        VIOGPU_LOG(1, "---> %s timed out\n", "CtrlQueue::AskDisplayInfo");
        return false;
    }
    *out = vbuf;
    return true;
}

bool CtrlQueue::GetDisplayInfo(VioGpuVbuf* vbuf, ULONG scanout, ULONG* width, ULONG* height) {
    auto* info = static_cast<const GpuRespDisplayInfo*>(vbuf->resp_buf);
    if (info->hdr.type != VIRTIO_GPU_RESP_OK_DISPLAY_INFO) {
        VIOGPU_LOG(1, " %s type = %x: disabled\n", "CtrlQueue::GetDisplayInfo", info->hdr.type);
        return false;
    }
    if (scanout >= VIRTIO_GPU_MAX_SCANOUTS || !info->pmodes[scanout].enabled) {
        VIOGPU_LOG(1, "output %d: disabled\n", scanout);
        return false;
    }
    const GpuRect& r = info->pmodes[scanout].r;
    VIOGPU_LOG(1, "output %d: %dx%d+%d+%d\n", scanout, r.width, r.height, r.x, r.y);
    *width = r.width;
    *height = r.height;
    return true;
}

bool CtrlQueue::AskEdidInfo(ULONG scanout, VioGpuVbuf** out) {
    VIOGPU_LOG(5, "---> %s\n", "CtrlQueue::AskEdidInfo");
    VioGpuVbuf* vbuf = nullptr;
    *out = nullptr;
    auto* cmd = AllocWithResponse<GpuGetEdid>(this, &vbuf, sizeof(GpuRespEdid), "CtrlQueue::AskEdidInfo");
    if (!cmd) return false;
    cmd->hdr.type = VIRTIO_GPU_CMD_GET_EDID;
    cmd->scanout = scanout;
    int queued = 0;
    if (!QueueAndWait(vbuf, &queued)) {
        VIOGPU_LOG(1, "---> %s timed out scanout=%u\n", "CtrlQueue::AskEdidInfo", scanout);
        return false;
    }
    *out = vbuf;
    return true;
}

bool CtrlQueue::GetEdidInfo(VioGpuVbuf* vbuf, ULONG scanout, UCHAR* edid, ULONG* size) {
    auto* response = static_cast<const GpuRespEdid*>(vbuf->resp_buf);
    auto* request = static_cast<const GpuGetEdid*>(vbuf->buf);
    if (response->hdr.type != VIRTIO_GPU_RESP_OK_EDID) {
        VIOGPU_LOG(1, " %s type = %x: disabled\n", "CtrlQueue::GetEdidInfo", response->hdr.type);
        return false;
    }
    if (request->scanout != scanout) {
        VIOGPU_LOG(1, " %s invalid scaout = %x\n", "CtrlQueue::GetEdidInfo", request->scanout);
        return false;
    }
    ULONG bytes = response->size;
    if (bytes > sizeof response->edid) bytes = sizeof response->edid;
    if (bytes > VIOGPU_EDID_BLOCK) bytes = VIOGPU_EDID_BLOCK;
    if (bytes < 128) {
        VIOGPU_LOG(1, " %s short EDID (%u bytes)\n", "CtrlQueue::GetEdidInfo", bytes);
        return false;
    }
    __builtin_memcpy(edid, response->edid, bytes);
    __builtin_memset(edid + bytes, 0, VIOGPU_EDID_BLOCK - bytes);
    *size = bytes;
    return true;
}

bool CtrlQueue::AskCapsetInfo(ULONG index, ULONG* id, ULONG* maxVersion, ULONG* maxSize) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = AllocWithResponse<GpuGetCapsetInfo>(this, &vbuf, sizeof(GpuRespCapsetInfo), "CtrlQueue::AskCapsetInfo");
    if (!cmd) return false;
    cmd->hdr.type = VIRTIO_GPU_CMD_GET_CAPSET_INFO;
    cmd->capset_index = index;
    int queued = 0;
    if (!QueueAndWait(vbuf, &queued)) {
        VIOGPU_LOG(1, "---> %s timed out capset_idx=%lu status=0x%x\n", "CtrlQueue::AskCapsetInfo", index, STATUS_TIMEOUT);
        return false;
    }
    auto* info = static_cast<const GpuRespCapsetInfo*>(vbuf->resp_buf);
    bool ok = info->hdr.type == VIRTIO_GPU_RESP_OK_CAPSET_INFO;
    *id = info->capset_id;
    *maxVersion = info->capset_max_version;
    *maxSize = info->capset_max_size;
    ReleaseBuffer(vbuf);
    return ok;
}

bool CtrlQueue::AskCapset(ULONG id, ULONG maxSize, ULONG version, VioGpuVbuf** out) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = AllocWithResponse<GpuGetCapset>(this, &vbuf, SIZE_T(maxSize) + 25, "CtrlQueue::AskCapset");
    if (!cmd) return false;
    cmd->hdr.type = VIRTIO_GPU_CMD_GET_CAPSET;
    cmd->capset_id = id;
    cmd->capset_version = version;
    switch (Send(this, vbuf)) {
    case Sync::failed: VIOGPU_LOG(1, "---> %s submit failed capset_id=%lu\n", "CtrlQueue::AskCapset", id); return false;
    case Sync::timedOut: VIOGPU_LOG(1, "---> %s timed out capset_id=%lu\n", "CtrlQueue::AskCapset", id); return false;
    case Sync::answered: break;
    }
    *out = vbuf;
    return true;
}

void CtrlQueue::CreateResource(ULONG resourceId, ULONG format, ULONG width, ULONG height) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceCreate2d>(AllocCmd(&vbuf, sizeof(GpuResourceCreate2d)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_CREATE_2D;
    cmd->resource_id = resourceId;
    cmd->format = format;
    cmd->width = width;
    cmd->height = height;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::CreateResource3D(ULONG resourceId, const VioGpuResource3DDesc& d) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceCreate3d>(AllocCmd(&vbuf, sizeof(GpuResourceCreate3d)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_CREATE_3D;
    cmd->resource_id = resourceId;
    cmd->target = d.target;
    cmd->format = d.format;
    cmd->bind = d.bind;
    cmd->width = d.width;
    cmd->height = d.height;
    cmd->depth = d.depth;
    cmd->array_size = d.array_size;
    cmd->last_level = d.last_level;
    cmd->nr_samples = d.nr_samples;
    QueueBuffer(vbuf, true);
}

bool CtrlQueue::CreateResourceBlob(ULONG resourceId, ULONG contextId, const VioGpuBlobDesc& blob, ULONG64 size) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceCreateBlob>(AllocCmd(&vbuf, sizeof(GpuResourceCreateBlob)));
    if (!cmd) return false;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB;
    cmd->hdr.ctx_id = contextId;
    Fence(this, &cmd->hdr);
    cmd->resource_id = resourceId;
    cmd->blob_mem = blob.blob_mem;
    cmd->blob_flags = blob.blob_flags;
    cmd->blob_id = blob.blob_id;
    cmd->size = size;
    Sync sent = Send(this, vbuf);
    if (sent == Sync::timedOut) VIOGPU_LOG(1, "---> %s timed out res_id=0x%x\n", "CtrlQueue::CreateResourceBlob", resourceId);
    if (sent != Sync::answered) return false;
    bool ok = ResponseType(vbuf) < VIRTIO_GPU_RESP_ERR_UNSPEC;
    ReleaseBuffer(vbuf);
    return ok;
}

void CtrlQueue::DestroyResource(ULONG resourceId, VioGpuIdr* ids) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceUnref>(AllocCmd(&vbuf, sizeof(GpuResourceUnref)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_UNREF;
    Fence(this, &cmd->hdr);
    cmd->resource_id = resourceId;
    vbuf->complete_cb = &NotifyResourceDestroyed;
    vbuf->complete_ctx = ids;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::AttachBacking(ULONG resourceId, GpuMemEntry* entries, ULONG count) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceAttachBacking>(AllocCmd(&vbuf, sizeof(GpuResourceAttachBacking)));
    if (!cmd) {
        ExFreePoolWithTag(entries, VIOGPU_POOL_TAG);
        return;
    }
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING;
    cmd->resource_id = resourceId;
    cmd->nr_entries = count;
    vbuf->data_buf = entries;
    vbuf->data_size = ULONG(sizeof(GpuMemEntry) * count);
    QueueBuffer(vbuf, true);
}

void CtrlQueue::DetachBacking(ULONG resourceId) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceDetachBacking>(AllocCmd(&vbuf, sizeof(GpuResourceDetachBacking)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING;
    cmd->resource_id = resourceId;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::TransferToHost2D(ULONG resourceId, ULONG width, ULONG height) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuTransferToHost2d>(AllocCmd(&vbuf, sizeof(GpuTransferToHost2d)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D;
    cmd->r.width = width;
    cmd->r.height = height;
    cmd->resource_id = resourceId;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::SetScanout(ULONG scanout, ULONG resourceId, ULONG width, ULONG height) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuSetScanout>(AllocCmd(&vbuf, sizeof(GpuSetScanout)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_SET_SCANOUT;
    cmd->r.width = width;
    cmd->r.height = height;
    cmd->scanout_id = scanout;
    cmd->resource_id = resourceId;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::SetScanoutBlob(ULONG scanout, ULONG resourceId, const GpuRect& rect, const VioGpuBlobLayout& layout) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuSetScanoutBlob>(AllocCmd(&vbuf, sizeof(GpuSetScanoutBlob)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_SET_SCANOUT_BLOB;
    cmd->r = rect;
    cmd->scanout_id = scanout;
    cmd->resource_id = resourceId;
    cmd->width = layout.width;
    cmd->height = layout.height;
    cmd->format = layout.format;
    for (int i = 0; i < 4; ++i) {
        cmd->strides[i] = layout.strides[i];
        cmd->offsets[i] = layout.offsets[i];
    }
    QueueBuffer(vbuf, true);
}

void CtrlQueue::ResFlush(ULONG resourceId, ULONG width, ULONG height, ULONG x, ULONG y) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceFlush>(AllocCmd(&vbuf, sizeof(GpuResourceFlush)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_FLUSH;
    cmd->r = GpuRect{x, y, width, height};
    cmd->resource_id = resourceId;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::DestroyCtx(ULONG contextId, VioGpuCompletion routine, void* context) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuCtxDestroy>(AllocCmd(&vbuf, sizeof(GpuCtxDestroy)));
    if (!cmd) return;
    cmd->hdr.type = VIRTIO_GPU_CMD_CTX_DESTROY;
    cmd->hdr.ctx_id = contextId;
    Fence(this, &cmd->hdr);
    vbuf->complete_cb = routine;
    vbuf->complete_ctx = context;
    QueueBuffer(vbuf, true);
}

void CtrlQueue::CtxResource(bool attach, ULONG contextId, ULONG resourceId) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuCtxResource>(AllocCmd(&vbuf, sizeof(GpuCtxResource)));
    if (!cmd) return;
    cmd->hdr.type = attach ? VIRTIO_GPU_CMD_CTX_ATTACH_RESOURCE : VIRTIO_GPU_CMD_CTX_DETACH_RESOURCE;
    cmd->hdr.ctx_id = contextId;
    Fence(this, &cmd->hdr);
    cmd->resource_id = resourceId;
    QueueBuffer(vbuf, true);
}

bool CtrlQueue::SubmitCommand(void* stream, ULONG size, ULONG contextId, bool hasRing, UCHAR ring,
                              VioGpuCompletion routine, void* context, bool kick) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuCmdSubmit>(AllocCmd(&vbuf, sizeof(GpuCmdSubmit)));
    if (!cmd) return false;
    cmd->hdr.type = VIRTIO_GPU_CMD_SUBMIT_3D;
    cmd->hdr.ctx_id = contextId;
    Fence(this, &cmd->hdr);
    if (hasRing) {
        cmd->hdr.flags |= VIRTIO_GPU_FLAG_INFO_RING_IDX;
        cmd->hdr.ring_idx = ring;
    }
    cmd->size = size;
    vbuf->data_buf = stream;
    vbuf->data_size = stream ? size : 0;
    vbuf->complete_cb = routine;
    vbuf->complete_ctx = context;
    QueueBuffer(vbuf, kick);
    return true;
}

void CtrlQueue::TransferHostCmd(bool toHost, ULONG contextId, const VioGpuTransfer& t, VioGpuCompletion routine,
                                void* context) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuTransferHost3d>(AllocCmd(&vbuf, sizeof(GpuTransferHost3d)));
    if (!cmd) return;
    cmd->hdr.type = toHost ? VIRTIO_GPU_CMD_TRANSFER_TO_HOST_3D : VIRTIO_GPU_CMD_TRANSFER_FROM_HOST_3D;
    cmd->hdr.ctx_id = contextId;
    Fence(this, &cmd->hdr);
    cmd->box = t.box;
    cmd->offset = t.offset;
    cmd->resource_id = t.resource_id;
    cmd->level = t.level;
    cmd->stride = t.stride;
    cmd->layer_stride = t.layer_stride;
    vbuf->complete_cb = routine;
    vbuf->complete_ctx = context;
    QueueBuffer(vbuf, true);
}

namespace {

VioGpuVbuf* MapBlobRequest(CtrlQueue* queue, ULONG resourceId, ULONG contextId, ULONG64 offset) {
    VIOGPU_LOG(5, "---> %s res_id=%d offset=%llx\n", "CtrlQueue::ResourceMapBlob", resourceId, offset);
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceMapBlob>(queue->AllocCmdResp(&vbuf, sizeof(GpuResourceMapBlob), nullptr, 32));
    if (!cmd) return nullptr;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_MAP_BLOB;
    cmd->hdr.ctx_id = contextId;
    Fence(queue, &cmd->hdr);
    cmd->resource_id = resourceId;
    cmd->offset = offset;
    return vbuf;
}

VioGpuVbuf* UnmapBlobRequest(CtrlQueue* queue, ULONG resourceId, ULONG contextId) {
    VioGpuVbuf* vbuf = nullptr;
    auto* cmd = Body<GpuResourceUnmapBlob>(queue->AllocCmd(&vbuf, sizeof(GpuResourceUnmapBlob)));
    if (!cmd) return nullptr;
    cmd->hdr.type = VIRTIO_GPU_CMD_RESOURCE_UNMAP_BLOB;
    cmd->hdr.ctx_id = contextId;
    Fence(queue, &cmd->hdr);
    cmd->resource_id = resourceId;
    return vbuf;
}

}  // namespace

void CtrlQueue::ResourceMapBlob(ULONG resourceId, ULONG contextId, ULONG64 offset, VioGpuCompletion routine,
                                void* context) {
    VioGpuVbuf* vbuf = MapBlobRequest(this, resourceId, contextId, offset);
    if (!vbuf) return;
    vbuf->complete_cb = routine;
    vbuf->complete_ctx = context;
    QueueBuffer(vbuf, true);
}

bool CtrlQueue::ResourceMapBlobSync(ULONG resourceId, ULONG contextId, ULONG64 offset) {
    VioGpuVbuf* vbuf = MapBlobRequest(this, resourceId, contextId, offset);
    if (!vbuf) return false;
    Sync sent = Send(this, vbuf);
    if (sent == Sync::timedOut) VIOGPU_LOG(1, "---> %s timed out res_id=%u\n", "CtrlQueue::ResourceMapBlobSync", resourceId);
    if (sent != Sync::answered) return false;
    ULONG type = ResponseType(vbuf);
    if (type >= VIRTIO_GPU_RESP_ERR_UNSPEC)
        VIOGPU_LOG(1, "---> %s host rejected map res_id=%u resp=0x%x\n", "CtrlQueue::ResourceMapBlobSync", resourceId,
                   type);
    ReleaseBuffer(vbuf);
    return type < VIRTIO_GPU_RESP_ERR_UNSPEC;
}

void CtrlQueue::ResourceUnmapBlob(ULONG resourceId, ULONG contextId, VioGpuCompletion routine, void* context) {
    VioGpuVbuf* vbuf = UnmapBlobRequest(this, resourceId, contextId);
    if (!vbuf) return;
    vbuf->complete_cb = routine;
    vbuf->complete_ctx = context;
    QueueBuffer(vbuf, true);
}

bool CtrlQueue::ResourceUnmapBlobSync(ULONG resourceId, ULONG contextId) {
    VioGpuVbuf* vbuf = UnmapBlobRequest(this, resourceId, contextId);
    if (!vbuf) return false;
    Sync sent = Send(this, vbuf);
    if (sent == Sync::timedOut) VIOGPU_LOG(1, "---> %s timed out res_id=%u\n", "CtrlQueue::ResourceUnmapBlobSync", resourceId);
    if (sent != Sync::answered) return false;
    ReleaseBuffer(vbuf);
    return true;
}
