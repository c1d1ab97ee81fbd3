// Hooks: command lists in options run when their event fires, in key order, after the command
// that caused them, with the event's values in their formats and without firing hooks again.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string.h>
#include <unistd.h>

#include "TestSession.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/hooks.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

extern "C" {
#include <event2/bufferevent_compat.h>
}

namespace {

struct HookSession : TestSession {
	HookSession() : TestSession("hk", 3)
	{
		hooks_init();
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

namespace {
int focusEvents[2];
void
countFocus(const char *name, struct event_payload *, void *)
{
	focusEvents[strcmp(name, "pane-focus-in") == 0 ? 0 : 1]++;
}
} // namespace

// A pane has the focus while an attached client with the focus shows its window; a program that
// asked for focus reports is told, and the pane's focus events fire.
TEST(Hooks, PaneFocusFollowsTheClientsFocus)
{
	HookSession t;
	if (clients.tqh_last == nullptr)
		TAILQ_INIT(&clients);
	struct client *c = (struct client *)xcalloc(1, sizeof *c);
	c->references = 1;
	c->session = t.s;
	t.s->attached = 1;
	TAILQ_INSERT_TAIL(&clients, c, entry);

	struct window *w = t.wl[0]->window;
	struct window_pane *wp = w->active;
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	wp->event = bufferevent_new(pair[0], nullptr, nullptr, nullptr, nullptr);
	bufferevent_enable(wp->event, EV_WRITE);
	wp->base.mode |= MODE_FOCUSON;
	struct event_listener *in = events_add_listener("pane-focus-in", countFocus, nullptr);
	struct event_listener *out = events_add_listener("pane-focus-out", countFocus, nullptr);

	c->flags = CLIENT_FOCUSED;
	window_update_focus(w);
	window_update_focus(w); // unchanged: nothing more
	c->flags = 0;
	window_update_focus(w);
	event_loop(EVLOOP_NONBLOCK);

	char buf[16] = {};
	ssize_t n = read(pair[1], buf, sizeof buf);
	EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "\033[I\033[O");
	EXPECT_EQ(focusEvents[0], 1);
	EXPECT_EQ(focusEvents[1], 1);

	events_remove_listener(in);
	events_remove_listener(out);
	bufferevent_free(wp->event);
	wp->event = nullptr;
	close(pair[0]);
	close(pair[1]);
	TAILQ_REMOVE(&clients, c, entry);
	t.s->attached = 0;
	free(c);
}
