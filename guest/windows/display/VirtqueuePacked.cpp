// The packed ring. The driver never negotiates it, but a device that offers only packed rings gets
// one that works.
#include "guest/windows/display/Virtqueue.h"
#include "guest/windows/display/VirtioTrace.h"

namespace {

constexpr USHORT kEventEnable = 0, kEventDisable = 1, kEventDesc = 2;

VirtqueuePacked* P(Virtqueue* q) { return reinterpret_cast<VirtqueuePacked*>(q); }
volatile USHORT* word(UCHAR* base, int at) { return reinterpret_cast<volatile USHORT*>(base + at); }

bool isUsed(VirtqueuePacked* q, USHORT index, bool wrap) {
    USHORT flags = q->ring[index].flags;
    bool avail = (flags & VRING_PACKED_DESC_F_AVAIL) != 0, used = (flags & VRING_PACKED_DESC_F_USED) != 0;
    return avail == used && used == wrap;
}

bool needEvent(USHORT event, USHORT newIdx, USHORT oldIdx) { return USHORT(newIdx - event - 1) < USHORT(newIdx - oldIdx); }

int packedAdd(Virtqueue* vq, const VirtioSgElement* sg, ULONG outCount, ULONG inCount, void* token, void* indirect,
              ULONG64 indirectPhysical) {
    VirtqueuePacked* q = P(vq);
    ULONG total = outCount + inCount;
    if (total == 0 || q->free_head >= q->size) {
        KeBugCheckEx(VIRTQUEUE_BUGCHECK, ULONG_PTR(vq->index), 1, 0, 0);
        return VQ_ENOSPC;
    }
    USHORT id = USHORT(q->free_head);
    USHORT head = q->next_avail;
    if (indirect && q->num_free > 0) {
        auto* table = static_cast<VringDesc*>(indirect);
        for (ULONG i = 0; i < total; ++i) {
            table[i].addr = sg[i].physical;
            table[i].len = sg[i].length;
            table[i].flags = i >= outCount ? VRING_DESC_F_WRITE : 0;
            table[i].next = 0;
        }
        q->ring[head].addr = indirectPhysical;
        q->ring[head].len = ULONG(sizeof(VringDesc) * total);
        q->ring[head].next = id;
        KeMemoryBarrier();
        q->ring[head].flags = USHORT(q->avail_used_flags | VRING_DESC_F_INDIRECT);
        if (++q->next_avail >= q->size) {
            q->next_avail = 0;
            q->avail_wrap ^= 1;
            q->avail_used_flags ^= VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED;
        }
        q->num_free -= 1;
        q->free_head = q->state[id].next;
        q->state[id] = VirtqueuePackedState{token, 1, q->state[id].next, id};
        ++q->num_added;
        VIRTIO_LOG(5, "Added buffer head %i to Q%d\n", head, vq->index);
        return 0;
    }
    if (q->num_free < total) {
        VIRTIO_LOG(6, "Can't add buffer to Q%d\n", vq->index);
        return VQ_ENOSPC;
    }
    USHORT headFlags = 0;
    USHORT flagsNow = q->avail_used_flags;
    USHORT i = head;
    USHORT current = id, last = id;
    for (ULONG n = 0; n < total; ++n) {
        USHORT flags = USHORT(flagsNow | (n >= outCount ? VRING_DESC_F_WRITE : 0) | (n + 1 < total ? VRING_DESC_F_NEXT : 0));
        q->ring[i].addr = sg[n].physical;
        q->ring[i].len = sg[n].length;
        q->ring[i].next = id;
        if (n == 0)
            headFlags = flags;
        else
            q->ring[i].flags = flags;
        last = current;
        current = q->state[current].next;
        if (++i >= q->size) {
            i = 0;
            flagsNow ^= VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED;
        }
    }
    if (i <= head) q->avail_wrap ^= 1;
    q->next_avail = i;
    q->avail_used_flags = flagsNow;
    q->num_free -= total;
    q->free_head = current;
    q->state[id].token = token;
    q->state[id].num = USHORT(total);
    q->state[id].last = last;
    KeMemoryBarrier();
    q->ring[head].flags = headFlags;  // the head last: the chain is whole when the device sees it
    q->num_added += total;
    VIRTIO_LOG(5, "Added buffer head @%i+%d to Q%d\n", head, total, vq->index);
    return 0;
}

void* packedGetUsed(Virtqueue* vq, ULONG* length) {
    VirtqueuePacked* q = P(vq);
    if (!isUsed(q, q->last_used, q->used_wrap != 0)) {
        VIRTIO_LOG(6, "%s: No more buffers in queue\n", "virtqueue_get_buf_packed");
        return nullptr;
    }
    KeMemoryBarrier();
    ULONG used = q->ring[q->last_used].len;
    USHORT id = q->ring[q->last_used].next;
    if (id >= q->size) {
        VIRTIO_LOG(0, "%s: queue %d: id %u out of range\n", "virtqueue_get_buf_packed", vq->index, id);
        return nullptr;
    }
    void* token = q->state[id].token;
    if (!token) {
        VIRTIO_LOG(0, "%s: queue %d: id %u is not a head!\n", "virtqueue_get_buf_packed", vq->index, id);
        return nullptr;
    }
    q->state[id].token = nullptr;
    q->state[q->state[id].last].next = USHORT(q->free_head);
    q->free_head = id;
    q->num_free += q->state[id].num;
    USHORT next = USHORT(q->last_used + q->state[id].num);
    if (next >= q->size) {
        next = USHORT(next - q->size);
        q->used_wrap ^= 1;
    }
    q->last_used = next;
    if (q->event_flags_shadow == kEventDesc) {
        *word(q->driver_event, 0) = USHORT(q->used_wrap << 15 | q->last_used);
        KeMemoryBarrier();
    }
    if (length) *length = used;
    return token;
}

bool packedKickNeeded(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    KeMemoryBarrier();
    USHORT added = USHORT(q->num_added);
    q->num_added = 0;
    USHORT flags = *word(q->device_event, 2);
    if (flags != kEventDesc) return flags != kEventDisable;
    USHORT offWrap = *word(q->device_event, 0);
    USHORT event = USHORT(offWrap & 0x7FFF);
    if ((offWrap >> 15) != q->avail_wrap) event = USHORT(event - q->size);
    return needEvent(event, q->next_avail, USHORT(q->next_avail - added));
}

void packedKick(Virtqueue* vq) {
    KeMemoryBarrier();
    P(vq)->num_added = 0;
    vq->notify(vq);
}

void packedDisable(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    if (q->event_flags_shadow == kEventDisable) return;
    q->event_flags_shadow = kEventDisable;
    *word(q->driver_event, 2) = kEventDisable;
}

bool packedEnableAt(Virtqueue* vq, USHORT at, bool wrap) {
    VirtqueuePacked* q = P(vq);
    if (q->event_flags_shadow == kEventDisable) {
        q->event_flags_shadow = vq->event_index ? kEventDesc : kEventEnable;
        *word(q->driver_event, 2) = q->event_flags_shadow;
    }
    KeMemoryBarrier();
    return !isUsed(q, at, wrap);
}

bool packedEnable(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    if (vq->event_index) *word(q->driver_event, 0) = USHORT(q->used_wrap << 15 | q->last_used);
    return packedEnableAt(vq, q->last_used, q->used_wrap != 0);
}

bool packedEnableDelayed(Virtqueue* vq) { return packedEnable(vq); }

bool packedInterruptsEnabled(Virtqueue* vq) { return P(vq)->event_flags_shadow != kEventDisable; }

bool packedHasUsed(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    return isUsed(q, q->last_used, q->used_wrap != 0);
}

void* packedDetachUnused(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    for (ULONG i = 0; i < q->size; ++i) {
        void* token = q->state[i].token;
        if (!token) continue;
        q->state[i].token = nullptr;
        q->state[q->state[i].last].next = USHORT(q->free_head);
        q->free_head = i;
        q->num_free += q->state[i].num;
        return token;
    }
    if (q->num_free != q->size) KeBugCheckEx(VIRTQUEUE_BUGCHECK, ULONG_PTR(vq->index), 2, 0, 0);
    return nullptr;
}

void buildPacked(VirtqueuePacked* q, ULONG index, ULONG size, VioDevice* device, void* ring, VirtqueueNotify notify);

void packedResetRing(Virtqueue* vq) {
    VirtqueuePacked* q = P(vq);
    bool eventIndex = vq->event_index;
    __builtin_memset(q->ring, 0, SIZE_T(vring_packed_size(q->size)));
    buildPacked(q, vq->index, q->size, vq->device, q->ring, vq->notify);
    q->base.event_index = eventIndex;
}

void buildPacked(VirtqueuePacked* q, ULONG index, ULONG size, VioDevice* device, void* ring, VirtqueueNotify notify) {
    void* notification = q->base.notification_address;
    __builtin_memset(q, 0, vring_packed_control_size(size));
    q->base.device = device;
    q->base.index = index;
    q->base.notify = notify;
    q->base.notification_address = notification;
    q->size = size;
    q->base.size = size;
    q->ring = static_cast<VringDesc*>(ring);
    q->driver_event = static_cast<UCHAR*>(ring) + 16 * SIZE_T(size);
    q->device_event = q->driver_event + 4;
    q->state = reinterpret_cast<VirtqueuePackedState*>(q + 1);
    for (ULONG i = 0; i + 1 < size; ++i) q->state[i].next = USHORT(i + 1);
    q->num_free = size;
    q->avail_wrap = q->used_wrap = 1;
    q->avail_used_flags = VRING_PACKED_DESC_F_AVAIL;
    q->base.ops = VirtqueueOps{&packedAdd,     &packedKickNeeded,        &packedKick,       &packedGetUsed,
                               &packedDisable, &packedEnable,            &packedEnableDelayed,
                               &packedDetachUnused, &packedInterruptsEnabled, &packedHasUsed, &packedResetRing};
    q->base.driver_area = q->driver_event;
    q->base.device_area = q->device_event;
}

}  // namespace

ULONG64 vring_packed_size(ULONG size) { return 16 * ULONG64(size) + 8; }

SIZE_T vring_packed_control_size(ULONG size) {
    return sizeof(VirtqueuePacked) + sizeof(VirtqueuePackedState) * SIZE_T(size);
}

Virtqueue* vq_create_packed(ULONG index, ULONG size, VioDevice* device, void* ringMemory, VirtqueueNotify notify,
                            void* controlBlock, bool eventIndex) {
    auto* q = static_cast<VirtqueuePacked*>(controlBlock);
    q->base.notification_address = nullptr;
    buildPacked(q, index, size, device, ringMemory, notify);
    q->base.event_index = eventIndex;
    return &q->base;
}
