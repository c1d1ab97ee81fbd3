// libFuzzer entry for the input parser.
#include "guest/linux/multiplexer/fuzzing.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return vuzi_fuzz_input_parser(data, size);
}
