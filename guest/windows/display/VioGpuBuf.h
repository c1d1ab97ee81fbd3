#pragma once
// Command buffers ("vbufs") for both queues, from one pool that grows on demand and shrinks back
// to the size it was made with. A command of up to 96 bytes and a response of up to 32 live inside
// the buffer, so the common request needs no allocation beyond the pooled buffer.
#include "guest/windows/display/PoolObject.h"

using VioGpuCompletion = void (*)(void* context, void* command, void* response);

constexpr ULONG VIOGPU_MAX_INLINE_COMMAND = 96;
constexpr ULONG VIOGPU_MAX_INLINE_RESPONSE = 32;
// The response type of a request that never reached the device.
constexpr ULONG VIRTIO_GPU_RESP_ERR_UNSPEC = 0x1200;

struct VioGpuVbuf {
    void* buf;
    ULONG size;
    void* data_buf;
    ULONG data_size;
    void* resp_buf;
    ULONG resp_size;
    LIST_ENTRY pool_entry;
    LIST_ENTRY parked_entry;
    VioGpuCompletion complete_cb;
    void* complete_ctx;
    bool auto_release;
    volatile ULONG completed;
    UCHAR inline_area[VIOGPU_MAX_INLINE_COMMAND + VIOGPU_MAX_INLINE_RESPONSE];
};

// Fires the buffer's callback, once in its life.
void VioGpuFireCompletion(VioGpuVbuf* vbuf);
// Completes a buffer the device never answered: its response reads as an error, never as the
// bytes the response block happened to hold.
void VioGpuCompleteUnsent(VioGpuVbuf* vbuf);

class VioGpuBuf {
public:
    VioGpuBuf();
    ~VioGpuBuf();
    VioGpuBuf(const VioGpuBuf&) = delete;
    VioGpuBuf& operator=(const VioGpuBuf&) = delete;

    bool Init(ULONG count);
    VioGpuVbuf* GetBuf(ULONG commandSize, ULONG responseSize, void* responseBlock);
    void FreeBuf(VioGpuVbuf* vbuf);
    void Close();

    ULONG Count() const { return m_count; }
    ULONG InitialCount() const { return m_initialCount; }

private:
    static VioGpuVbuf* Allocate();
    static void FreeOwned(VioGpuVbuf* vbuf);
    KIRQL Lock();
    void Unlock(KIRQL previous);

    LIST_ENTRY m_free;
    LIST_ENTRY m_inUse;
    KSPIN_LOCK m_lock;
    ULONG m_count;
    ULONG m_initialCount;
};
