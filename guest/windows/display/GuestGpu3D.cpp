#include "guest/windows/display/GuestGpu3D.h"

#include "guest/windows/display/DebugPrint.h"
#include "guest/windows/display/VioGpuAdapter.h"

extern "C" {
PDRIVER_DISPATCH g_VioGpuSavedPnpDispatch = nullptr;
PDEVICE_OBJECT g_VioGpuPatchedPdo = nullptr;
}

namespace {

constexpr WCHAR kParametersKey[] = u"\\Parameters";
constexpr WCHAR kDebugLevelValue[] = u"DebugLevel";
constexpr WCHAR kQueryRoutineEx[] = u"RtlQueryRegistryValuesEx";

// DebugLevel from <service key>\Parameters; anything missing leaves the level at 0.
void VioGpuReadDriverParameters(PCUNICODE_STRING registryPath) {
    if (!registryPath || !registryPath->Buffer) return;
    const SIZE_T pathChars = registryPath->Length / sizeof(WCHAR);
    const SIZE_T suffixChars = sizeof(kParametersKey) / sizeof(WCHAR);  // with its terminating zero
    auto* path = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(PagedPool, (pathChars + suffixChars) * sizeof(WCHAR), VIOGPU_REGISTRY_PATH_TAG));
    if (!path) return;
    for (SIZE_T i = 0; i < pathChars; ++i) path[i] = registryPath->Buffer[i];
    for (SIZE_T i = 0; i < suffixChars; ++i) path[pathChars + i] = kParametersKey[i];

    ULONG level = 0;
    ULONG defaultLevel = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = kDebugLevelValue;
    table[0].EntryContext = &level;
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].DefaultData = &defaultLevel;
    table[0].DefaultLength = sizeof(ULONG);

    UNICODE_STRING routineName;
    routineName.Buffer = const_cast<WCHAR*>(kQueryRoutineEx);
    routineName.Length = USHORT(sizeof(kQueryRoutineEx) - sizeof(WCHAR));
    routineName.MaximumLength = USHORT(sizeof(kQueryRoutineEx));
    auto query = reinterpret_cast<PFN_RTL_QUERY_REGISTRY_VALUES>(MmGetSystemRoutineAddress(&routineName));
    if (!query) query = &RtlQueryRegistryValues;
    NTSTATUS status = query(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr);
    ExFreePoolWithTag(path, VIOGPU_REGISTRY_PATH_TAG);
    if (NT_SUCCESS(status) && level != 0) g_VioGpuDebugLevel = LONG(level);
}

}  // namespace

extern "C" NTSTATUS GuestGpu3DDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    g_VioGpuDebugLevel = 0;
    VioGpuReadDriverParameters(registryPath);

    DRIVER_INITIALIZATION_DATA data = {};
    data.Version = DXGKDDI_INTERFACE_VERSION_WDDM2_2;
    data.DxgkDdiAddDevice = &GuestGpu3DAddDevice;
    data.DxgkDdiStartDevice = reinterpret_cast<PFN_GENERIC_DDI>(&GuestGpu3DStartDevice);
    data.DxgkDdiStopDevice = reinterpret_cast<PFN_GENERIC_DDI>(&GuestGpu3DStopDevice);
    data.DxgkDdiRemoveDevice = &GuestGpu3DRemoveDevice;
    data.DxgkDdiDispatchIoRequest = &GuestGpu3DDispatchIoRequest;
    data.DxgkDdiQueryChildRelations = reinterpret_cast<PFN_GENERIC_DDI>(&GuestGpu3DQueryChildRelations);
    data.DxgkDdiQueryChildStatus = reinterpret_cast<PFN_GENERIC_DDI>(&GuestGpu3DQueryChildStatus);
    data.DxgkDdiQueryDeviceDescriptor = reinterpret_cast<PFN_GENERIC_DDI>(&GuestGpu3DQueryDeviceDescriptor);
    data.DxgkDdiUnload = &GuestGpu3DUnload;

    NTSTATUS status = DxgkInitialize(driverObject, registryPath, &data);
    if (!NT_SUCCESS(status)) VIOGPU_LOG(2, "DxgkInitialize failed with Status: 0x%X\n", status);
    VIOGPU_LOG(5, "<--- %s\n", "DriverEntry");
    return status;
}

extern "C" NTSTATUS GuestGpu3DAddDevice(PDEVICE_OBJECT physicalDeviceObject, PVOID* miniportDeviceContext) {
    VIOGPU_LOG(5, "---> %s\n", "GuestGpu3DAddDevice");
    if (!physicalDeviceObject || !miniportDeviceContext) {
        VIOGPU_LOG(2, "One of pPhysicalDeviceObject (%p), ppDeviceContext (%p) is NULL", physicalDeviceObject,
                   miniportDeviceContext);
        return STATUS_INVALID_PARAMETER;
    }
    *miniportDeviceContext = nullptr;
    VioGpuAdapter* adapter = new VioGpuAdapter(physicalDeviceObject);
    if (!adapter) {
        VIOGPU_LOG(2, "pAdapter failed to be allocated");
        return STATUS_NO_MEMORY;
    }
    *miniportDeviceContext = adapter;
    PatchPnpDispatch(physicalDeviceObject);
    VIOGPU_LOG(1, "<--- %s ppDeviceContext = %p\n", "GuestGpu3DAddDevice", adapter);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS GuestGpu3DRemoveDevice(PVOID miniportDeviceContext) {
    VIOGPU_LOG(1, "---> %s 0x%p\n", "GuestGpu3DRemoveDevice", miniportDeviceContext);
    if (VioGpuAdapter* adapter = VioGpuAdapter::FromContext(miniportDeviceContext, "GuestGpu3DRemoveDevice")) {
        UnpatchPnpDispatch(adapter->PhysicalDeviceObject());
        delete adapter;
    }
    VIOGPU_LOG(1, "<--- %s\n", "GuestGpu3DRemoveDevice");
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS GuestGpu3DDispatchIoRequest(PVOID miniportDeviceContext, ULONG viewIndex, PVOID request) {
    VIOGPU_LOG(5, "<---> %s\n", "GuestGpu3DDispatchIoRequest");
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(miniportDeviceContext, "GuestGpu3DDispatchIoRequest");
    if (!adapter) return STATUS_INVALID_PARAMETER;
    return adapter->DispatchIoRequest(viewIndex, request);
}

extern "C" NTSTATUS GuestGpu3DStartDevice(PVOID context, DXGK_START_INFO* startInfo, DXGKRNL_INTERFACE* dxgkInterface,
                                          PULONG numberOfVideoPresentSources, PULONG numberOfChildren) {
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(context, "GuestGpu3DStartDevice");
    if (!adapter) return STATUS_INVALID_PARAMETER;
    return adapter->StartDevice(startInfo, dxgkInterface, numberOfVideoPresentSources, numberOfChildren);
}

extern "C" NTSTATUS GuestGpu3DStopDevice(PVOID context) {
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(context, "GuestGpu3DStopDevice");
    if (!adapter) return STATUS_INVALID_PARAMETER;
    return adapter->StopDevice();
}

extern "C" NTSTATUS GuestGpu3DQueryChildRelations(PVOID context, DXGK_CHILD_DESCRIPTOR* relations, ULONG size) {
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(context, "GuestGpu3DQueryChildRelations");
    if (!adapter || !relations) return STATUS_INVALID_PARAMETER;
    return adapter->QueryChildRelations(relations, size);
}

extern "C" NTSTATUS GuestGpu3DQueryChildStatus(PVOID context, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive) {
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(context, "GuestGpu3DQueryChildStatus");
    if (!adapter || !status) return STATUS_INVALID_PARAMETER;
    return adapter->QueryChildStatus(status, nonDestructive);
}

extern "C" NTSTATUS GuestGpu3DQueryDeviceDescriptor(PVOID context, ULONG childUid, DXGK_DEVICE_DESCRIPTOR* descriptor) {
    VioGpuAdapter* adapter = VioGpuAdapter::FromContext(context, "GuestGpu3DQueryDeviceDescriptor");
    if (!adapter || !descriptor) return STATUS_INVALID_PARAMETER;
    return adapter->QueryDeviceDescriptor(childUid, descriptor);
}

extern "C" VOID GuestGpu3DUnload() { VIOGPU_LOG(4, "<--> %s\n", "GuestGpu3DUnload"); }

void PatchPnpDispatch(PDEVICE_OBJECT physicalDeviceObject) {
    g_VioGpuPatchedPdo = physicalDeviceObject;
    if (g_VioGpuSavedPnpDispatch) return;
    VIOGPU_LOG(5, "Patching IRP_MJ_PNP to workaround double display bug\n");
    PDRIVER_OBJECT bus = physicalDeviceObject->DriverObject;
    g_VioGpuSavedPnpDispatch = bus->MajorFunction[IRP_MJ_PNP];
    bus->MajorFunction[IRP_MJ_PNP] = &PnpDispatchHook;
}

void UnpatchPnpDispatch(PDEVICE_OBJECT physicalDeviceObject) {
    if (!g_VioGpuSavedPnpDispatch) return;
    PDRIVER_OBJECT bus = physicalDeviceObject->DriverObject;
    if (bus->MajorFunction[IRP_MJ_PNP] != &PnpDispatchHook) {
        VIOGPU_LOG(2, "IRP_MJ_PNP was re-patched by another driver, leaving it alone\n");
        return;
    }
    VIOGPU_LOG(5, "Removing IRP_MJ_PNP patch\n");
    bus->MajorFunction[IRP_MJ_PNP] = g_VioGpuSavedPnpDispatch;
    g_VioGpuSavedPnpDispatch = nullptr;
    g_VioGpuPatchedPdo = nullptr;
}

// Every request goes on to the bus driver's own routine.
extern "C" NTSTATUS PnpDispatchHook(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return g_VioGpuSavedPnpDispatch(deviceObject, irp);
}
