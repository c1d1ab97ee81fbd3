#include "platform/notifications/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    brisel::fuzzNotificationFrame({data, size});
    return 0;
}
