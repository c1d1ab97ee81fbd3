#pragma once
// The Windows graphics kernel's display-miniport interface as a display driver sees it, declared
// by us: the table of entry points a driver registers at load, in the order of its members, and
// the start-up routine that takes it. The model's GraphicsKernel calls these entry points as
// Windows does; on Windows the graphics kernel does. Only freestanding headers here.
#include "platform/windows/KernelServices.h"

extern "C" {

constexpr ULONG DXGKDDI_INTERFACE_VERSION_WDDM2_2 = 0x700A;

using PFN_GENERIC_DDI = PVOID;  // an entry point this driver does not register yet

using PDXGKDDI_ADD_DEVICE = NTSTATUS (*)(PDEVICE_OBJECT physicalDeviceObject, PVOID* miniportDeviceContext);
using PDXGKDDI_REMOVE_DEVICE = NTSTATUS (*)(PVOID miniportDeviceContext);
using PDXGKDDI_DISPATCH_IO_REQUEST = NTSTATUS (*)(PVOID miniportDeviceContext, ULONG viewIndex, PVOID request);
using PDXGKDDI_UNLOAD = VOID (*)();

// The entry points, in the order Windows lays them out; members left null are not offered.
struct DRIVER_INITIALIZATION_DATA {
    ULONG Version;
    PDXGKDDI_ADD_DEVICE DxgkDdiAddDevice;
    PFN_GENERIC_DDI DxgkDdiStartDevice;  // see PDXGKDDI_START_DEVICE below
    PFN_GENERIC_DDI DxgkDdiStopDevice;
    PDXGKDDI_REMOVE_DEVICE DxgkDdiRemoveDevice;
    PDXGKDDI_DISPATCH_IO_REQUEST DxgkDdiDispatchIoRequest;
    PFN_GENERIC_DDI DxgkDdiInterruptRoutine;
    PFN_GENERIC_DDI DxgkDdiDpcRoutine;
    PFN_GENERIC_DDI DxgkDdiQueryChildRelations;
    PFN_GENERIC_DDI DxgkDdiQueryChildStatus;
    PFN_GENERIC_DDI DxgkDdiQueryDeviceDescriptor;
    PFN_GENERIC_DDI DxgkDdiSetPowerState;
    PFN_GENERIC_DDI DxgkDdiNotifyAcpiEvent;
    PFN_GENERIC_DDI DxgkDdiResetDevice;
    PDXGKDDI_UNLOAD DxgkDdiUnload;
    PFN_GENERIC_DDI DxgkDdiQueryInterface;
    PFN_GENERIC_DDI DxgkDdiControlEtwLogging;
    PFN_GENERIC_DDI DxgkDdiQueryAdapterInfo;
    PFN_GENERIC_DDI DxgkDdiCreateDevice;
    PFN_GENERIC_DDI DxgkDdiCreateAllocation;
    PFN_GENERIC_DDI DxgkDdiDestroyAllocation;
    PFN_GENERIC_DDI DxgkDdiDescribeAllocation;
    PFN_GENERIC_DDI DxgkDdiGetStandardAllocationDriverData;
    PFN_GENERIC_DDI DxgkDdiAcquireSwizzlingRange;
    PFN_GENERIC_DDI DxgkDdiReleaseSwizzlingRange;
    PFN_GENERIC_DDI DxgkDdiPatch;
    PFN_GENERIC_DDI DxgkDdiSubmitCommand;
    PFN_GENERIC_DDI DxgkDdiPreemptCommand;
    PFN_GENERIC_DDI DxgkDdiBuildPagingBuffer;
    PFN_GENERIC_DDI DxgkDdiSetPalette;
    PFN_GENERIC_DDI DxgkDdiSetPointerPosition;
    PFN_GENERIC_DDI DxgkDdiSetPointerShape;
    PFN_GENERIC_DDI DxgkDdiResetFromTimeout;
    PFN_GENERIC_DDI DxgkDdiRestartFromTimeout;
    PFN_GENERIC_DDI DxgkDdiEscape;
    PFN_GENERIC_DDI DxgkDdiCollectDbgInfo;
    PFN_GENERIC_DDI DxgkDdiQueryCurrentFence;
    PFN_GENERIC_DDI DxgkDdiIsSupportedVidPn;
    PFN_GENERIC_DDI DxgkDdiRecommendFunctionalVidPn;
    PFN_GENERIC_DDI DxgkDdiEnumVidPnCofuncModality;
    PFN_GENERIC_DDI DxgkDdiSetVidPnSourceAddress;
    PFN_GENERIC_DDI DxgkDdiSetVidPnSourceVisibility;
    PFN_GENERIC_DDI DxgkDdiCommitVidPn;
    PFN_GENERIC_DDI DxgkDdiUpdateActiveVidPnPresentPath;
    PFN_GENERIC_DDI DxgkDdiRecommendMonitorModes;
    PFN_GENERIC_DDI DxgkDdiRecommendVidPnTopology;
    PFN_GENERIC_DDI DxgkDdiGetScanLine;
    PFN_GENERIC_DDI DxgkDdiStopCapture;
    PFN_GENERIC_DDI DxgkDdiControlInterrupt;
    PFN_GENERIC_DDI DxgkDdiCreateOverlay;
    PFN_GENERIC_DDI DxgkDdiDestroyDevice;
    PFN_GENERIC_DDI DxgkDdiOpenAllocation;
    PFN_GENERIC_DDI DxgkDdiCloseAllocation;
    PFN_GENERIC_DDI DxgkDdiRender;
    PFN_GENERIC_DDI DxgkDdiPresent;
    PFN_GENERIC_DDI DxgkDdiUpdateOverlay;
    PFN_GENERIC_DDI DxgkDdiFlipOverlay;
    PFN_GENERIC_DDI DxgkDdiDestroyOverlay;
    PFN_GENERIC_DDI DxgkDdiCreateContext;
    PFN_GENERIC_DDI DxgkDdiDestroyContext;
    PFN_GENERIC_DDI DxgkDdiLinkDevice;
    PFN_GENERIC_DDI DxgkDdiSetDisplayPrivateDriverFormat;
    PFN_GENERIC_DDI DxgkDdiDescribePageTable;
    PFN_GENERIC_DDI DxgkDdiUpdatePageTable;
    PFN_GENERIC_DDI DxgkDdiUpdatePageDirectory;
    PFN_GENERIC_DDI DxgkDdiMovePageDirectory;
    PFN_GENERIC_DDI DxgkDdiSubmitRender;
    PFN_GENERIC_DDI DxgkDdiCreateAllocation2;
    PFN_GENERIC_DDI DxgkDdiRenderKm;
    PFN_GENERIC_DDI Reserved;
    PFN_GENERIC_DDI DxgkDdiQueryVidPnHWCapability;
    PFN_GENERIC_DDI DxgkDdiQueryDependentEngineGroup;
    PFN_GENERIC_DDI DxgkDdiQueryEngineStatus;
    PFN_GENERIC_DDI DxgkDdiResetEngine;
    PFN_GENERIC_DDI DxgkDdiStopDeviceAndReleasePostDisplayOwnership;
    PFN_GENERIC_DDI DxgkDdiSystemDisplayEnable;
    PFN_GENERIC_DDI DxgkDdiSystemDisplayWrite;
    PFN_GENERIC_DDI DxgkDdiCancelCommand;
    PFN_GENERIC_DDI DxgkDdiGetChildContainerId;
    PFN_GENERIC_DDI DxgkDdiPowerRuntimeControlRequest;
    PFN_GENERIC_DDI DxgkDdiSetVidPnSourceAddressWithMultiPlaneOverlay;
    PFN_GENERIC_DDI DxgkDdiNotifySurpriseRemoval;
    PFN_GENERIC_DDI DxgkDdiGetNodeMetadata;
    PFN_GENERIC_DDI DxgkDdiSetPowerPState;
    PFN_GENERIC_DDI DxgkDdiControlInterrupt2;
    PFN_GENERIC_DDI DxgkDdiCheckMultiPlaneOverlaySupport;
    PFN_GENERIC_DDI DxgkDdiCalibrateGpuClock;
    PFN_GENERIC_DDI DxgkDdiFormatHistoryBuffer;
    PFN_GENERIC_DDI DxgkDdiRenderGdi;
    PFN_GENERIC_DDI DxgkDdiSubmitCommandVirtual;
    PFN_GENERIC_DDI DxgkDdiSetRootPageTable;
    PFN_GENERIC_DDI DxgkDdiGetRootPageTableSize;
    PFN_GENERIC_DDI DxgkDdiMapCpuHostAperture;
    PFN_GENERIC_DDI DxgkDdiUnmapCpuHostAperture;
    PFN_GENERIC_DDI DxgkDdiCheckMultiPlaneOverlaySupport2;
    PFN_GENERIC_DDI DxgkDdiCreateProcess;
    PFN_GENERIC_DDI DxgkDdiDestroyProcess;
    PFN_GENERIC_DDI DxgkDdiSetVidPnSourceAddressWithMultiPlaneOverlay2;
    PFN_GENERIC_DDI Reserved1;
    PFN_GENERIC_DDI Reserved2;
    PFN_GENERIC_DDI DxgkDdiPowerRuntimeSetDeviceHandle;
    PFN_GENERIC_DDI DxgkDdiSetStablePowerState;
};

NTSTATUS DxgkInitialize(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                        DRIVER_INITIALIZATION_DATA* initializationData);

}  // extern "C"

extern "C" {

// Resource descriptors of a device's translated resource list.
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr UCHAR CmResourceTypeMemoryLarge = 7;
constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 2;
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
    } u;
};
struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
struct CM_FULL_RESOURCE_DESCRIPTOR {
    ULONG InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};

struct DXGK_DEVICE_INFO {
    PVOID MiniportDeviceContext;
    PDEVICE_OBJECT PhysicalDeviceObject;
    UNICODE_STRING DeviceRegistryPath;
    CM_RESOURCE_LIST* TranslatedResourceList;
    LARGE_INTEGER SystemMemorySize;
    PHYSICAL_ADDRESS HighestPhysicalAddress;
    PHYSICAL_ADDRESS AgpApertureBase;
    SIZE_T AgpApertureSize;
};
struct LUID {
    ULONG LowPart;
    LONG HighPart;
};
struct DXGK_START_INFO {
    ULONG RequiredDmaQueueEntry;
    PVOID AdapterGuid[2];
    LUID AdapterLuid;
};

constexpr ULONG DXGK_WHICHSPACE_CONFIG = 0;
using PDXGK_SYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID context);
enum DXGK_CHILD_STATUS_TYPE { StatusUninitialized = 0, StatusConnection = 1, StatusRotation = 2 };
struct DXGK_CHILD_STATUS {
    DXGK_CHILD_STATUS_TYPE Type;
    ULONG ChildUid;
    struct {
        BOOLEAN Connected;
    } HotPlug;
};

struct DXGKRNL_INTERFACE {
    ULONG Size;
    ULONG Version;
    PVOID DeviceHandle;
    NTSTATUS (*DxgkCbGetDeviceInformation)(PVOID deviceHandle, DXGK_DEVICE_INFO* info);
    NTSTATUS (*DxgkCbReadDeviceSpace)(PVOID deviceHandle, ULONG space, PVOID buffer, ULONG offset, ULONG length,
                                      PULONG bytesRead);
    NTSTATUS (*DxgkCbMapMemory)(PVOID deviceHandle, PHYSICAL_ADDRESS translated, ULONG length, BOOLEAN inIoSpace,
                                BOOLEAN mapToUserMode, MEMORY_CACHING_TYPE caching, PVOID* virtualAddress);
    NTSTATUS (*DxgkCbUnmapMemory)(PVOID deviceHandle, PVOID virtualAddress);
    NTSTATUS (*DxgkCbSynchronizeExecution)(PVOID deviceHandle, PDXGK_SYNCHRONIZE_ROUTINE routine, PVOID context,
                                           ULONG messageNumber, BOOLEAN* returnValue);
    NTSTATUS (*DxgkCbIndicateChildStatus)(PVOID deviceHandle, DXGK_CHILD_STATUS* status);
};

}  // extern "C"

extern "C" {

// The start, stop and child entry points, as the graphics kernel calls them.
using PDXGKDDI_START_DEVICE = NTSTATUS (*)(PVOID context, DXGK_START_INFO* startInfo, DXGKRNL_INTERFACE* dxgkInterface,
                                           PULONG numberOfVideoPresentSources, PULONG numberOfChildren);
using PDXGKDDI_STOP_DEVICE = NTSTATUS (*)(PVOID context);

enum DXGK_CHILD_DEVICE_TYPE { TypeUninitialized = 0, TypeVideoOutput = 1, TypeOther = 2 };
enum DXGK_CHILD_DEVICE_HPD_AWARENESS {
    HpdAwarenessUninitialized = 0,
    HpdAwarenessAlwaysConnected = 1,
    HpdAwarenessNone = 2,
    HpdAwarenessPolled = 3,
    HpdAwarenessInterruptible = 4,
};
constexpr LONG D3DKMDT_VOT_OTHER = -1;
constexpr LONG D3DKMDT_VOT_INTERNAL = LONG(0x80000000);
constexpr LONG D3DKMDT_MOA_NONE = 1;
struct DXGK_CHILD_DESCRIPTOR {
    DXGK_CHILD_DEVICE_TYPE ChildDeviceType;
    struct {
        LONG InterfaceTechnology;
        LONG MonitorOrientationAwareness;
        BOOLEAN SupportsSdtvModes;
    } ChildCapabilities;
    DXGK_CHILD_DEVICE_HPD_AWARENESS HpdAwareness;
    ULONG AcpiUid;
    ULONG ChildUid;
};
static_assert(sizeof(DXGK_CHILD_DESCRIPTOR) == 28, "a child descriptor is 28 bytes");
struct DXGK_DEVICE_DESCRIPTOR {
    ULONG DescriptorOffset;
    ULONG DescriptorLength;
    PVOID DescriptorBuffer;
};
constexpr NTSTATUS STATUS_GRAPHICS_CHILD_DESCRIPTOR_NOT_SUPPORTED = NTSTATUS(0xC01E0500);
constexpr NTSTATUS STATUS_MONITOR_NO_MORE_DESCRIPTOR_DATA = NTSTATUS(0xC01D0003);
using PDXGKDDI_QUERY_CHILD_RELATIONS = NTSTATUS (*)(PVOID context, DXGK_CHILD_DESCRIPTOR* relations, ULONG size);
using PDXGKDDI_QUERY_CHILD_STATUS = NTSTATUS (*)(PVOID context, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
using PDXGKDDI_QUERY_DEVICE_DESCRIPTOR = NTSTATUS (*)(PVOID context, ULONG childUid, DXGK_DEVICE_DESCRIPTOR* descriptor);

}  // extern "C"
