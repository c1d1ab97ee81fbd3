#pragma once
// The driver's side of one virtio ring. A queue owns no lock: its owner (the control or cursor
// queue object) serialises every call. The driver runs its queues as split rings without event
// index or indirect descriptors; those forms are supported here for a device that asks.
#include "platform/windows/KernelServices.h"

struct VioDevice;
struct Virtqueue;

// One scatter-gather element: device-readable ones first, then device-writable ones.
struct VirtioSgElement {
    ULONG64 physical;
    ULONG length;
};

constexpr int VQ_ENOSPC = -28;
constexpr USHORT VRING_DESC_F_NEXT = 1;
constexpr USHORT VRING_DESC_F_WRITE = 2;
constexpr USHORT VRING_DESC_F_INDIRECT = 4;
constexpr USHORT VRING_AVAIL_F_NO_INTERRUPT = 1;
constexpr USHORT VRING_USED_F_NO_NOTIFY = 1;

struct VringDesc {
    ULONG64 addr;
    ULONG len;
    USHORT flags;
    USHORT next;
};
static_assert(sizeof(VringDesc) == 16, "a ring descriptor is 16 bytes");
struct VringUsedElem {
    ULONG id;
    ULONG len;
};

using VirtqueueNotify = void (*)(Virtqueue* queue);

struct VirtqueueOps {
    int (*add)(Virtqueue* queue, const VirtioSgElement* elements, ULONG outCount, ULONG inCount, void* token,
               void* indirectTable, ULONG64 indirectPhysical);
    bool (*kick_needed)(Virtqueue* queue);
    void (*kick)(Virtqueue* queue);
    void* (*get_used)(Virtqueue* queue, ULONG* length);
    void (*disable_interrupts)(Virtqueue* queue);
    bool (*enable_interrupts)(Virtqueue* queue);
    bool (*enable_interrupts_delayed)(Virtqueue* queue);
    void* (*detach_unused)(Virtqueue* queue);
    bool (*interrupts_enabled)(Virtqueue* queue);
    bool (*has_used)(Virtqueue* queue);
    void (*reset_ring)(Virtqueue* queue);
};

struct Virtqueue {
    VioDevice* device;
    ULONG index;
    VirtqueueNotify notify;
    void* notification_address;
    void* driver_area;
    void* device_area;
    VirtqueueOps ops;
    // Split layout.
    ULONG size;
    ULONG alignment;
    VringDesc* desc;
    UCHAR* avail;  // flags u16, idx u16, ring[size] u16, used_event u16
    UCHAR* used;   // flags u16, idx u16, ring[size] {id u32, len u32}, avail_event u16
    USHORT avail_flags_shadow;
    USHORT avail_idx_shadow;
    ULONG num_free;
    ULONG num_added;
    USHORT free_head;
    USHORT last_used;
    bool event_index;
    void** data;  // the caller's token per chain head, right behind this structure
};

// Bytes of the split ring's memory for `size` entries: the descriptor table and available ring,
// then the used ring from the next multiple of `alignment`.
ULONG64 vring_split_size(ULONG size, ULONG alignment);
// Bytes of the control block: this structure and one token per entry.
SIZE_T vring_split_control_size(ULONG size);

Virtqueue* vq_create_split(ULONG index, ULONG size, ULONG alignment, VioDevice* device, void* ringMemory,
                           VirtqueueNotify notify, void* controlBlock, bool eventIndex);

// The packed layout: the ring of descriptors with its two event-suppression words, and per buffer
// id the caller's token, chain length, next free id and last id of the chain.
struct VirtqueuePackedState {
    void* token;
    USHORT num;
    USHORT next;
    USHORT last;
};
struct VirtqueuePacked {
    Virtqueue base;  // device, index, notify, notification address, areas, operations
    ULONG num_added;
    ULONG free_head;
    ULONG num_free;
    USHORT last_used;
    USHORT avail_used_flags;
    UCHAR avail_wrap;
    UCHAR used_wrap;
    USHORT next_avail;
    USHORT event_flags_shadow;
    ULONG size;
    VringDesc* ring;
    UCHAR* driver_event;  // {off_wrap u16, flags u16}
    UCHAR* device_event;
    VirtqueuePackedState* state;
};
constexpr USHORT VRING_PACKED_DESC_F_AVAIL = 1 << 7;
constexpr USHORT VRING_PACKED_DESC_F_USED = 1 << 15;

ULONG64 vring_packed_size(ULONG size);
SIZE_T vring_packed_control_size(ULONG size);
Virtqueue* vq_create_packed(ULONG index, ULONG size, VioDevice* device, void* ringMemory, VirtqueueNotify notify,
                            void* controlBlock, bool eventIndex);

// A stop for faults inside the ring code that leave it unusable (an empty chain).
constexpr ULONG VIRTQUEUE_BUGCHECK = 0xE0E1E2E3;
