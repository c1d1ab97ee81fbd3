// Hooks: command lists in options run when their event fires, in key order, after the command
// that caused them, with the event's values in their formats and without firing hooks again.
#include <gtest/gtest.h>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

namespace {

struct HookSession {
	HookSession()
	{
		vuzi_test_setup();
		hooks_init();
		char *cause = nullptr;
		s = session_create(nullptr, "hk", "/", environ_create(),
		    options_create(global_s_options), nullptr);
		for (int i = 0; i < 3; i++) {
			struct window *w = window_create(80, 24, 0, 0);
			struct window_pane *wp = window_add_pane(w, nullptr, 100, 0);
			layout_start(w, wp);
			window_set_active_pane(w, wp, 0);
			wl[i] = session_attach(s, w, i, &cause);
		}
		s->curw = wl[0];
	}
	~HookSession()
	{
		for (const char *name : { "window-renamed", "session-window-changed" }) {
			struct options_entry *o = options_get_only(global_s_options, name);
			if (o != nullptr)
				options_array_clear(o);
		}
		session_destroy(s, 0, "test");
		cmdq_next(nullptr);
		event_loop(EVLOOP_NONBLOCK);
	}
	void setHook(struct options *oo, const char *name, const char *key, const char *commands)
	{
		char *cause = nullptr;
		struct options_entry *o = options_get_only(oo, name);
		if (o == nullptr)
			o = options_empty(oo, options_table_find(name));
		ASSERT_EQ(options_array_set(o, key, commands, 0, &cause), 0) << cause;
	}
	int current() { return s->curw->idx; }
	struct session *s;
	struct winlink *wl[3];
};

} // namespace

TEST(Hooks, EventQueuesTheHookCommands)
{
	HookSession t;
	t.setHook(global_s_options, "window-renamed", "0", "select-window -t hk:2");
	struct options_entry *o = options_get_only(global_s_options, "window-renamed");
	u_int before = options_hook_fire_count(o);

	window_set_name(t.wl[0]->window, "renamed");
	EXPECT_EQ(t.current(), 0) << "hooks run from the queue, not inside the event";
	cmdq_next(nullptr);
	EXPECT_EQ(t.current(), 2);
	EXPECT_EQ(options_hook_fire_count(o), before + 1);
}

TEST(Hooks, ArrayItemsRunInKeyOrder)
{
	HookSession t;
	// Keys 0, 2 and 10: read as text, 10 would come before 2 and window 1 would be last.
	t.setHook(global_s_options, "window-renamed", "10", "select-window -t hk:2");
	t.setHook(global_s_options, "window-renamed", "0", "select-window -t hk:0");
	t.setHook(global_s_options, "window-renamed", "2", "select-window -t hk:1");
	window_set_name(t.wl[1]->window, "again");
	cmdq_next(nullptr);
	EXPECT_EQ(t.current(), 2);
}

TEST(Hooks, CommandsOfAHookFireNoFurtherHooks)
{
	HookSession t;
	t.setHook(global_s_options, "window-renamed", "0", "select-window -t hk:1");
	// Selecting a window announces the change; a hook on that would undo it.
	t.setHook(global_s_options, "session-window-changed", "0", "select-window -t hk:0");
	window_set_name(t.wl[2]->window, "third");
	cmdq_next(nullptr);
	EXPECT_EQ(t.current(), 1);
}

TEST(Hooks, UnknownHookQueuesNothing)
{
	HookSession t;
	struct event_payload *payload = event_payload_create();
	hooks_insert_event(nullptr, "no-such-hook", payload, nullptr, 0);
	event_payload_free(payload);
	EXPECT_EQ(cmdq_next(nullptr), 0u);
	EXPECT_FALSE(hooks_name_is_hook("no-such-hook"));
	EXPECT_TRUE(hooks_name_is_hook("@mine"));
	EXPECT_TRUE(hooks_name_is_hook("window-renamed"));
	EXPECT_TRUE(hooks_is_known("after-select-window"));
}

TEST(Hooks, UserHookTextIsExpandedWithTheEventValues)
{
	HookSession t;
	options_set_string(t.s->options, "@pick", 0, "%s", "select-window -t hk:#{hook_index}");
	struct event_payload *payload = event_payload_create();
	event_payload_set_int(payload, "index", 2);
	event_payload_set_session(payload, "session", t.s);
	hooks_insert_event(nullptr, "@pick", payload, t.s->options, 1);
	event_payload_free(payload);
	cmdq_next(nullptr);
	EXPECT_EQ(t.current(), 2);
}

TEST(Hooks, PayloadValuesBecomePrefixedFormatValues)
{
	HookSession t;
	struct event_payload *payload = event_payload_create();
	event_payload_set_session(payload, "session", t.s);
	event_payload_set_window(payload, "window", t.wl[1]->window);
	event_payload_set_string(payload, "_private", "%s", "hidden");
	struct format_tree *ft = format_create(nullptr, nullptr, 0, 0);
	event_payload_to_format(payload, ft, "hook_");
	char *out = format_expand(ft, "#{hook_session}|#{hook_session_name}|#{hook_window}|"
				      "#{hook__private}");
	EXPECT_EQ(std::string(out), "$" + std::to_string(t.s->id) + "|hk|@" +
	    std::to_string(t.wl[1]->window->id) + "|");
	free(out);
	format_free(ft);
	event_payload_free(payload);
}
