#include "guest/windows/display/Virtqueue.h"

#include "guest/windows/display/VirtioTrace.h"

extern "C" {
LONG g_VirtioDebugLevel = -1;
}

namespace {

constexpr ULONG64 alignUp(ULONG64 value, ULONG64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

volatile USHORT* availFlags(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->avail); }
volatile USHORT* availIdx(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->avail + 2); }
volatile USHORT* availRing(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->avail + 4); }
volatile USHORT* usedEvent(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->avail + 4 + 2 * q->size); }
volatile USHORT* usedFlags(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->used); }
volatile USHORT* usedIdx(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->used + 2); }
volatile VringUsedElem* usedRing(Virtqueue* q) { return reinterpret_cast<volatile VringUsedElem*>(q->used + 4); }
volatile USHORT* availEvent(Virtqueue* q) { return reinterpret_cast<volatile USHORT*>(q->used + 4 + 8 * q->size); }

// The need-event rule on 16-bit indices: notify when `event` lies in (old, new].
bool needEvent(USHORT event, USHORT newIdx, USHORT oldIdx) { return USHORT(newIdx - event - 1) < USHORT(newIdx - oldIdx); }

// Puts the chain that starts at `head` back on the free list. The walk is bounded by the ring
// size: a chain longer than the table would be a loop.
void detachChain(Virtqueue* q, USHORT head) {
    USHORT last = head;
    ULONG count = 1;
    while ((q->desc[last].flags & VRING_DESC_F_NEXT) && count < q->size) {
        last = q->desc[last].next;
        ++count;
    }
    q->num_free += count;
    q->desc[last].flags = VRING_DESC_F_NEXT;
    q->desc[last].next = q->free_head;
    q->free_head = head;
}

int splitAdd(Virtqueue* q, const VirtioSgElement* sg, ULONG outCount, ULONG inCount, void* token, void* indirect,
             ULONG64 indirectPhysical) {
    ULONG total = outCount + inCount;
    if (total == 0) {
        KeBugCheckEx(VIRTQUEUE_BUGCHECK, ULONG_PTR(q->index), 0, 0, 0);
        return VQ_ENOSPC;
    }
    USHORT head = q->free_head;
    if (indirect && total > 1 && q->num_free > 0) {
        auto* table = static_cast<VringDesc*>(indirect);
        for (ULONG i = 0; i < total; ++i) {
            table[i].addr = sg[i].physical;
            table[i].len = sg[i].length;
            table[i].flags = USHORT(VRING_DESC_F_NEXT | (i >= outCount ? VRING_DESC_F_WRITE : 0));
            table[i].next = USHORT(i + 1);
        }
        table[total - 1].flags &= USHORT(~VRING_DESC_F_NEXT);
        q->desc[head].addr = indirectPhysical;
        q->desc[head].len = ULONG(sizeof(VringDesc) * total);
        q->desc[head].flags = VRING_DESC_F_INDIRECT;
        q->free_head = q->desc[head].next;
        q->num_free -= 1;
    } else {
        if (q->num_free < total) {
            VIRTIO_LOG(5, "Can't add buffer to Q%d\n", q->index);
            return VQ_ENOSPC;
        }
        USHORT i = head, last = head;
        for (ULONG n = 0; n < total; ++n) {
            q->desc[i].addr = sg[n].physical;
            q->desc[i].len = sg[n].length;
            q->desc[i].flags = USHORT(VRING_DESC_F_NEXT | (n >= outCount ? VRING_DESC_F_WRITE : 0));
            last = i;
            i = q->desc[i].next;
        }
        q->desc[last].flags &= USHORT(~VRING_DESC_F_NEXT);
        q->free_head = i;
        q->num_free -= total;
    }
    q->data[head] = token;
    availRing(q)[q->avail_idx_shadow & (q->size - 1)] = head;
    KeMemoryBarrier();
    ++q->avail_idx_shadow;
    *availIdx(q) = q->avail_idx_shadow;
    ++q->num_added;
    VIRTIO_LOG(5, "Added buffer head %i to Q%d\n", head, q->index);
    return 0;
}

bool splitKickNeeded(Virtqueue* q) {
    KeMemoryBarrier();
    ULONG added = q->num_added;
    q->num_added = 0;
    USHORT newIdx = q->avail_idx_shadow;
    if (!q->event_index) return (*usedFlags(q) & VRING_USED_F_NO_NOTIFY) == 0;
    if (added >= 0x10000) return true;
    return needEvent(*availEvent(q), newIdx, USHORT(newIdx - added));
}

void splitKick(Virtqueue* q) {
    KeMemoryBarrier();
    q->num_added = 0;
    q->notify(q);
}

// Takes the next used buffer. An element the device wrote with an id outside the ring, or naming a
// descriptor that heads no chain we gave it, is refused and skipped: trusting it would return a
// token twice or put descriptors still in flight back on the free list.
void* splitGetUsed(Virtqueue* q, ULONG* length) {
    while (q->last_used != *usedIdx(q)) {
        KeMemoryBarrier();
        volatile VringUsedElem* element = &usedRing(q)[q->last_used & (q->size - 1)];
        ULONG id = element->id;
        ULONG used = element->len;
        ++q->last_used;
        if (q->event_index && !(q->avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT)) {
            *usedEvent(q) = q->last_used;
            KeMemoryBarrier();
        }
        if (id >= q->size) {
            VIRTIO_LOG(0, "%s: queue %d: id %u out of range\n", "virtqueue_get_buf_split", q->index, id);
            continue;
        }
        void* token = q->data[id];
        if (!token) {
            VIRTIO_LOG(0, "%s: queue %d: id %u is not a head!\n", "virtqueue_get_buf_split", q->index, id);
            continue;
        }
        q->data[id] = nullptr;
        detachChain(q, USHORT(id));
        if (length) *length = used;
        return token;
    }
    return nullptr;
}

void splitDisableInterrupts(Virtqueue* q) {
    if (q->avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) return;
    q->avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
    if (!q->event_index) *availFlags(q) = q->avail_flags_shadow;
}

bool splitEnable(Virtqueue* q, USHORT event) {
    if (q->avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
        q->avail_flags_shadow &= USHORT(~VRING_AVAIL_F_NO_INTERRUPT);
        if (!q->event_index) *availFlags(q) = q->avail_flags_shadow;
    }
    *usedEvent(q) = event;
    KeMemoryBarrier();
    return USHORT(*usedIdx(q) - q->last_used) <= USHORT(event - q->last_used);
}

bool splitEnableInterrupts(Virtqueue* q) {
    splitEnable(q, q->last_used);
    return *usedIdx(q) == q->last_used;
}

bool splitEnableInterruptsDelayed(Virtqueue* q) {
    USHORT outstanding = USHORT(q->avail_idx_shadow - q->last_used);
    return splitEnable(q, USHORT(q->last_used + outstanding * 3 / 4));
}

bool splitInterruptsEnabled(Virtqueue* q) { return !(q->avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT); }

bool splitHasUsed(Virtqueue* q) { return q->last_used != *usedIdx(q); }

void* splitDetachUnused(Virtqueue* q) {
    for (ULONG i = 0; i < q->size; ++i) {
        void* token = q->data[i];
        if (!token) continue;
        q->data[i] = nullptr;
        detachChain(q, USHORT(i));
        --q->avail_idx_shadow;
        *availIdx(q) = q->avail_idx_shadow;
        return token;
    }
    return nullptr;
}

void buildSplit(Virtqueue* q, ULONG index, ULONG size, ULONG alignment, VioDevice* device, void* ring,
                VirtqueueNotify notify, bool eventIndex);

void splitResetRing(Virtqueue* q) {
    __builtin_memset(q->desc, 0, SIZE_T(vring_split_size(q->size, q->alignment)));
    buildSplit(q, q->index, q->size, q->alignment, q->device, q->desc, q->notify, q->event_index);
}

void buildSplit(Virtqueue* q, ULONG index, ULONG size, ULONG alignment, VioDevice* device, void* ring,
                VirtqueueNotify notify, bool eventIndex) {
    void* notification = q->notification_address;
    __builtin_memset(q, 0, vring_split_control_size(size));
    q->device = device;
    q->index = index;
    q->notify = notify;
    q->notification_address = notification;
    q->size = size;
    q->alignment = alignment;
    q->event_index = eventIndex;
    q->desc = static_cast<VringDesc*>(ring);
    q->avail = static_cast<UCHAR*>(ring) + 16 * SIZE_T(size);
    q->used = static_cast<UCHAR*>(ring) + alignUp(18 * ULONG64(size) + 6, alignment);
    q->data = reinterpret_cast<void**>(q + 1);
    for (ULONG i = 0; i + 1 < size; ++i) {
        q->desc[i].flags = VRING_DESC_F_NEXT;
        q->desc[i].next = USHORT(i + 1);
    }
    q->free_head = 0;
    q->num_free = size;
    q->ops = VirtqueueOps{&splitAdd,
                          &splitKickNeeded,
                          &splitKick,
                          &splitGetUsed,
                          &splitDisableInterrupts,
                          &splitEnableInterrupts,
                          &splitEnableInterruptsDelayed,
                          &splitDetachUnused,
                          &splitInterruptsEnabled,
                          &splitHasUsed,
                          &splitResetRing};
    q->driver_area = q->avail;
    q->device_area = q->used;
}

}  // namespace

ULONG64 vring_split_size(ULONG size, ULONG alignment) {
    return alignUp(18 * ULONG64(size) + 6, alignment) + 8 * ULONG64(size) + 6;
}

SIZE_T vring_split_control_size(ULONG size) { return sizeof(Virtqueue) + sizeof(void*) * SIZE_T(size); }

Virtqueue* vq_create_split(ULONG index, ULONG size, ULONG alignment, VioDevice* device, void* ringMemory,
                           VirtqueueNotify notify, void* controlBlock, bool eventIndex) {
    if (size == 0 || (size & (size - 1)) != 0 || size > 0x8000) {
        VIRTIO_LOG(0, "Virtqueue length %u is not a power of 2\n", size);
        return nullptr;
    }
    auto* q = static_cast<Virtqueue*>(controlBlock);
    q->notification_address = nullptr;
    buildSplit(q, index, size, alignment, device, ringMemory, notify, eventIndex);
    return q;
}
