#pragma once
// briseltablet: a filter in the guest's mouse stack, between the mouse class driver above and the
// pointing device's port driver below, that marks every absolute move as a move over the whole
// virtual desktop, so that the tablet's coordinates span every display rather than the primary one.
#include "platform/windows/Kmdf.h"
#include "platform/windows/Mouse.h"

// The device context: the class driver's connect record as it came down.
struct TABLET_CONTEXT {
    CONNECT_DATA UpperConnectData;
};
static_assert(sizeof(TABLET_CONTEXT) == 16, "the context is the class driver's connect record");

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TABLET_CONTEXT, TabletGetContext)

extern "C" NTSTATUS TabletDriverEntry(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath);
NTSTATUS TabletEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
void TabletEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                      size_t inputBufferLength, ULONG ioControlCode);
void TabletServiceCallback(PDEVICE_OBJECT deviceObject, PMOUSE_INPUT_DATA inputDataStart,
                           PMOUSE_INPUT_DATA inputDataEnd, PULONG inputDataConsumed);
