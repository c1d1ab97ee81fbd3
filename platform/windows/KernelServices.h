#pragma once
// The Windows kernel's services as kernel-mode drivers call them, declared by us: pool with tags,
// spin locks, events, timers and DPCs, the debug print, registry queries and register access.
// The model in this folder implements them for tests (pool blocks filled with 0xCD and counted,
// lock order and interrupt levels checked, timers on the injectable clock); on Windows the kernel
// does. Only freestanding headers here.
#include "platform/windows/WindowsTypes.h"

#include <stdarg.h>

extern "C" {

// Pool. A block that is not zeroed on request holds 0xCD bytes, so code that reads what it never
// wrote sees a pattern, not a lucky zero.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x2;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x40;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x100;
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag);
VOID ExFreePoolWithTag(PVOID block, ULONG tag);

// Doubly linked lists with a head, as the kernel's inline helpers keep them.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void RemoveEntryList(PLIST_ENTRY entry) {
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
}
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Spin locks: acquired at DISPATCH_LEVEL, never above it.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL previous);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
KIRQL KeGetCurrentIrql();

using HANDLE = PVOID;
using PHANDLE = HANDLE*;

// Events and waits. Times are in 100 ns units; a negative time is relative to now.
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct KEVENT {
    volatile LONG State;
    LONG Type;
};
using PKEVENT = KEVENT*;
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
VOID KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN signalled);
LONG KeSetEvent(PKEVENT event, LONG increment, BOOLEAN wait);
VOID KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);
// A named notification event shared with user mode; the handle is closed with ZwClose and the
// object kept alive by references.
PKEVENT IoCreateNotificationEvent(UNICODE_STRING* name, PHANDLE handle);
VOID ObReferenceObject(PVOID object);
VOID ObDereferenceObject(PVOID object);
NTSTATUS KeWaitForSingleObject(PVOID object, ULONG reason, char mode, BOOLEAN alertable, PLARGE_INTEGER timeout);
constexpr ULONG Executive = 0;
constexpr char KernelMode = 0;

// DPCs and timers. A timer's DPC is queued when it falls due and runs at DISPATCH_LEVEL.
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = VOID (*)(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
struct KDPC {
    PKDEFERRED_ROUTINE Routine;
    PVOID Context;
    PVOID Argument1;
    PVOID Argument2;
    volatile LONG Inserted;
};
struct KTIMER {
    ULONG64 Armed;  // the kernel's timer number while set, 0 otherwise
};
using PKTIMER = KTIMER*;
VOID KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
VOID KeInitializeTimer(PKTIMER timer);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
VOID KeFlushQueuedDpcs();
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);

// Debug output: printed when the component's filter lets the level through.
constexpr ULONG DPFLTR_DEFAULT_ID = 101;
ULONG DbgPrintEx(ULONG component, ULONG level, const char* format, ...);
ULONG vDbgPrintEx(ULONG component, ULONG level, const char* format, va_list arguments);

// Registry queries: direct entries store a REG_DWORD into EntryContext.
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x20;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;
struct RTL_QUERY_REGISTRY_TABLE {
    PVOID QueryRoutine;
    ULONG Flags;
    const WCHAR* Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;
using PFN_RTL_QUERY_REGISTRY_VALUES = NTSTATUS (*)(ULONG relativeTo, const WCHAR* path,
                                                   PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                                   PVOID environment);
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, const WCHAR* path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                PVOID environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG relativeTo, const WCHAR* path, PRTL_QUERY_REGISTRY_TABLE table,
                                  PVOID context, PVOID environment);
PVOID MmGetSystemRoutineAddress(PCUNICODE_STRING name);

// A device's driver key, opened by handle, and its values.
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
constexpr ULONG KEY_READ = 0x20019;
constexpr ULONG KEY_SET_VALUE = 0x2;
enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1, KeyValuePartialInformation = 2 };
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT device, ULONG keyType, ULONG access, PHANDLE key);
NTSTATUS ZwQueryValueKey(HANDLE key, PCUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS kind, PVOID information,
                         ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PCUNICODE_STRING name, ULONG titleIndex, ULONG type, PVOID data, ULONG size);
NTSTATUS ZwClose(HANDLE handle);

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    char* Buffer;
};
// Converts into a string it allocates (freed with RtlFreeUnicodeString) when `allocate` is set.
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source, BOOLEAN allocate);
VOID RtlFreeUnicodeString(UNICODE_STRING* string);

// Properties of a device object on its bus.
enum DEVICE_REGISTRY_PROPERTY { DevicePropertyBusNumber = 0xE, DevicePropertyAddress = 0x10 };
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, ULONG length, PVOID buffer,
                             PULONG resultLength);

// Register access to mapped device memory.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* address);
USHORT READ_REGISTER_USHORT(volatile USHORT* address);
ULONG READ_REGISTER_ULONG(volatile ULONG* address);
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* address, UCHAR value);
VOID WRITE_REGISTER_USHORT(volatile USHORT* address, USHORT value);
VOID WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value);
VOID KeMemoryBarrier();

// Physical memory: contiguous blocks the device can reach, and the physical address of an address.
using PHYSICAL_ADDRESS = LARGE_INTEGER;
PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS highest);
VOID MmFreeContiguousMemory(PVOID block);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address);
VOID KeStallExecutionProcessor(ULONG microseconds);

// Memory descriptor lists, page locking and mapping of device memory.
struct MDL {
    PVOID StartVa;
    ULONG ByteCount;
    ULONG Locked;
};
using PMDL = MDL*;
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
VOID IoFreeMdl(PMDL mdl);
VOID MmProbeAndLockPages(PMDL mdl, char accessMode, LOCK_OPERATION operation);
VOID MmUnlockPages(PMDL mdl);
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE caching);
VOID MmUnmapIoSpace(PVOID address, SIZE_T bytes);

struct SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
};
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;

// Stops the system; on Windows it does not return (the model records it as a fault and returns).
VOID KeBugCheckEx(ULONG code, ULONG_PTR parameter1, ULONG_PTR parameter2, ULONG_PTR parameter3,
                  ULONG_PTR parameter4);

}  // extern "C"
