#include "guest/windows/display/VioDevice.h"

#include "guest/windows/display/VirtioTrace.h"

namespace {

// Common configuration registers.
constexpr ULONG kDeviceFeatureSelect = 0x00, kDeviceFeature = 0x04, kDriverFeatureSelect = 0x08,
                kDriverFeature = 0x0C, kMsixConfig = 0x10, kNumQueues = 0x12, kDeviceStatus = 0x14,
                kConfigGeneration = 0x15, kQueueSelect = 0x16, kQueueSize = 0x18, kQueueMsixVector = 0x1A,
                kQueueEnable = 0x1C, kQueueNotifyOff = 0x1E, kQueueDesc = 0x20, kQueueDriver = 0x28,
                kQueueDevice = 0x30;
constexpr int kCapCommon = 1, kCapNotify = 2, kCapIsr = 3, kCapDevice = 4, kCapSharedMemory = 8;
constexpr int kMaxHops = 48;
constexpr ULONG kUsedAlignment = 64;

ULONG_PTR at(UCHAR* base, ULONG offset) { return ULONG_PTR(base) + offset; }
UCHAR read8(VioDevice* d, UCHAR* base, ULONG offset) { return d->system_ops->reg_read8(at(base, offset)); }
USHORT read16(VioDevice* d, UCHAR* base, ULONG offset) { return d->system_ops->reg_read16(at(base, offset)); }
ULONG read32(VioDevice* d, UCHAR* base, ULONG offset) { return d->system_ops->reg_read32(at(base, offset)); }
void write8(VioDevice* d, UCHAR* base, ULONG offset, UCHAR v) { d->system_ops->reg_write8(at(base, offset), v); }
void write16(VioDevice* d, UCHAR* base, ULONG offset, USHORT v) { d->system_ops->reg_write16(at(base, offset), v); }
void write32(VioDevice* d, UCHAR* base, ULONG offset, ULONG v) { d->system_ops->reg_write32(at(base, offset), v); }
void write64(VioDevice* d, UCHAR* base, ULONG offset, ULONG64 v) {
    write32(d, base, offset, ULONG(v));
    write32(d, base, offset + 4, ULONG(v >> 32));
}

bool cfg8(VioDevice* d, int offset, UCHAR* v) { return d->system_ops->pci_cfg_read8(d->context, offset, v) == 0; }
bool cfg32(VioDevice* d, int offset, ULONG* v) { return d->system_ops->pci_cfg_read32(d->context, offset, v) == 0; }

// Positions of the vendor capabilities, one per type (a later one of a type replaces an earlier).
void vio_find_caps(VioDevice* d, ULONG positions[9]) {
    for (int i = 0; i < 9; ++i) positions[i] = 0;
    UCHAR headerType = 0;
    USHORT status = 0;
    if (!cfg8(d, 14, &headerType) || d->system_ops->pci_cfg_read16(d->context, 6, &status) != 0) return;
    if (!(status & 0x10)) return;
    UCHAR pointer = 0;
    if (!cfg8(d, (headerType & 0x7F) == 2 ? 0x14 : 0x34, &pointer)) return;
    for (int hops = 0; hops < kMaxHops && pointer >= 0x40; ++hops) {
        ULONG position = pointer & ~3u;
        UCHAR id = 0;
        if (!cfg8(d, int(position), &id) || id == 0xFF) break;
        if (id == 9) {
            UCHAR type = 0, bar = 0, length = 0, shmId = 0;
            if (cfg8(d, int(position + 3), &type) && cfg8(d, int(position + 4), &bar)) {
                bool counts = true;
                if (type == kCapSharedMemory)
                    counts = cfg8(d, int(position + 2), &length) && cfg8(d, int(position + 5), &shmId) &&
                             length == 24 && shmId == 1;
                if (counts && bar < 6 && type < 9 && d->system_ops->bar_length(d->context, bar) != 0)
                    positions[type] = position;
            }
        }
        if (!cfg8(d, int(position + 1), &pointer)) break;
    }
}

struct Capability {
    UCHAR bar;
    ULONG64 offset;
    ULONG64 length;
};

bool vio_read_cap(VioDevice* d, ULONG position, Capability* cap) {
    UCHAR capLength = 0;
    ULONG offset = 0, length = 0;
    if (!cfg8(d, int(position + 4), &cap->bar) || !cfg8(d, int(position + 2), &capLength) ||
        !cfg32(d, int(position + 8), &offset) || !cfg32(d, int(position + 12), &length))
        return false;
    cap->offset = offset;
    cap->length = length;
    if (capLength == 24) {
        ULONG high = 0;
        if (!cfg32(d, int(position + 16), &high)) return false;
        cap->offset |= ULONG64(high) << 32;
        if (!cfg32(d, int(position + 20), &high)) return false;
        cap->length |= ULONG64(high) << 32;
    }
    return true;
}

UCHAR* vio_map_cap(VioDevice* d, ULONG position, ULONG64 minimum, ULONG alignment, ULONG64 start, ULONG64 size,
                   ULONG64* mappedLength) {
    Capability cap;
    if (!vio_read_cap(d, position, &cap)) return nullptr;
    if (cap.length < start + minimum) {
        VIRTIO_LOG(0, "bar %i cap is not large enough to map %zu bytes at offset %u\n", cap.bar, SIZE_T(minimum),
                   ULONG(start));
        return nullptr;
    }
    ULONG64 offset = cap.offset + start;
    if (offset % alignment != 0) {
        VIRTIO_LOG(0, "bar %i offset %u not aligned to %u\n", cap.bar, ULONG(offset), alignment);
        return nullptr;
    }
    ULONG64 length = (size != 0 && size < cap.length - start) ? size : cap.length - start;
    if (d->system_ops->bar_length(d->context, cap.bar) < offset + minimum) {
        VIRTIO_LOG(0, "bar %i is not large enough to map %zu bytes at offset %u\n", cap.bar, SIZE_T(minimum),
                   ULONG(offset));
        return nullptr;
    }
    auto* mapped = static_cast<UCHAR*>(d->system_ops->map_bar_range(d->context, cap.bar, offset, length));
    if (!mapped) VIRTIO_LOG(0, "unable to map %u bytes at bar %i offset %u\n", ULONG(length), cap.bar, ULONG(offset));
    if (mapped && mappedLength) *mappedLength = length;
    return mapped;
}

// Modern operations.
void modernCfgRead(VioDevice* d, ULONG offset, void* buffer, ULONG length) {
    if (!d->device_config || (length != 1 && length != 2 && length != 4) ||
        ULONG64(offset) + length > d->device_config_length)
        return;
    if (length == 1) *static_cast<UCHAR*>(buffer) = read8(d, d->device_config, offset);
    if (length == 2) *static_cast<USHORT*>(buffer) = read16(d, d->device_config, offset);
    if (length == 4) *static_cast<ULONG*>(buffer) = read32(d, d->device_config, offset);
}

void modernCfgWrite(VioDevice* d, ULONG offset, const void* buffer, ULONG length) {
    if (!d->device_config || (length != 1 && length != 2 && length != 4) ||
        ULONG64(offset) + length > d->device_config_length)
        return;
    if (length == 1) write8(d, d->device_config, offset, *static_cast<const UCHAR*>(buffer));
    if (length == 2) write16(d, d->device_config, offset, *static_cast<const USHORT*>(buffer));
    if (length == 4) write32(d, d->device_config, offset, *static_cast<const ULONG*>(buffer));
}

ULONG modernGeneration(VioDevice* d) { return read8(d, d->common, kConfigGeneration); }
UCHAR modernStatusRead(VioDevice* d) { return read8(d, d->common, kDeviceStatus); }
void modernStatusWrite(VioDevice* d, UCHAR status) { write8(d, d->common, kDeviceStatus, status); }

// Waits for the device to read back 0 after a reset, but stops waiting for a device that is gone.
void modernReset(VioDevice* d) {
    write8(d, d->common, kDeviceStatus, 0);
    while (read8(d, d->common, kDeviceStatus) != 0) {
        USHORT vendor = 0;
        if (d->system_ops->pci_cfg_read16(d->context, 0, &vendor) != 0 || vendor == 0xFFFF) {
            VIRTIO_LOG(0, "PCI config space is not readable, probably the device is removed\n");
            return;
        }
        d->system_ops->sleep_ms(d->context, 1);
    }
}

ULONG64 modernFeaturesRead(VioDevice* d) {
    write32(d, d->common, kDeviceFeatureSelect, 0);
    ULONG64 features = read32(d, d->common, kDeviceFeature);
    write32(d, d->common, kDeviceFeatureSelect, 1);
    return features | ULONG64(read32(d, d->common, kDeviceFeature)) << 32;
}

NTSTATUS modernFeaturesWrite(VioDevice* d, ULONG64 features) {
    features &= ~((ULONG64(1) << 30) | (ULONG64(1) << 31));
    if (!(features & (ULONG64(1) << VIRTIO_F_VERSION_1))) {
        VIRTIO_LOG(0, "virtio: device uses modern interface but does not have VIRTIO_F_VERSION_1\n");
        return STATUS_INVALID_PARAMETER;
    }
    write32(d, d->common, kDriverFeatureSelect, 0);
    write32(d, d->common, kDriverFeature, ULONG(features));
    write32(d, d->common, kDriverFeatureSelect, 1);
    write32(d, d->common, kDriverFeature, ULONG(features >> 32));
    return STATUS_SUCCESS;
}

USHORT modernConfigVectorSet(VioDevice* d, USHORT vector) {
    write16(d, d->common, kMsixConfig, vector);
    return read16(d, d->common, kMsixConfig);
}

USHORT modernQueueVectorSet(VioDevice* d, Virtqueue* q, USHORT vector) {
    write16(d, d->common, kQueueSelect, USHORT(q->index));
    write16(d, d->common, kQueueMsixVector, vector);
    return read16(d, d->common, kQueueMsixVector);
}

ULONG64 ringSize(VioDevice* d, ULONG n) {
    return d->packed_ring ? vring_packed_size(n) : vring_split_size(n, kUsedAlignment);
}

NTSTATUS modernQueueQuery(VioDevice* d, ULONG index, USHORT* size, ULONG64* ringBytes, SIZE_T* controlBytes) {
    if (index >= read16(d, d->common, kNumQueues)) return STATUS_NOT_FOUND;
    write16(d, d->common, kQueueSelect, USHORT(index));
    USHORT n = read16(d, d->common, kQueueSize);
    if (n == 0) return STATUS_NOT_FOUND;
    if (n & (n - 1)) {
        VIRTIO_LOG(0, "%p: bad queue size %u", d, n);
        return STATUS_INVALID_PARAMETER;
    }
    *size = n;
    *ringBytes = (ringSize(d, n) + 4095) & ~ULONG64(4095);
    *controlBytes = d->packed_ring ? vring_packed_control_size(n) : vring_split_control_size(n);
    return STATUS_SUCCESS;
}

void vp_notify(Virtqueue* q) {
    q->device->system_ops->reg_write16(ULONG_PTR(q->notification_address), USHORT(q->index));
    VIRTIO_LOG(6, "virtio: vp_notify vq->index = %x\n", q->index);
}

NTSTATUS modernQueueSetup(VioDevice* d, ULONG index, USHORT vector, Virtqueue** out) {
    USHORT size = 0;
    ULONG64 ringBytes = 0;
    SIZE_T controlBytes = 0;
    NTSTATUS status = modernQueueQuery(d, index, &size, &ringBytes, &controlBytes);
    if (!NT_SUCCESS(status)) return status;
    USHORT notifyOff = read16(d, d->common, kQueueNotifyOff);

    // A ring that cannot be had whole is tried at half the size, down to nothing.
    void* ring = nullptr;
    for (;;) {
        ringBytes = (ringSize(d, size) + 4095) & ~ULONG64(4095);
        ring = size ? d->system_ops->alloc_contiguous(d->context, SIZE_T(ringBytes)) : nullptr;
        if (ring || size == 0) break;
        size = USHORT(size / 2);
    }
    if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memset(ring, 0, SIZE_T(ringBytes));
    controlBytes = d->packed_ring ? vring_packed_control_size(size) : vring_split_control_size(size);
    void* control = d->system_ops->alloc_block(d->context, controlBytes);
    if (!control) {
        d->system_ops->free_contiguous(d->context, ring);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Virtqueue* q = d->packed_ring
                       ? vq_create_packed(index, size, d, ring, &vp_notify, control, d->event_index)
                       : vq_create_split(index, size, kUsedAlignment, d, ring, &vp_notify, control, d->event_index);
    if (!q) {
        d->system_ops->free_block(d->context, control);
        d->system_ops->free_contiguous(d->context, ring);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    write16(d, d->common, kQueueSize, size);
    write64(d, d->common, kQueueDesc, d->system_ops->phys_addr_of(d->context, ring));
    write64(d, d->common, kQueueDriver, d->system_ops->phys_addr_of(d->context, q->driver_area));
    write64(d, d->common, kQueueDevice, d->system_ops->phys_addr_of(d->context, q->device_area));

    status = STATUS_SUCCESS;
    ULONG64 notifyAt = ULONG64(notifyOff) * d->notify_multiplier;
    if (d->notify_base) {
        if (notifyAt + 2 > d->notify_length) {
            VIRTIO_LOG(0, "%p: bad notification offset %u (x %u) for queue %u > %zd", d, notifyOff,
                       d->notify_multiplier, index, SIZE_T(d->notify_length));
            status = STATUS_INVALID_PARAMETER;
        } else {
            q->notification_address = d->notify_base + notifyAt;
        }
    } else {
        q->notification_address = vio_map_cap(d, d->notify_capability, 2, 2, notifyAt, 2, nullptr);
        if (!q->notification_address) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status) && vector != VIRTIO_MSI_NO_VECTOR &&
        modernQueueVectorSet(d, q, vector) == VIRTIO_MSI_NO_VECTOR)
        status = STATUS_DEVICE_BUSY;
    if (!NT_SUCCESS(status)) {
        q->ops.reset_ring(q);
        d->system_ops->free_block(d->context, control);
        d->system_ops->free_contiguous(d->context, ring);
        return status;
    }
    write16(d, d->common, kQueueEnable, 1);
    d->queues[index].queue = q;
    d->queues[index].size = size;
    d->queues[index].ring = ring;
    *out = q;
    return STATUS_SUCCESS;
}

void modernQueueDelete(VioDevice* d, Virtqueue* q) {
    ULONG index = q->index;
    write16(d, d->common, kQueueSelect, USHORT(index));
    if (d->msix_used) {
        write16(d, d->common, kQueueMsixVector, VIRTIO_MSI_NO_VECTOR);
        read16(d, d->common, kQueueMsixVector);
    }
    void* ring = d->queues[index].ring;
    q->ops.reset_ring(q);
    d->system_ops->free_block(d->context, q);
    d->system_ops->free_contiguous(d->context, ring);
}

const VioDeviceOps kModernOps = {&modernCfgRead,        &modernCfgWrite,        &modernGeneration,
                                 &modernStatusRead,     &modernStatusWrite,     &modernReset,
                                 &modernFeaturesRead,   &modernFeaturesWrite,   &modernConfigVectorSet,
                                 &modernQueueVectorSet, &modernQueueQuery,      &modernQueueSetup,
                                 &modernQueueDelete};

NTSTATUS vio_modern_initialize(VioDevice* d) {
    ULONG caps[9];
    vio_find_caps(d, caps);
    if (!caps[kCapCommon]) {
        VIRTIO_LOG(0, "%s(%p): device not found\n", "vio_modern_initialize", d);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!caps[kCapNotify] || !caps[kCapIsr]) {
        VIRTIO_LOG(0, "%s(%p): missing capabilities %i/%i/%i\n", "vio_modern_initialize", d, caps[kCapCommon],
                   caps[kCapIsr], caps[kCapNotify]);
        return STATUS_INVALID_PARAMETER;
    }
    d->common = vio_map_cap(d, caps[kCapCommon], 56, 4, 0, 56, nullptr);
    d->isr = vio_map_cap(d, caps[kCapIsr], 1, 1, 0, 1, nullptr);
    if (!d->common || !d->isr) return STATUS_INVALID_PARAMETER;
    ULONG multiplier = 0;
    if (!cfg32(d, int(caps[kCapNotify] + 16), &multiplier)) return STATUS_INVALID_PARAMETER;
    d->notify_multiplier = multiplier;
    Capability notify;
    if (!vio_read_cap(d, caps[kCapNotify], &notify)) return STATUS_INVALID_PARAMETER;
    if (notify.length + (notify.offset & 4095) > 4096) {
        d->notify_capability = caps[kCapNotify];  // each queue maps its own word
    } else {
        d->notify_base = vio_map_cap(d, caps[kCapNotify], 2, 2, 0, notify.length, &d->notify_length);
        if (!d->notify_base) return STATUS_INVALID_PARAMETER;
    }
    if (caps[kCapDevice]) {
        d->device_config = vio_map_cap(d, caps[kCapDevice], 0, 4, 0, 4096, &d->device_config_length);
        if (!d->device_config) return STATUS_INVALID_PARAMETER;
    }
    if (caps[kCapSharedMemory]) {
        Capability shm;
        if (vio_read_cap(d, caps[kCapSharedMemory], &shm)) {
            d->host_memory_present = true;
            d->host_memory_bar = shm.bar;
            d->host_memory_offset = shm.offset;
            d->host_memory_length = shm.length;
            VIRTIO_LOG(5, "%s(%p): host memory bar %d: %p +0x%llx\n", "vio_modern_initialize", d, shm.bar,
                       reinterpret_cast<void*>(ULONG_PTR(shm.offset)), shm.length);
        }
    }
    d->device_ops = &kModernOps;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS vio_device_init(VioDevice* d, const VioPlatformOps* ops, void* context, bool msixUsed) {
    __builtin_memset(d, 0, sizeof *d);
    d->system_ops = ops;
    d->context = context;
    d->msix_used = msixUsed;
    d->queues = d->inline_queues;
    d->queue_capacity = VIO_QUEUE_TABLE_INLINE;
    NTSTATUS status = vio_modern_initialize(d);
    // A device without the modern layout would be driven through the legacy I/O registers; this
    // driver does not speak that layout, so such a device is refused here.
    if (!NT_SUCCESS(status)) return status;
    d->device_ops->device_reset(d);
    vio_add_status(d, VIRTIO_STATUS_ACKNOWLEDGE);
    vio_add_status(d, VIRTIO_STATUS_DRIVER);
    return STATUS_SUCCESS;
}

ULONG64 vio_get_device_features(VioDevice* d) { return d->device_ops->features_read(d); }

NTSTATUS vio_set_driver_features(VioDevice* d, ULONG64 features) {
    d->event_index = (features >> VIRTIO_F_EVENT_IDX) & 1;
    d->packed_ring = (features >> VIRTIO_F_RING_PACKED) & 1;
    NTSTATUS status = d->device_ops->features_write(d, features);
    if (!NT_SUCCESS(status) || !(features & (ULONG64(1) << VIRTIO_F_VERSION_1))) return status;
    vio_add_status(d, VIRTIO_STATUS_FEATURES_OK);
    UCHAR readBack = d->device_ops->status_read(d);
    if (!(readBack & VIRTIO_STATUS_FEATURES_OK)) {
        VIRTIO_LOG(0, "virtio: device refuses features: %x\n", readBack);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS vio_read_config_dword(VioDevice* d, ULONG offset, ULONG* value) {
    d->device_ops->cfg_read(d, offset, value, 4);
    return STATUS_SUCCESS;
}

NTSTATUS vio_find_queues(VioDevice* d, Virtqueue* queues[2]) {
    USHORT vector = d->system_ops->msix_vector_of(d->context, -1);
    if (vector != VIRTIO_MSI_NO_VECTOR && d->device_ops->config_vector_set(d, vector) == VIRTIO_MSI_NO_VECTOR) {
        vio_delete_queues(d);
        return STATUS_DEVICE_BUSY;
    }
    for (ULONG i = 0; i < 2; ++i) {
        NTSTATUS status =
            d->device_ops->queue_setup(d, i, d->system_ops->msix_vector_of(d->context, int(i)), &queues[i]);
        if (!NT_SUCCESS(status)) {
            vio_delete_queues(d);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS virtio_query_queue_allocation(VioDevice* d, ULONG index, USHORT* size, ULONG64* ringBytes,
                                       SIZE_T* controlBytes) {
    return d->device_ops->queue_query(d, index, size, ringBytes, controlBytes);
}

void vio_add_status(VioDevice* d, UCHAR bits) {
    d->device_ops->status_write(d, UCHAR(d->device_ops->status_read(d) | bits));
}

void vio_device_ready(VioDevice* d) { vio_add_status(d, VIRTIO_STATUS_DRIVER_OK); }

void vio_device_reset(VioDevice* d) { d->device_ops->device_reset(d); }

void vio_delete_queues(VioDevice* d) {
    for (ULONG i = 0; i < d->queue_capacity; ++i) {
        if (!d->queues[i].queue) continue;
        d->device_ops->queue_delete(d, d->queues[i].queue);
        d->queues[i] = VioQueueInfo{nullptr, 0, nullptr};
    }
}

void vio_device_free_queue_table(VioDevice* d) {
    if (d->queues != d->inline_queues) d->system_ops->free_block(d->context, d->queues);
    d->queues = d->inline_queues;
    d->queue_capacity = VIO_QUEUE_TABLE_INLINE;
}

int vio_bar_of_address(const ULONG* config, ULONG64 address) {
    for (int i = 0; i < 6; ++i) {
        ULONG value = config[4 + i];
        ULONG64 base;
        if (value & 1) {
            base = value & ~ULONG64(3);
        } else {
            base = value & ~ULONG64(0xF);
            if (((value >> 1) & 3) == 2 && i < 5) {
                base |= ULONG64(config[4 + i + 1]) << 32;
                if (base == address) return i;
                ++i;
                continue;
            }
        }
        if (base == address) return i;
    }
    return -1;
}
