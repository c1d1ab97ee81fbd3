#include "guest/windows/display/VioGpuQueue.h"

#include "guest/windows/display/DebugPrint.h"

namespace {

constexpr ULONG kPage = 4096;

bool FillSgElement(VirtioSgElement* element, const void* address, ULONG count) {
    if (count == 0 || !address) return false;
    PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(const_cast<void*>(address));
    if (physical.QuadPart == 0) return false;
    element->physical = ULONG64(physical.QuadPart);
    element->length = count < kPage ? count : kPage;
    return true;
}

struct ControlHeader {
    ULONG type;
    ULONG flags;
    ULONG64 fence_id;
    ULONG ctx_id;
    UCHAR ring_idx;
    UCHAR padding[3];
};
static_assert(sizeof(ControlHeader) == 24, "the control header is 24 bytes");

}  // namespace

bool BuildVbufSGList(VioGpuVbuf* vbuf, VirtioSgElement* sg, ULONG* readable, ULONG* writable) {
    if (vbuf->size > kPage) {
        VIOGPU_LOG(2, "<--> %s size is too big %d\n", "BuildVbufSGList", vbuf->size);
        return false;
    }
    ULONG used = FillSgElement(&sg[0], vbuf->buf, vbuf->size) ? 1 : 0;
    ULONG left = VIOGPU_MAX_SG_ELEMENTS - used;
    if (vbuf->data_size) {
        const UCHAR* data = static_cast<const UCHAR*>(vbuf->data_buf);
        for (ULONG offset = 0; offset < vbuf->data_size; offset += kPage) {
            if (left == 0) {
                VIOGPU_LOG(2, "<--> %s no more sgelenamt spots left %d\n", "BuildVbufSGList", left);
                return false;
            }
            ULONG remaining = vbuf->data_size - offset;
            if (FillSgElement(&sg[used], data + offset, remaining < kPage ? remaining : kPage)) {
                ++used;
                --left;
            }
        }
    }
    ULONG out = used;
    if (vbuf->resp_size > kPage) {
        VIOGPU_LOG(2, "<--> %s resp_size is too big %d\n", "BuildVbufSGList", vbuf->resp_size);
        return false;
    }
    ULONG in = 0;
    if (vbuf->resp_size && left > 0 && FillSgElement(&sg[used], vbuf->resp_buf, vbuf->resp_size)) in = 1;
    *readable = out;
    *writable = in;
    VIOGPU_LOG(5, "<--> %s sgleft %d\n", "BuildVbufSGList", left - in);
    return true;
}

VioGpuQueue::VioGpuQueue() : m_pVirtQueue(nullptr), m_pDevice(nullptr), m_index(-1), m_pBuf(nullptr) {
    KeInitializeSpinLock(&m_lock);
}

bool VioGpuQueue::Init(VioDevice* device, Virtqueue* queue, ULONG index) {
    if (!device || !queue) return false;
    m_pDevice = device;
    m_pVirtQueue = queue;
    m_index = int(index);
    queue->ops.enable_interrupts(queue);
    return true;
}

void VioGpuQueue::Lock(KIRQL* saved) {
    VIOGPU_LOG(5, "---> %s at IRQL %d\n", "VioGpuQueue::Lock", KeGetCurrentIrql());
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        *saved = KeAcquireSpinLockRaiseToDpc(&m_lock);
    } else {
        KeAcquireSpinLockAtDpcLevel(&m_lock);
        *saved = DISPATCH_LEVEL;
    }
    VIOGPU_LOG(5, "<--- %s\n", "VioGpuQueue::Lock");
}

void VioGpuQueue::Unlock(KIRQL saved) {
    if (saved >= DISPATCH_LEVEL)
        KeReleaseSpinLockFromDpcLevel(&m_lock);
    else
        KeReleaseSpinLock(&m_lock, saved);
}

USHORT VioGpuQueue::QueryAllocation() {
    USHORT size = 0;
    ULONG64 ringBytes = 0;
    SIZE_T controlBytes = 0;
    NTSTATUS status = virtio_query_queue_allocation(m_pDevice, ULONG(m_index), &size, &ringBytes, &controlBytes);
    if (!NT_SUCCESS(status)) {
        VIOGPU_LOG(1, "[%s] virtio_query_queue_allocation(%d) failed with error %x\n", "VioGpuQueue::QueryAllocation",
                   m_index, status);
        return 0;
    }
    return size;
}

void VioGpuQueue::Close() {
    KIRQL saved;
    Lock(&saved);
    m_pVirtQueue = nullptr;
    Unlock(saved);
}

CtrlQueue::CtrlQueue() : m_fence(0) { InitializeListHead(&m_parked); }

void* CtrlQueue::AllocCmd(VioGpuVbuf** out, ULONG commandSize) {
    VioGpuVbuf* vbuf = m_pBuf ? m_pBuf->GetBuf(commandSize, sizeof(ControlHeader), nullptr) : nullptr;
    *out = vbuf;
    return vbuf ? vbuf->buf : nullptr;
}

void* CtrlQueue::AllocCmdResp(VioGpuVbuf** out, ULONG commandSize, void* responseBlock, ULONG responseSize) {
    VioGpuVbuf* vbuf = m_pBuf ? m_pBuf->GetBuf(commandSize, responseSize, responseBlock) : nullptr;
    *out = vbuf;
    return vbuf ? vbuf->buf : nullptr;
}

int CtrlQueue::QueueBuffer(VioGpuVbuf* vbuf, bool kick) {
    VirtioSgElement sg[VIOGPU_MAX_SG_ELEMENTS];
    ULONG readable = 0, writable = 0;
    KIRQL saved;
    if (!BuildVbufSGList(vbuf, sg, &readable, &writable)) {
        VioGpuCompleteUnsent(vbuf);
        if (vbuf->auto_release) ReleaseBuffer(vbuf);
        Lock(&saved);
        if (m_pVirtQueue) m_pVirtQueue->ops.kick(m_pVirtQueue);
        Unlock(saved);
        return 0;
    }
    bool parked = false;
    int result = -1;
    Lock(&saved);
    if (!IsListEmpty(&m_parked) && m_pVirtQueue) {
        // Buffers reach the ring in arrival order: behind parked ones, a new one parks too.
        InsertTailList(&m_parked, &vbuf->parked_entry);
        parked = true;
        if (kick) m_pVirtQueue->ops.kick(m_pVirtQueue);
    } else {
        result = m_pVirtQueue ? m_pVirtQueue->ops.add(m_pVirtQueue, sg, readable, writable, vbuf, nullptr, 0) : -1;
        if (result != 0 && result != -1 && readable + writable <= m_pVirtQueue->size) {
            InsertTailList(&m_parked, &vbuf->parked_entry);
            parked = true;
        }
        if ((kick || result != 0) && m_pVirtQueue) m_pVirtQueue->ops.kick(m_pVirtQueue);
    }
    Unlock(saved);
    if (parked) {
        VIOGPU_LOG(3, "<--> %s ring full, parked vbuf %p\n", "CtrlQueue::QueueBuffer", vbuf);
        return 0;
    }
    if (result != 0) {
        VIOGPU_LOG(2, "<--> %s AddBuf failed rc=%d; firing complete_cb\n", "CtrlQueue::QueueBuffer", result);
        VioGpuCompleteUnsent(vbuf);
        if (vbuf->auto_release) ReleaseBuffer(vbuf);
        return -1;
    }
    VIOGPU_LOG(5, "<--- %s ret = %d\n", "CtrlQueue::QueueBuffer", result);
    return 0;
}

VioGpuVbuf* CtrlQueue::DequeueBuffer(ULONG* length) {
    KIRQL saved;
    Lock(&saved);
    VioGpuVbuf* vbuf = m_pVirtQueue ? static_cast<VioGpuVbuf*>(m_pVirtQueue->ops.get_used(m_pVirtQueue, length)) : nullptr;
    if (vbuf && !IsListEmpty(&m_parked)) {
        bool added = false;
        while (!IsListEmpty(&m_parked)) {
            VioGpuVbuf* parked = CONTAINING_RECORD(m_parked.Flink, VioGpuVbuf, parked_entry);
            VirtioSgElement sg[VIOGPU_MAX_SG_ELEMENTS];
            ULONG readable = 0, writable = 0;
            if (!BuildVbufSGList(parked, sg, &readable, &writable) ||
                m_pVirtQueue->ops.add(m_pVirtQueue, sg, readable, writable, parked, nullptr, 0) != 0)
                break;
            RemoveEntryList(&parked->parked_entry);
            added = true;
        }
        if (added) m_pVirtQueue->ops.kick(m_pVirtQueue);
    }
    Unlock(saved);
    return vbuf;
}

void CtrlQueue::CompleteBuffer(VioGpuVbuf* vbuf, ULONG length) {
    VIOGPU_LOG(5, "---> %s ctrlQueue pvbuf = %p len = %d\n", "CtrlQueue::CompleteBuffer", vbuf, length);
    auto* command = static_cast<const ControlHeader*>(vbuf->buf);
    if (!vbuf->resp_buf) {
        VIOGPU_LOG(2, "<--> %s pvbuf=%p has no resp_buf for cmd_type=0x%x\n", "CtrlQueue::CompleteBuffer", vbuf,
                   command->type);
        if (__atomic_exchange_n(&vbuf->completed, 1u, __ATOMIC_SEQ_CST) == 0 && vbuf->complete_cb)
            vbuf->complete_cb(vbuf->complete_ctx, vbuf->buf, nullptr);
    } else {
        auto* response = static_cast<const ControlHeader*>(vbuf->resp_buf);
        if (response->type >= VIRTIO_GPU_RESP_ERR_UNSPEC) {
            const UCHAR* body = static_cast<const UCHAR*>(vbuf->buf);
            if (command->type == 0x10c) {
                ULONG resource = *reinterpret_cast<const ULONG*>(body + 24);
                ULONG flags = *reinterpret_cast<const ULONG*>(body + 32);
                ULONG64 blob = *reinterpret_cast<const ULONG64*>(body + 40);
                VIOGPU_LOG(1, "!!!!! Command %x (create blob) for res_id=%d blob_id=%lld flags=%x failed: %x\n",
                           command->type, resource, blob, flags, response->type);
            } else if (command->type == 0x102) {
                VIOGPU_LOG(1, "!!!!! Command %x (unref) res_id=%d failed: %x\n", command->type,
                           *reinterpret_cast<const ULONG*>(body + 24), response->type);
            } else {
                VIOGPU_LOG(1, "!!!!! Command %x failed: %x\n", command->type, response->type);
            }
        }
        if (response->type != 0x1100)
            VIOGPU_LOG(5, "<--- %s type = %xlu flags = %lu fence_id = %llu ctx_id = %lu cmd_type = %lu\n",
                       "CtrlQueue::CompleteBuffer", response->type, response->flags, response->fence_id,
                       response->ctx_id, command->type);
        VioGpuFireCompletion(vbuf);
    }
    if (vbuf->auto_release) ReleaseBuffer(vbuf);
}

void CtrlQueue::Close() {
    KIRQL saved;
    Lock(&saved);
    m_pVirtQueue = nullptr;
    Unlock(saved);
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    Lock(&saved);
    while (!IsListEmpty(&m_parked)) InsertTailList(&taken, RemoveHeadList(&m_parked));
    Unlock(saved);
    while (!IsListEmpty(&taken)) {
        VioGpuVbuf* vbuf = CONTAINING_RECORD(RemoveHeadList(&taken), VioGpuVbuf, parked_entry);
        VioGpuCompleteUnsent(vbuf);
        if (vbuf->auto_release) ReleaseBuffer(vbuf);
    }
}

bool CtrlQueue::QueueAndWait(VioGpuVbuf* vbuf, int* queued) {
    VioGpuCmdWait* waiter = VioGpuCmdWait::Create(vbuf);
    if (!waiter) {
        ReleaseBuffer(vbuf);
        *queued = -1;
        return false;
    }
    vbuf->complete_cb = &VioGpuCmdWait::Complete;
    vbuf->complete_ctx = waiter;
    vbuf->auto_release = false;
    *queued = QueueBuffer(vbuf, true);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100000000LL;  // 10 s
    NTSTATUS status = KeWaitForSingleObject(&waiter->event, Executive, KernelMode, 0, &timeout);
    return VioGpuCmdWait::Finish(waiter, vbuf, this, status);
}

void CrsrQueue::QueueCursor(VioGpuVbuf* vbuf) {
    VirtioSgElement sg[1];
    ULONG readable = FillSgElement(&sg[0], vbuf->buf, vbuf->size) ? 1 : 0;
    KIRQL saved;
    Lock(&saved);
    int result = m_pVirtQueue ? m_pVirtQueue->ops.add(m_pVirtQueue, sg, readable, 0, vbuf, nullptr, 0) : -1;
    if (m_pVirtQueue) m_pVirtQueue->ops.kick(m_pVirtQueue);
    Unlock(saved);
    VIOGPU_LOG(5, "<--- %s vbuf = %p outcnt = %d, ret = %d\n", "CrsrQueue::QueueCursor", vbuf, readable, result);
    if (result != 0) ReleaseBuffer(vbuf);
}

VioGpuVbuf* CrsrQueue::DequeueCursor(ULONG* length) {
    KIRQL saved;
    Lock(&saved);
    VioGpuVbuf* vbuf = m_pVirtQueue ? static_cast<VioGpuVbuf*>(m_pVirtQueue->ops.get_used(m_pVirtQueue, length)) : nullptr;
    Unlock(saved);
    VIOGPU_LOG(5, "<--- %s buf %p len = %u\n", "CrsrQueue::DequeueCursor", vbuf, length ? *length : 0);
    return vbuf;
}

VioGpuCmdWait* VioGpuCmdWait::Create(VioGpuVbuf* vbuf) {
    auto* waiter =
        static_cast<VioGpuCmdWait*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(VioGpuCmdWait), VIOGPU_POOL_TAG));
    if (!waiter) return nullptr;
    KeInitializeEvent(&waiter->event, NotificationEvent, 0);
    waiter->references = 2;  // the waiter's and the completion's
    waiter->vbuf = vbuf;
    waiter->timedOut = 0;
    return waiter;
}

void VioGpuCmdWait::Complete(void* context, void*, void*) {
    auto* waiter = static_cast<VioGpuCmdWait*>(context);
    KeSetEvent(&waiter->event, 0, 0);
    if (__atomic_sub_fetch(&waiter->references, 1u, __ATOMIC_SEQ_CST) == 0) {
        // The waiter gave up first: the completion path gives the buffer back.
        if (waiter->timedOut) waiter->vbuf->auto_release = true;
        ExFreePoolWithTag(waiter, VIOGPU_POOL_TAG);
    }
}

bool VioGpuCmdWait::Finish(VioGpuCmdWait* waiter, VioGpuVbuf* vbuf, VioGpuQueue* queue, NTSTATUS waitStatus) {
    if (waitStatus == STATUS_TIMEOUT) {
        __atomic_store_n(&waiter->timedOut, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_sub_fetch(&waiter->references, 1u, __ATOMIC_SEQ_CST) == 0) {
            queue->ReleaseBuffer(vbuf);
            ExFreePoolWithTag(waiter, VIOGPU_POOL_TAG);
        }
        return false;
    }
    if (__atomic_sub_fetch(&waiter->references, 1u, __ATOMIC_SEQ_CST) == 0) ExFreePoolWithTag(waiter, VIOGPU_POOL_TAG);
    return true;
}
