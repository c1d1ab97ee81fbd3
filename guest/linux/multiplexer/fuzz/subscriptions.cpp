// libFuzzer entry for subscriptions.
#include "guest/linux/multiplexer/fuzzing.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return vuzi_fuzz_subscriptions(data, size);
}
