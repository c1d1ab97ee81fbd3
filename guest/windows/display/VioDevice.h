#pragma once
// The virtio PCI transport: the device-status handshake, feature negotiation, the device
// configuration and the two queues (0 control, 1 cursor), over the modern vendor capabilities.
// It knows nothing of the graphics kernel: every system service comes from the adapter's table.
#include "guest/windows/display/Virtqueue.h"

struct VioPlatformOps {
    UCHAR (*reg_read8)(ULONG_PTR address);
    USHORT (*reg_read16)(ULONG_PTR address);
    ULONG (*reg_read32)(ULONG_PTR address);
    void (*reg_write8)(ULONG_PTR address, UCHAR value);
    void (*reg_write16)(ULONG_PTR address, USHORT value);
    void (*reg_write32)(ULONG_PTR address, ULONG value);
    void* (*alloc_contiguous)(void* context, SIZE_T size);
    void (*free_contiguous)(void* context, void* address);
    ULONG64 (*phys_addr_of)(void* context, void* address);
    void* (*alloc_block)(void* context, SIZE_T size);
    void (*free_block)(void* context, void* address);
    int (*pci_cfg_read8)(void* context, int offset, UCHAR* value);
    int (*pci_cfg_read16)(void* context, int offset, USHORT* value);
    int (*pci_cfg_read32)(void* context, int offset, ULONG* value);
    ULONG64 (*bar_length)(void* context, int bar);
    void* (*map_bar_range)(void* context, int bar, ULONG64 offset, ULONG64 length);
    USHORT (*msix_vector_of)(void* context, int queueIndex);
    void (*sleep_ms)(void* context, ULONG milliseconds);
};

struct VioDevice;

struct VioDeviceOps {
    void (*cfg_read)(VioDevice* device, ULONG offset, void* buffer, ULONG length);
    void (*cfg_write)(VioDevice* device, ULONG offset, const void* buffer, ULONG length);
    ULONG (*cfg_generation)(VioDevice* device);
    UCHAR (*status_read)(VioDevice* device);
    void (*status_write)(VioDevice* device, UCHAR status);
    void (*device_reset)(VioDevice* device);
    ULONG64 (*features_read)(VioDevice* device);
    NTSTATUS (*features_write)(VioDevice* device, ULONG64 features);
    USHORT (*config_vector_set)(VioDevice* device, USHORT vector);
    USHORT (*queue_vector_set)(VioDevice* device, Virtqueue* queue, USHORT vector);
    NTSTATUS (*queue_query)(VioDevice* device, ULONG index, USHORT* size, ULONG64* ringBytes, SIZE_T* controlBytes);
    NTSTATUS (*queue_setup)(VioDevice* device, ULONG index, USHORT vector, Virtqueue** queue);
    void (*queue_delete)(VioDevice* device, Virtqueue* queue);
};

struct VioQueueInfo {
    Virtqueue* queue;
    USHORT size;
    void* ring;
};

constexpr int VIO_QUEUE_TABLE_INLINE = 8;

struct VioDevice {
    UCHAR* legacy_base;
    bool msix_used;
    bool event_index;
    bool packed_ring;
    const VioDeviceOps* device_ops;
    const VioPlatformOps* system_ops;
    void* context;
    UCHAR* isr;
    UCHAR* common;
    UCHAR* device_config;
    UCHAR* notify_base;
    ULONG notify_capability;
    ULONG notify_multiplier;
    ULONG64 device_config_length;
    ULONG64 notify_length;
    ULONG queue_capacity;
    VioQueueInfo* queues;
    VioQueueInfo inline_queues[VIO_QUEUE_TABLE_INLINE];
    bool host_memory_present;
    UCHAR host_memory_bar;
    ULONG64 host_memory_offset;
    ULONG64 host_memory_length;
};

// Device status bits.
constexpr UCHAR VIRTIO_STATUS_ACKNOWLEDGE = 1;
constexpr UCHAR VIRTIO_STATUS_DRIVER = 2;
constexpr UCHAR VIRTIO_STATUS_DRIVER_OK = 4;
constexpr UCHAR VIRTIO_STATUS_FEATURES_OK = 8;
constexpr UCHAR VIRTIO_STATUS_FAILED = 0x80;
constexpr USHORT VIRTIO_MSI_NO_VECTOR = 0xFFFF;
constexpr int VIRTIO_F_VERSION_1 = 32;
constexpr int VIRTIO_F_EVENT_IDX = 29;
constexpr int VIRTIO_F_RING_PACKED = 34;

NTSTATUS vio_device_init(VioDevice* device, const VioPlatformOps* ops, void* context, bool msixUsed);
ULONG64 vio_get_device_features(VioDevice* device);
NTSTATUS vio_set_driver_features(VioDevice* device, ULONG64 features);
NTSTATUS vio_read_config_dword(VioDevice* device, ULONG offset, ULONG* value);
NTSTATUS vio_find_queues(VioDevice* device, Virtqueue* queues[2]);
NTSTATUS virtio_query_queue_allocation(VioDevice* device, ULONG index, USHORT* size, ULONG64* ringBytes,
                                       SIZE_T* controlBytes);
void vio_device_ready(VioDevice* device);
void vio_add_status(VioDevice* device, UCHAR bits);
void vio_device_reset(VioDevice* device);
void vio_delete_queues(VioDevice* device);
void vio_device_free_queue_table(VioDevice* device);
int vio_bar_of_address(const ULONG* configDwords, ULONG64 address);
