#pragma once
// The driver's two queues over their virtqueues: the control queue carries every control command
// and parks buffers that do not fit the ring, in arrival order; the cursor queue carries cursor
// commands. A queue's spin lock covers its virtqueue and parked list; buffers go back to the pool
// only after the queue lock is dropped, so the pool lock is never taken inside it.
#include "guest/windows/display/VioDevice.h"
#include "guest/windows/display/VioGpuBuf.h"
#include "guest/windows/display/VioGpuCommands.h"

class VioGpuIdr;

constexpr ULONG VIOGPU_MAX_SG_ELEMENTS = 256;

bool BuildVbufSGList(VioGpuVbuf* vbuf, VirtioSgElement* sg, ULONG* readable, ULONG* writable);

class VioGpuQueue {
public:
    VioGpuQueue();
    bool Init(VioDevice* device, Virtqueue* queue, ULONG index);
    void SetBuffers(VioGpuBuf* pool) { m_pBuf = pool; }
    void Lock(KIRQL* saved);
    void Unlock(KIRQL saved);
    USHORT QueryAllocation();
    void Close();
    void ReleaseBuffer(VioGpuVbuf* vbuf) { m_pBuf->FreeBuf(vbuf); }
    Virtqueue* Queue() const { return m_pVirtQueue; }

protected:
    Virtqueue* m_pVirtQueue;
    VioDevice* m_pDevice;
    int m_index;
    KSPIN_LOCK m_lock;
    VioGpuBuf* m_pBuf;
};

// What a caller gives for a 3D resource, a blob, a blob's scan-out layout and a 3D transfer.
struct VioGpuResource3DDesc {
    ULONG target, format, bind, width, height, depth, array_size, last_level, nr_samples;
};
struct VioGpuBlobDesc {
    ULONG blob_mem, blob_flags;
    ULONG64 blob_id;
};
struct VioGpuBlobLayout {
    ULONG width, height, format;
    ULONG strides[4], offsets[4];
};
struct VioGpuTransfer {
    GpuBox box;
    ULONG64 offset;
    ULONG resource_id, level, stride, layer_stride;
};

constexpr ULONG VIOGPU_EDID_BLOCK = 512;

class CtrlQueue : public VioGpuQueue {
public:
    // Control commands. Synchronous ones wait up to 10 s (PASSIVE_LEVEL) and answer false on a
    // time-out; those that hand a buffer back leave releasing it to the caller.
    bool AskDisplayInfo(VioGpuVbuf** out);
    // Whether `scanout` is enabled in the answer, with its size.
    bool GetDisplayInfo(VioGpuVbuf* vbuf, ULONG scanout, ULONG* width, ULONG* height);
    bool AskEdidInfo(ULONG scanout, VioGpuVbuf** out);
    bool GetEdidInfo(VioGpuVbuf* vbuf, ULONG scanout, UCHAR* edid, ULONG* size);
    bool AskCapsetInfo(ULONG index, ULONG* id, ULONG* maxVersion, ULONG* maxSize);
    bool AskCapset(ULONG id, ULONG maxSize, ULONG version, VioGpuVbuf** out);
    void CreateResource(ULONG resourceId, ULONG format, ULONG width, ULONG height);
    void CreateResource3D(ULONG resourceId, const VioGpuResource3DDesc& description);
    bool CreateResourceBlob(ULONG resourceId, ULONG contextId, const VioGpuBlobDesc& blob, ULONG64 size);
    void DestroyResource(ULONG resourceId, VioGpuIdr* ids);
    // The entries (pool blocks) belong to the request from here on.
    void AttachBacking(ULONG resourceId, GpuMemEntry* entries, ULONG count);
    void DetachBacking(ULONG resourceId);
    void TransferToHost2D(ULONG resourceId, ULONG width, ULONG height);
    void SetScanout(ULONG scanout, ULONG resourceId, ULONG width, ULONG height);
    void SetScanoutBlob(ULONG scanout, ULONG resourceId, const GpuRect& rect, const VioGpuBlobLayout& layout);
    void ResFlush(ULONG resourceId, ULONG width, ULONG height, ULONG x, ULONG y);
    void DestroyCtx(ULONG contextId, VioGpuCompletion routine, void* context);
    void CtxResource(bool attach, ULONG contextId, ULONG resourceId);
    // The stream (a pool block) belongs to the request; false only when no buffer could be had.
    bool SubmitCommand(void* stream, ULONG size, ULONG contextId, bool hasRing, UCHAR ring, VioGpuCompletion routine,
                       void* context, bool kick);
    void TransferHostCmd(bool toHost, ULONG contextId, const VioGpuTransfer& transfer, VioGpuCompletion routine,
                         void* context);
    void ResourceMapBlob(ULONG resourceId, ULONG contextId, ULONG64 offset, VioGpuCompletion routine, void* context);
    bool ResourceMapBlobSync(ULONG resourceId, ULONG contextId, ULONG64 offset);
    void ResourceUnmapBlob(ULONG resourceId, ULONG contextId, VioGpuCompletion routine, void* context);
    bool ResourceUnmapBlobSync(ULONG resourceId, ULONG contextId);

    CtrlQueue();
    void* AllocCmd(VioGpuVbuf** out, ULONG commandSize);
    void* AllocCmdResp(VioGpuVbuf** out, ULONG commandSize, void* responseBlock, ULONG responseSize);
    // 0 when added or parked, -1 when the buffer failed (its callback has fired).
    int QueueBuffer(VioGpuVbuf* vbuf, bool kick);
    VioGpuVbuf* DequeueBuffer(ULONG* length);
    // What the DPC does with each buffer the device returned.
    void CompleteBuffer(VioGpuVbuf* vbuf, ULONG length);
    void Close();
    ULONG64 NextFence() { return __atomic_add_fetch(&m_fence, 1, __ATOMIC_SEQ_CST); }
    // Queues a buffer and waits up to 10 s for its answer: true when it came (the caller then reads
    // the response and releases the buffer). `queued` gets QueueBuffer's answer.
    bool QueueAndWait(VioGpuVbuf* vbuf, int* queued);

private:
    volatile ULONG64 m_fence;
    LIST_ENTRY m_parked;
};

class CrsrQueue : public VioGpuQueue {
public:
    void QueueCursor(VioGpuVbuf* vbuf);
    VioGpuVbuf* DequeueCursor(ULONG* length);
};

// The waiter of one synchronous command: whichever of the waiter and the completion lets go last
// frees it; a waiter that timed out never touches the buffer again.
struct VioGpuCmdWait {
    KEVENT event;
    volatile ULONG references;
    VioGpuVbuf* vbuf;
    volatile ULONG timedOut;

    static VioGpuCmdWait* Create(VioGpuVbuf* vbuf);
    static void Complete(void* context, void* command, void* response);
    static bool Finish(VioGpuCmdWait* waiter, VioGpuVbuf* vbuf, VioGpuQueue* queue, NTSTATUS waitStatus);
};
