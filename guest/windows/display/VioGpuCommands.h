#pragma once
// The virtio-gpu requests the driver builds, laid out as the device reads them (little-endian,
// every field the driver does not fill is zero).
#include "platform/windows/KernelServices.h"

enum VirtioGpuCommand : ULONG {
    VIRTIO_GPU_CMD_GET_DISPLAY_INFO = 0x100,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_2D = 0x101,
    VIRTIO_GPU_CMD_RESOURCE_UNREF = 0x102,
    VIRTIO_GPU_CMD_SET_SCANOUT = 0x103,
    VIRTIO_GPU_CMD_RESOURCE_FLUSH = 0x104,
    VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D = 0x105,
    VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING = 0x106,
    VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING = 0x107,
    VIRTIO_GPU_CMD_GET_CAPSET_INFO = 0x108,
    VIRTIO_GPU_CMD_GET_CAPSET = 0x109,
    VIRTIO_GPU_CMD_GET_EDID = 0x10a,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB = 0x10c,
    VIRTIO_GPU_CMD_SET_SCANOUT_BLOB = 0x10d,
    VIRTIO_GPU_CMD_CTX_CREATE = 0x200,
    VIRTIO_GPU_CMD_CTX_DESTROY = 0x201,
    VIRTIO_GPU_CMD_CTX_ATTACH_RESOURCE = 0x202,
    VIRTIO_GPU_CMD_CTX_DETACH_RESOURCE = 0x203,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_3D = 0x204,
    VIRTIO_GPU_CMD_TRANSFER_TO_HOST_3D = 0x205,
    VIRTIO_GPU_CMD_TRANSFER_FROM_HOST_3D = 0x206,
    VIRTIO_GPU_CMD_SUBMIT_3D = 0x207,
    VIRTIO_GPU_CMD_RESOURCE_MAP_BLOB = 0x208,
    VIRTIO_GPU_CMD_RESOURCE_UNMAP_BLOB = 0x209,
    VIRTIO_GPU_CMD_UPDATE_CURSOR = 0x300,
    VIRTIO_GPU_CMD_MOVE_CURSOR = 0x301,
};

constexpr ULONG VIRTIO_GPU_RESP_OK_NODATA = 0x1100;
constexpr ULONG VIRTIO_GPU_RESP_OK_DISPLAY_INFO = 0x1101;
constexpr ULONG VIRTIO_GPU_RESP_OK_CAPSET_INFO = 0x1102;
constexpr ULONG VIRTIO_GPU_RESP_OK_CAPSET = 0x1103;
constexpr ULONG VIRTIO_GPU_RESP_OK_EDID = 0x1104;
constexpr ULONG VIRTIO_GPU_FLAG_FENCE = 1;
constexpr ULONG VIRTIO_GPU_FLAG_INFO_RING_IDX = 2;
constexpr ULONG VIRTIO_GPU_MAX_SCANOUTS = 16;

struct GpuCtrlHdr {
    ULONG type;
    ULONG flags;
    ULONG64 fence_id;
    ULONG ctx_id;
    UCHAR ring_idx;
    UCHAR padding[3];
};
struct GpuRect {
    ULONG x, y, width, height;
};
struct GpuDisplayOne {
    GpuRect r;
    ULONG enabled;
    ULONG flags;
};
struct GpuRespDisplayInfo {
    GpuCtrlHdr hdr;
    GpuDisplayOne pmodes[VIRTIO_GPU_MAX_SCANOUTS];
};
struct GpuResourceCreate2d {
    GpuCtrlHdr hdr;
    ULONG resource_id, format, width, height;
};
struct GpuResourceUnref {
    GpuCtrlHdr hdr;
    ULONG resource_id, padding;
};
struct GpuSetScanout {
    GpuCtrlHdr hdr;
    GpuRect r;
    ULONG scanout_id, resource_id;
};
struct GpuResourceFlush {
    GpuCtrlHdr hdr;
    GpuRect r;
    ULONG resource_id, padding;
};
struct GpuTransferToHost2d {
    GpuCtrlHdr hdr;
    GpuRect r;
    ULONG64 offset;
    ULONG resource_id, padding;
};
struct GpuMemEntry {
    ULONG64 addr;
    ULONG length, padding;
};
struct GpuResourceAttachBacking {
    GpuCtrlHdr hdr;
    ULONG resource_id, nr_entries;
};
struct GpuResourceDetachBacking {
    GpuCtrlHdr hdr;
    ULONG resource_id, padding;
};
struct GpuGetCapsetInfo {
    GpuCtrlHdr hdr;
    ULONG capset_index, padding;
};
struct GpuRespCapsetInfo {
    GpuCtrlHdr hdr;
    ULONG capset_id, capset_max_version, capset_max_size, padding;
};
struct GpuGetCapset {
    GpuCtrlHdr hdr;
    ULONG capset_id, capset_version;
};
struct GpuGetEdid {
    GpuCtrlHdr hdr;
    ULONG scanout, padding;
};
struct GpuRespEdid {
    GpuCtrlHdr hdr;
    ULONG size, padding;
    UCHAR edid[1024];
};
struct GpuResourceCreateBlob {
    GpuCtrlHdr hdr;
    ULONG resource_id, blob_mem, blob_flags, nr_entries;
    ULONG64 blob_id, size;
};
struct GpuSetScanoutBlob {
    GpuCtrlHdr hdr;
    GpuRect r;
    ULONG scanout_id, resource_id, width, height, format, padding;
    ULONG strides[4], offsets[4];
};
struct GpuCtxDestroy {
    GpuCtrlHdr hdr;
};
struct GpuCtxResource {
    GpuCtrlHdr hdr;
    ULONG resource_id, padding;
};
struct GpuResourceCreate3d {
    GpuCtrlHdr hdr;
    ULONG resource_id, target, format, bind, width, height, depth, array_size, last_level, nr_samples, flags,
        padding;
};
struct GpuBox {
    ULONG x, y, z, w, h, d;
};
struct GpuTransferHost3d {
    GpuCtrlHdr hdr;
    GpuBox box;
    ULONG64 offset;
    ULONG resource_id, level, stride, layer_stride;
};
struct GpuCmdSubmit {
    GpuCtrlHdr hdr;
    ULONG size, padding;
};
struct GpuResourceMapBlob {
    GpuCtrlHdr hdr;
    ULONG resource_id, padding;
    ULONG64 offset;
};
struct GpuResourceUnmapBlob {
    GpuCtrlHdr hdr;
    ULONG resource_id, padding;
};

static_assert(sizeof(GpuCtrlHdr) == 24, "header");
static_assert(sizeof(GpuRespDisplayInfo) == 408, "display information");
static_assert(sizeof(GpuResourceCreate2d) == 40 && sizeof(GpuResourceUnref) == 32, "2D resources");
static_assert(sizeof(GpuSetScanout) == 48 && sizeof(GpuResourceFlush) == 48, "scan-out and flush");
static_assert(sizeof(GpuTransferToHost2d) == 56 && sizeof(GpuResourceAttachBacking) == 32, "transfer and backing");
static_assert(sizeof(GpuMemEntry) == 16, "backing entry");
static_assert(sizeof(GpuGetCapsetInfo) == 32 && sizeof(GpuRespCapsetInfo) == 40, "capset information");
static_assert(sizeof(GpuGetCapset) == 32 && sizeof(GpuGetEdid) == 32 && sizeof(GpuRespEdid) == 1056, "capset, EDID");
static_assert(sizeof(GpuResourceCreateBlob) == 56 && sizeof(GpuSetScanoutBlob) == 96, "blobs");
static_assert(sizeof(GpuCtxResource) == 32 && sizeof(GpuResourceCreate3d) == 72, "contexts and 3D resources");
static_assert(sizeof(GpuTransferHost3d) == 72 && sizeof(GpuCmdSubmit) == 32, "3D transfer and submission");
static_assert(sizeof(GpuResourceMapBlob) == 40 && sizeof(GpuResourceUnmapBlob) == 32, "blob mapping");
