#pragma once
// The driver's debug output: one print routine gated by the DebugLevel registry value (0, silent,
// at load). Levels: 1 milestones and hard failures, 2 failures and refusals, 3 and 4 information,
// 5 entry and exit traces. Assertion lines print whatever the level.
#include "platform/windows/KernelServices.h"

extern "C" {
extern LONG g_VioGpuDebugLevel;
}

void VioGpuDbgPrint(LONG level, const char* format, ...);
// "ASSERTION FAILED <routine>: <text>", printed at any debug level.
void VioGpuAssertion(const char* routine, const char* text);

#define VIOGPU_LOG(level, ...) VioGpuDbgPrint((level), __VA_ARGS__)
