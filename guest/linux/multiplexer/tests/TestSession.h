// A session of the model for tests: windows of one pane each, attached at indexes 0 to n - 1,
// the first current. No processes run in its panes.
#pragma once

#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/window.h"

struct TestSession {
	TestSession(const char *name, int windows)
	{
		vuzi_test_setup();
		char *cause = nullptr;
		s = session_create(nullptr, name, "/", environ_create(),
		    options_create(global_s_options), nullptr);
		for (int i = 0; i < windows; i++) {
			struct window *w = window_create(80, 24, 0, 0);
			struct window_pane *wp = window_add_pane(w, nullptr, 100, 0);
			layout_start(w, wp);
			window_set_active_pane(w, wp, 0);
			wl.push_back(session_attach(s, w, i, &cause));
			panes.push_back(wp);
		}
		s->curw = wl[0];
	}
	struct session *s;
	std::vector<struct winlink *> wl;
	std::vector<struct window_pane *> panes; /* the first pane of each window */
};
