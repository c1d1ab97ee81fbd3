// brisel-vuzi: the terminal multiplexer of Linux guests.
#include "guest/linux/multiplexer/vuzi_main.h"

#include <unistd.h>

int
main(int argc, char **argv)
{
	setproctitle_init(argc, argv, environ);
	proctitle_ready = 1;
	return vuzi_main(argc, argv);
}
