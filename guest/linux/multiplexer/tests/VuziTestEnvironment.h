// Process setup every vuzi test needs: a UTF-8 character locale, the event base that parser
// timers live on, and the global option trees with their defaults.
#pragma once

#include <clocale>

#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/options.h"

inline void
vuzi_test_setup()
{
	static bool done;

	if (done)
		return;
	done = true;
	if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
		setlocale(LC_CTYPE, "en_US.UTF-8");
	osdep_event_init();
	vuzi_options_init_globals();
	if (global_environ == nullptr)
		global_environ = environ_create();
	utf8_rebuild_width_cache();
}
