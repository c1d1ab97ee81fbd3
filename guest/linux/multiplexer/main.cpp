// brisel-vuzi: the terminal multiplexer of Linux guests.
#include "guest/linux/multiplexer/vuzi_main.h"

int
main(int argc, char **argv)
{
	return vuzi_main(argc, argv);
}
