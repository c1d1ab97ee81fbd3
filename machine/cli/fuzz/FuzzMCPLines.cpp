#include "machine/cli/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return brisel::fuzz::mcpLines(data, size); }
