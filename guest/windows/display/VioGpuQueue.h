#pragma once
// The driver's two queues over their virtqueues: the control queue carries every control command
// and parks buffers that do not fit the ring, in arrival order; the cursor queue carries cursor
// commands. A queue's spin lock covers its virtqueue and parked list; buffers go back to the pool
// only after the queue lock is dropped, so the pool lock is never taken inside it.
#include "guest/windows/display/VioDevice.h"
#include "guest/windows/display/VioGpuBuf.h"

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

class CtrlQueue : public VioGpuQueue {
public:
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
