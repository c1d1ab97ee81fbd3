#pragma once
// The kernel-mode driver framework as the guest's filter drivers call it, declared by us: objects
// are opaque handles, configuration records are filled by the driver and read by the framework,
// and a context type is a name and a size that the framework allocates beside the object. The
// model in this folder implements these calls for tests; on Windows the framework does.
#include "platform/windows/WindowsTypes.h"

struct WDFOBJECT__;
struct WDFDRIVER__;
struct WDFDEVICE__;
struct WDFQUEUE__;
struct WDFREQUEST__;
struct WDFIOTARGET__;
struct WDFDEVICE_INIT;
using WDFOBJECT = WDFOBJECT__*;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFQUEUE = WDFQUEUE__*;
using WDFREQUEST = WDFREQUEST__*;
using WDFIOTARGET = WDFIOTARGET__*;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

constexpr ULONG FILE_DEVICE_MOUSE = 0x0F;

// A context type: the framework allocates ContextSize zeroed bytes beside the object.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char* ContextName;
    size_t ContextSize;
};

// Declares the context type `type` and `accessor(handle)`, which returns the object's context.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                              \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_##type##_TYPE_INFO = {                               \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type)};                                    \
    inline type* accessor(void* handle) {                                                              \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(static_cast<WDFOBJECT>(handle),       \
                                                                 &WDF_##type##_TYPE_INFO));            \
    }
#define WDF_GET_CONTEXT_TYPE_INFO(type) (&WDF_##type##_TYPE_INFO)

enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    void (*EvtCleanupCallback)(WDFOBJECT);
    void (*EvtDestroyCallback)(WDFOBJECT);
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
    *attributes = WDF_OBJECT_ATTRIBUTES{};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}
inline void WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(WDF_OBJECT_ATTRIBUTES* attributes,
                                                    const WDF_OBJECT_CONTEXT_TYPE_INFO* type) {
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);
    attributes->ContextTypeInfo = type;
}

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER, PWDFDEVICE_INIT);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER);

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
    *config = WDF_DRIVER_CONFIG{};
    config->Size = sizeof(WDF_DRIVER_CONFIG);
    config->EvtDriverDeviceAdd = deviceAdd;
}

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
};
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = void (*)(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG);

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    ULONG NumberOfPresentedRequests;  // 0: no limit
};
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
    *config = WDF_IO_QUEUE_CONFIG{};
    config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    config->DispatchType = dispatch;
    config->PowerManaged = WdfUseDefault;
    config->DefaultQueue = 1;
}

enum WDF_REQUEST_SEND_OPTIONS_FLAGS : ULONG {
    WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1,
    WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2,
    WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4,
    WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8,
};
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    int64_t Timeout;
};
inline void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS* options, ULONG flags) {
    *options = WDF_REQUEST_SEND_OPTIONS{};
    options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    options->Flags = flags;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DRIVER_CONFIG* config, WDFDRIVER* driver);
void WdfFdoInitSetFilter(PWDFDEVICE_INIT init);
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG deviceType);
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes, WDFDEVICE* device);
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config, const WDF_OBJECT_ATTRIBUTES* attributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
void* WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* type);
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumLength, PVOID* buffer, size_t* length);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, const WDF_REQUEST_SEND_OPTIONS* options);
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT deviceObject);
