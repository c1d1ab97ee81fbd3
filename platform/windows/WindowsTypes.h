#pragma once
// The Windows base types and status codes that the guest drivers use, declared by us for both of
// their builds: the Linux one that runs them against this folder's model in tests, and the
// freestanding ARM64 Windows one (LLP64, 16-bit wide characters). Only freestanding headers here.
#include <stddef.h>
#include <stdint.h>

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using UCHAR = uint8_t;
using ULONG64 = uint64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using PVOID = void*;
using PULONG = ULONG*;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using CHAR = char;
using PCHAR = char*;
using KIRQL = UCHAR;

#define VOID void

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NTSTATUS(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NTSTATUS(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NTSTATUS(0xC0000010);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NTSTATUS(0xC0000023);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NTSTATUS(0xC0000043);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NTSTATUS(0xC000009A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NTSTATUS(0xC0000001);
constexpr NTSTATUS STATUS_NO_MEMORY = NTSTATUS(0xC0000017);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTSTATUS(0xC00000BB);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NTSTATUS(0xC000009D);
constexpr NTSTATUS STATUS_NOT_FOUND = NTSTATUS(0xC0000225);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NTSTATUS(0xC0000034);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NTSTATUS(0x80000011);
constexpr NTSTATUS STATUS_TIMEOUT = NTSTATUS(0x00000102);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// The kernel's device and driver objects, with the members drivers read: a device's driver, and a
// driver's dispatch routines by major function (a display driver hooks its bus driver's PnP entry).
struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT, PIRP);
constexpr int IRP_MJ_PNP = 0x1B;
constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;
struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;
};

struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
};
using PCUNICODE_STRING = const UNICODE_STRING*;
