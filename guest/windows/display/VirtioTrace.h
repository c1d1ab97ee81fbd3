#pragma once
// The virtio transport's and rings' own trace switch, separate from DebugLevel: off (-1) at load,
// and nothing in the driver turns it on. Errors print at 0 and above.
#include "guest/windows/display/DebugPrint.h"

extern "C" {
extern LONG g_VirtioDebugLevel;
}

#define VIRTIO_LOG(level, ...)                                                                          \
    do {                                                                                               \
        if (g_VirtioDebugLevel >= (level)) VioGpuDbgPrint(0, __VA_ARGS__);                            \
    } while (0)
