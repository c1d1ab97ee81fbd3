#pragma once
// The mouse stack's records: the input packets a port driver reports, the connect record the class
// driver sends down, and the internal requests that carry it. Declared by us, laid out as Windows
// lays them out.
#include "platform/windows/WindowsTypes.h"

struct MOUSE_INPUT_DATA {
    USHORT UnitId;
    USHORT Flags;
    union {
        ULONG Buttons;
        struct {
            USHORT ButtonFlags;
            USHORT ButtonData;
        };
    };
    ULONG RawButtons;
    LONG LastX;
    LONG LastY;
    ULONG ExtraInformation;
};
using PMOUSE_INPUT_DATA = MOUSE_INPUT_DATA*;
static_assert(sizeof(MOUSE_INPUT_DATA) == 24, "a mouse packet is 24 bytes");
static_assert(offsetof(MOUSE_INPUT_DATA, Flags) == 2, "the flags follow the unit id");

constexpr USHORT MOUSE_MOVE_RELATIVE = 0x0;
constexpr USHORT MOUSE_MOVE_ABSOLUTE = 0x1;
constexpr USHORT MOUSE_VIRTUAL_DESKTOP = 0x2;

// The class driver's service callback: the port driver hands it packets [start, end).
using PSERVICE_CALLBACK_ROUTINE = void (*)(PDEVICE_OBJECT deviceObject, PMOUSE_INPUT_DATA start, PMOUSE_INPUT_DATA end,
                                           PULONG consumed);

struct CONNECT_DATA {
    PDEVICE_OBJECT ClassDeviceObject;
    PVOID ClassService;
};
static_assert(sizeof(CONNECT_DATA) == 16, "the connect record holds two pointers");

constexpr ULONG IOCTL_INTERNAL_MOUSE_CONNECT = 0xF0203;
constexpr ULONG IOCTL_INTERNAL_MOUSE_DISCONNECT = 0xF0403;
