// libFuzzer entry for the input parser.
#include <cstdlib>
#include <cstring>

#include "guest/linux/multiplexer/fuzzing.h"

/*
 * Every run of the parser touches thousands of coverage features, and the default power schedule
 * updates a frequency for each of them after every run: that bookkeeping cost more than the
 * parsing itself and kept the fuzzer too slow to go deep. The plain schedule is put first, so that
 * a flag given on the command line still wins.
 */
extern "C" int
LLVMFuzzerInitialize(int *argc, char ***argv)
{
	static const char plain_schedule[] = "-entropic=0";
	char **args = static_cast<char **>(calloc(static_cast<size_t>(*argc) + 2, sizeof *args));

	if (args == nullptr || *argc < 1)
		return 0;
	args[0] = (*argv)[0];
	args[1] = const_cast<char *>(plain_schedule);
	memcpy(args + 2, *argv + 1, sizeof *args * static_cast<size_t>(*argc - 1));
	*argc += 1;
	*argv = args;
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return vuzi_fuzz_input_parser(data, size);
}
