#include "guest/windows/display/VioGpuBuf.h"

#include "guest/windows/display/DebugPrint.h"

void VioGpuFireCompletion(VioGpuVbuf* vbuf) {
    if (__atomic_exchange_n(&vbuf->completed, 1u, __ATOMIC_SEQ_CST) != 0) return;
    if (vbuf->complete_cb) vbuf->complete_cb(vbuf->complete_ctx, vbuf->buf, vbuf->resp_buf);
}

void VioGpuCompleteUnsent(VioGpuVbuf* vbuf) {
    if (vbuf->completed == 0 && vbuf->resp_buf && vbuf->resp_size >= sizeof(ULONG)) {
        __builtin_memset(vbuf->resp_buf, 0, vbuf->resp_size);
        *static_cast<ULONG*>(vbuf->resp_buf) = VIRTIO_GPU_RESP_ERR_UNSPEC;
    }
    VioGpuFireCompletion(vbuf);
}

VioGpuBuf::VioGpuBuf() : m_count(0), m_initialCount(0) {
    InitializeListHead(&m_free);
    InitializeListHead(&m_inUse);
    KeInitializeSpinLock(&m_lock);
}

VioGpuBuf::~VioGpuBuf() { Close(); }

KIRQL VioGpuBuf::Lock() {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return KeAcquireSpinLockRaiseToDpc(&m_lock);
    KeAcquireSpinLockAtDpcLevel(&m_lock);
    return DISPATCH_LEVEL;
}

void VioGpuBuf::Unlock(KIRQL previous) {
    if (previous >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&m_lock);
    else
        KeReleaseSpinLock(&m_lock, previous);
}

VioGpuVbuf* VioGpuBuf::Allocate() {
    return static_cast<VioGpuVbuf*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VioGpuVbuf), VIOGPU_POOL_TAG));
}

void VioGpuBuf::FreeOwned(VioGpuVbuf* vbuf) {
    if (vbuf->resp_size > VIOGPU_MAX_INLINE_RESPONSE && vbuf->resp_buf)
        ExFreePoolWithTag(vbuf->resp_buf, VIOGPU_POOL_TAG);
    if (vbuf->data_size != 0 && vbuf->data_buf) ExFreePoolWithTag(vbuf->data_buf, VIOGPU_POOL_TAG);
    vbuf->resp_buf = nullptr;
    vbuf->resp_size = 0;
    vbuf->data_buf = nullptr;
    vbuf->data_size = 0;
}

bool VioGpuBuf::Init(ULONG count) {
    m_initialCount = count;
    for (ULONG i = 0; i < count; ++i) {
        VioGpuVbuf* vbuf = Allocate();
        if (!vbuf) {
            VIOGPU_LOG(2, "%s failed to allocate vbuf %u of %u\n", "VioGpuBuf::Init", i, count);
            continue;
        }
        KIRQL previous = Lock();
        InsertTailList(&m_free, &vbuf->pool_entry);
        ++m_count;
        Unlock(previous);
    }
    VIOGPU_LOG(5, "<--- %s count=%u/%u\n", "VioGpuBuf::Init", m_count, count);
    return m_count > 0;
}

VioGpuVbuf* VioGpuBuf::GetBuf(ULONG commandSize, ULONG responseSize, void* responseBlock) {
    KIRQL previous = Lock();
    VioGpuVbuf* vbuf = nullptr;
    bool listed = !IsListEmpty(&m_free);
    if (listed) {
        vbuf = CONTAINING_RECORD(RemoveHeadList(&m_free), VioGpuVbuf, pool_entry);
    } else {
        vbuf = Allocate();
        if (!vbuf) {
            Unlock(previous);
            VIOGPU_LOG(2, "<--- %s allocation failed\n", "VioGpuBuf::GetBuf");
            return nullptr;
        }
        ++m_count;
    }
    if (commandSize > VIOGPU_MAX_INLINE_COMMAND) {
        if (listed) {
            InsertHeadList(&m_free, &vbuf->pool_entry);
        } else {
            ExFreePoolWithTag(vbuf, VIOGPU_POOL_TAG);
            --m_count;
        }
        Unlock(previous);
        VIOGPU_LOG(2, "<--- %s command size %d exceeds inline max %d\n", "VioGpuBuf::GetBuf", commandSize,
                   VIOGPU_MAX_INLINE_COMMAND);
        return nullptr;
    }
    __builtin_memset(vbuf, 0, sizeof *vbuf);
    vbuf->buf = vbuf->inline_area;
    vbuf->size = commandSize;
    vbuf->auto_release = true;
    vbuf->resp_size = responseSize;
    vbuf->resp_buf = responseSize <= VIOGPU_MAX_INLINE_RESPONSE ? vbuf->inline_area + commandSize : responseBlock;
    InsertTailList(&m_inUse, &vbuf->pool_entry);
    Unlock(previous);
    VIOGPU_LOG(5, "<--- %s buf = %p\n", "VioGpuBuf::GetBuf", vbuf);
    return vbuf;
}

void VioGpuBuf::FreeBuf(VioGpuVbuf* vbuf) {
    KIRQL previous = Lock();
    bool found = false;
    for (LIST_ENTRY* e = m_inUse.Flink; e != &m_inUse; e = e->Flink)
        if (e == &vbuf->pool_entry) {
            found = true;
            break;
        }
    if (!found) {
        Unlock(previous);
        return;
    }
    RemoveEntryList(&vbuf->pool_entry);
    FreeOwned(vbuf);
    if (m_count > m_initialCount) {
        --m_count;
        ExFreePoolWithTag(vbuf, VIOGPU_POOL_TAG);
    } else {
        InsertTailList(&m_free, &vbuf->pool_entry);
    }
    Unlock(previous);
}

void VioGpuBuf::Close() {
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL previous = Lock();
    while (!IsListEmpty(&m_inUse)) InsertTailList(&taken, RemoveHeadList(&m_inUse));
    Unlock(previous);
    while (!IsListEmpty(&taken)) {
        VioGpuVbuf* vbuf = CONTAINING_RECORD(RemoveHeadList(&taken), VioGpuVbuf, pool_entry);
        VioGpuCompleteUnsent(vbuf);
        FreeOwned(vbuf);
        ExFreePoolWithTag(vbuf, VIOGPU_POOL_TAG);
        previous = Lock();
        --m_count;
        Unlock(previous);
    }
    previous = Lock();
    while (!IsListEmpty(&m_free)) {
        VioGpuVbuf* vbuf = CONTAINING_RECORD(RemoveHeadList(&m_free), VioGpuVbuf, pool_entry);
        ExFreePoolWithTag(vbuf, VIOGPU_POOL_TAG);
        --m_count;
    }
    Unlock(previous);
}
