// libFuzzer entry for the styles and colours.
#include "guest/linux/multiplexer/fuzzing.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return vuzi_fuzz_styles_and_colours(data, size);
}
