#include "guest/windows/display/DebugPrint.h"

extern "C" {
LONG g_VioGpuDebugLevel = 0;
}

namespace {
// The component filter lets errors, warnings and information through.
constexpr ULONG kPrintLevelMask = 0x80000009;
}  // namespace

void VioGpuDbgPrint(LONG level, const char* format, ...) {
    if (g_VioGpuDebugLevel < level) return;
    va_list arguments;
    va_start(arguments, format);
    vDbgPrintEx(DPFLTR_DEFAULT_ID, kPrintLevelMask, format, arguments);
    va_end(arguments);
}

void VioGpuAssertion(const char* routine, const char* text) {
    DbgPrintEx(DPFLTR_DEFAULT_ID, 0, "ASSERTION FAILED %s: %s\n", routine, text);
}
