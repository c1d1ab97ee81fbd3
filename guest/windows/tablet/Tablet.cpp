#include "guest/windows/tablet/Tablet.h"

extern "C" NTSTATUS TabletDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TabletEvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
}

NTSTATUS TabletEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
    WdfFdoInitSetFilter(deviceInit);
    WdfDeviceInitSetDeviceType(deviceInit, FILE_DEVICE_MOUSE);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDF_GET_CONTEXT_TYPE_INFO(TABLET_CONTEXT));
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoInternalDeviceControl = TabletEvtIoInternalDeviceControl;
    return WdfIoQueueCreate(device, &queueConfig, nullptr, nullptr);
}

namespace {

// Passes a request to the port driver below as it came; a request the target won't take is
// completed with the status the framework gave it.
void forward(WDFREQUEST request, WDFDEVICE device) {
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(device), &options))
        WdfRequestComplete(request, WdfRequestGetStatus(request));
}

}  // namespace

void TabletEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG ioControlCode) {
    WDFDEVICE device = WdfIoQueueGetDevice(queue);
    TABLET_CONTEXT* context = TabletGetContext(device);

    switch (ioControlCode) {
    case IOCTL_INTERNAL_MOUSE_CONNECT: {
        // The stack is hooked once; a second class driver would take the first one's packets.
        if (context->UpperConnectData.ClassService != nullptr) {
            WdfRequestComplete(request, STATUS_SHARING_VIOLATION);
            return;
        }
        PVOID buffer = nullptr;
        size_t length = 0;
        NTSTATUS status = WdfRequestRetrieveInputBuffer(request, sizeof(CONNECT_DATA), &buffer, &length);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request, status);
            return;
        }
        CONNECT_DATA* connect = static_cast<CONNECT_DATA*>(buffer);
        context->UpperConnectData = *connect;
        connect->ClassDeviceObject = WdfDeviceWdmGetDeviceObject(device);
        connect->ClassService = reinterpret_cast<PVOID>(&TabletServiceCallback);
        forward(request, device);
        return;
    }
    case IOCTL_INTERNAL_MOUSE_DISCONNECT:
        // The connection is never undone: the class driver keeps its packets through us.
        WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED);
        return;
    default:
        forward(request, device);
        return;
    }
}

void TabletServiceCallback(PDEVICE_OBJECT deviceObject, PMOUSE_INPUT_DATA inputDataStart,
                           PMOUSE_INPUT_DATA inputDataEnd, PULONG inputDataConsumed) {
    TABLET_CONTEXT* context = TabletGetContext(WdfWdmDeviceGetWdfDeviceHandle(deviceObject));
    for (PMOUSE_INPUT_DATA packet = inputDataStart; packet < inputDataEnd; ++packet)
        if (packet->Flags & MOUSE_MOVE_ABSOLUTE) packet->Flags |= MOUSE_VIRTUAL_DESKTOP;
    auto classService = reinterpret_cast<PSERVICE_CALLBACK_ROUTINE>(context->UpperConnectData.ClassService);
    classService(context->UpperConnectData.ClassDeviceObject, inputDataStart, inputDataEnd, inputDataConsumed);
}
