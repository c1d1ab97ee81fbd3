#pragma once
// guestgpu3d's entry point and the display-miniport entry points it registers with the graphics
// kernel.
#include "platform/windows/Dxgk.h"

extern "C" {
NTSTATUS GuestGpu3DDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);

NTSTATUS GuestGpu3DAddDevice(PDEVICE_OBJECT physicalDeviceObject, PVOID* miniportDeviceContext);
NTSTATUS GuestGpu3DRemoveDevice(PVOID miniportDeviceContext);
NTSTATUS GuestGpu3DDispatchIoRequest(PVOID miniportDeviceContext, ULONG viewIndex, PVOID request);
VOID GuestGpu3DUnload();
NTSTATUS GuestGpu3DStartDevice(PVOID context, DXGK_START_INFO* startInfo, DXGKRNL_INTERFACE* dxgkInterface,
                               PULONG numberOfVideoPresentSources, PULONG numberOfChildren);
NTSTATUS GuestGpu3DStopDevice(PVOID context);
NTSTATUS GuestGpu3DQueryChildRelations(PVOID context, DXGK_CHILD_DESCRIPTOR* relations, ULONG size);
NTSTATUS GuestGpu3DQueryChildStatus(PVOID context, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
NTSTATUS GuestGpu3DQueryDeviceDescriptor(PVOID context, ULONG childUid, DXGK_DEVICE_DESCRIPTOR* descriptor);

// The bus driver's PnP entry is hooked once per driver; the hook serves the last adapter added.
extern PDRIVER_DISPATCH g_VioGpuSavedPnpDispatch;
extern PDEVICE_OBJECT g_VioGpuPatchedPdo;
NTSTATUS PnpDispatchHook(PDEVICE_OBJECT deviceObject, PIRP irp);
}

void PatchPnpDispatch(PDEVICE_OBJECT physicalDeviceObject);
void UnpatchPnpDispatch(PDEVICE_OBJECT physicalDeviceObject);
