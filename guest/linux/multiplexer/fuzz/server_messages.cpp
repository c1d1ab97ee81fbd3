// libFuzzer entry for the server's handlers of client messages.
#include "guest/linux/multiplexer/fuzzing.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return vuzi_fuzz_server_messages(data, size);
}
