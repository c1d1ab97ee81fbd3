// Target finding: texts such as "alpha:1.{down-of}", "%3", "!.!" or none resolve to a session,
// winlink, window and pane, and the current target follows recent activity and the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

namespace {

struct session *
newSession(const char *name, std::vector<const char *> windowNames, time_t activity)
{
	char *cause = nullptr;
	struct session *s = session_create(nullptr, name, "/", environ_create(),
	    options_create(global_s_options), nullptr);
	int idx = 0;
	for (const char *wname : windowNames) {
		struct window *w = window_create(80, 24, 0, 0);
		struct window_pane *wp = window_add_pane(w, nullptr, 100, 0);
		layout_start(w, wp);
		window_set_active_pane(w, wp, 0);
		session_attach(s, w, idx++, &cause);
		window_set_name(w, wname); /* once the session holds it: the event lets its copy go */
	}
	s->curw = RB_MIN(winlinks, &s->windows);
	s->activity_time = { activity, 0 };
	return s;
}

/* Sessions "alpha" (windows one, two split top and bottom, three; current three, last two),
 * "mainframe", "2" and "abc"; alpha is the most recently active. */
struct Targets {
	Targets()
	{
		vuzi_test_setup();
		alpha = newSession("alpha", { "one", "two", "three" }, 2000);
		newSession("mainframe", { "mf" }, 1000);
		two = newSession("2", { "x" }, 1000);
		abc = newSession("abc", { "y" }, 1000);
		for (int i = 0; i < 3; i++)
			wl.push_back(winlink_find_by_index(&alpha->windows, i));

		struct window *w = wl[1]->window;
		top = w->active;
		struct layout_cell *lc = layout_split_cell(w, top, LAYOUT_TOPBOTTOM, -1, 0);
		bottom = window_add_pane(w, top, 100, 0);
		layout_attach_pane(w, lc, bottom, 0);
		window_set_active_pane(w, bottom, 0);
		window_set_active_pane(w, top, 0); /* bottom becomes the last pane */

		winlink_stack_push(&alpha->lastw, wl[1]);
		alpha->curw = wl[2];
	}
	~Targets()
	{
		struct session *s;
		while ((s = RB_MIN(sessions, &sessions)) != nullptr)
			session_destroy(s, 0, "test");
		cmdq_next(nullptr);
		event_loop(EVLOOP_NONBLOCK);
	}
	struct session *alpha, *two, *abc;
	std::vector<struct winlink *> wl;
	struct window_pane *top, *bottom;
};

const char *
sessionName(struct cmd_find_state &fs)
{
	return fs.s != nullptr ? fs.s->name : "(none)";
}

} // namespace

TEST(CmdFind, TargetTextsResolve)
{
	Targets t;
	struct window_pane *p0 = t.wl[0]->window->active, *p2 = t.wl[2]->window->active;
	std::string bottomId = "%" + std::to_string(t.bottom->id);
	std::string w0 = "@" + std::to_string(t.wl[0]->window->id);
	const int WI = CMD_FIND_WINDOW_INDEX, NOWL = -2;

	struct Case {
		std::string target;
		enum cmd_find_type type;
		int flags;
		bool ok;
		const char *session;
		int winlink; /* index of the winlink found, NOWL for none */
		int idx;
		struct window_pane *pane; /* nullptr: not checked */
	};
	const Case cases[] = {
		{ "", CMD_FIND_SESSION, 0, true, "alpha", 2, 2, p2 },
		{ ":", CMD_FIND_PANE, 0, true, "alpha", 2, 2, p2 },
		{ "", CMD_FIND_WINDOW, WI, true, "alpha", 2, -1, p2 },
		{ "alpha:", CMD_FIND_WINDOW, 0, true, "alpha", 2, -1, p2 },
		{ ":0", CMD_FIND_WINDOW, 0, true, "alpha", 0, 0, p0 },
		{ ":0.", CMD_FIND_PANE, 0, true, "alpha", 0, 0, p0 },
		{ "0", CMD_FIND_WINDOW, 0, true, "alpha", 0, 0, p0 },
		{ "2", CMD_FIND_SESSION, 0, true, "2", 0, -1, nullptr },
		{ "=main", CMD_FIND_SESSION, 0, false, nullptr, 0, 0, nullptr },
		{ "main", CMD_FIND_SESSION, 0, true, "mainframe", 0, -1, nullptr },
		{ "m*e", CMD_FIND_SESSION, 0, true, "mainframe", 0, -1, nullptr },
		{ "$999", CMD_FIND_SESSION, 0, false, nullptr, 0, 0, nullptr },
		/* After a colon a word is only a window; bare, it may name a session. */
		{ ":abc", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ "abc", CMD_FIND_WINDOW, 0, true, "abc", 0, 0, nullptr },
		{ ":+2", CMD_FIND_WINDOW, WI, true, "alpha", 2, 4, nullptr },
		{ ":+2", CMD_FIND_WINDOW, 0, true, "alpha", 1, 1, t.top },
		{ ":-3", CMD_FIND_WINDOW, WI, false, nullptr, 0, 0, nullptr },
		/* Huge offsets wrap like small ones, without walking every step. */
		{ ":+2147483647", CMD_FIND_WINDOW, 0, true, "alpha", 0, 0, p0 },
		{ ":1.-2147483647", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":+x", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ ":7", CMD_FIND_WINDOW, WI, true, "alpha", NOWL, 7, nullptr },
		{ ":7", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ bottomId, CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ "!.!", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ "{last}", CMD_FIND_WINDOW, 0, true, "alpha", 1, 1, t.top },
		{ "{start}", CMD_FIND_WINDOW, 0, true, "alpha", 0, 0, p0 },
		{ "{end}", CMD_FIND_WINDOW, 0, true, "alpha", 2, 2, p2 },
		{ "^", CMD_FIND_WINDOW, CMD_FIND_EXACT_WINDOW, false, nullptr, 0, 0, nullptr },
		{ ":1.{down-of}", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":1.{up-of}", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":1.{left-of}", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
		{ ":1.{top}", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.top },
		{ ":1.{bottom-right}", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":1.middle", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
		{ ":1.+", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":1.1", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ ":1.2", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
		{ "two.1", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.bottom },
		{ "alpha:two.0", CMD_FIND_PANE, 0, true, "alpha", 1, 1, t.top },
		{ "alpha:.1", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
		{ "tw", CMD_FIND_WINDOW, 0, true, "alpha", 1, 1, t.top },
		{ "=tw", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ "=two", CMD_FIND_WINDOW, 0, true, "alpha", 1, 1, t.top },
		{ ":t", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ ":t*", CMD_FIND_WINDOW, 0, false, nullptr, 0, 0, nullptr },
		{ ":?ne", CMD_FIND_WINDOW, 0, true, "alpha", 0, 0, p0 },
		{ w0, CMD_FIND_PANE, 0, true, "alpha", 0, 0, p0 },
		/* A bare word read as a pane falls back to a window, then to a session. */
		{ "one", CMD_FIND_PANE, 0, true, "alpha", 0, 0, p0 },
		{ ":0.1", CMD_FIND_PANE, WI, false, nullptr, 0, 0, nullptr },
		{ "{mouse}", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
		{ "~", CMD_FIND_PANE, 0, false, nullptr, 0, 0, nullptr },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("target \"" + c.target + "\" type " + std::to_string(c.type) +
		    " flags " + std::to_string(c.flags));
		struct cmd_find_state fs;
		int rc = cmd_find_target(&fs, nullptr, c.target.c_str(), c.type,
		    c.flags | CMD_FIND_QUIET);
		ASSERT_EQ(rc == 0, c.ok);
		if (!c.ok)
			continue;
		EXPECT_STREQ(sessionName(fs), c.session);
		if (c.winlink == NOWL)
			EXPECT_EQ(fs.wl, nullptr);
		else if (fs.s == t.alpha)
			EXPECT_EQ(fs.wl, t.wl[c.winlink]);
		EXPECT_EQ(fs.idx, c.idx);
		if (c.pane != nullptr)
			EXPECT_EQ(fs.wp, c.pane);
		EXPECT_EQ(fs.current, nullptr);
	}

	/* A failure with CANFAIL is not an error. */
	struct cmd_find_state fs;
	EXPECT_EQ(cmd_find_target(&fs, nullptr, ":nope", CMD_FIND_WINDOW, CMD_FIND_CANFAIL), 0);
	EXPECT_EQ(fs.flags & CMD_FIND_QUIET, CMD_FIND_QUIET);
}

TEST(CmdFind, SharedWindowGoesToTheMostRecentOrUnattachedSession)
{
	Targets t;
	char *cause = nullptr;
	struct window_pane *p0 = t.wl[0]->window->active;
	struct winlink *linked = session_attach(t.abc, p0->window, 5, &cause);
	ASSERT_NE(linked, nullptr);
	std::string id = "%" + std::to_string(p0->id);

	struct cmd_find_state fs;
	ASSERT_EQ(cmd_find_target(&fs, nullptr, id.c_str(), CMD_FIND_PANE, 0), 0);
	EXPECT_EQ(fs.s, t.alpha);

	t.abc->activity_time = { 3000, 0 };
	ASSERT_EQ(cmd_find_target(&fs, nullptr, id.c_str(), CMD_FIND_PANE, 0), 0);
	EXPECT_EQ(fs.s, t.abc);
	EXPECT_EQ(fs.wl, linked);
	EXPECT_EQ(fs.idx, 5);

	t.abc->activity_time = { 1000, 0 };
	t.alpha->attached = 1;
	ASSERT_EQ(cmd_find_target(&fs, nullptr, id.c_str(), CMD_FIND_PANE,
	    CMD_FIND_PREFER_UNATTACHED), 0);
	EXPECT_EQ(fs.s, t.abc);
	ASSERT_EQ(cmd_find_target(&fs, nullptr, id.c_str(), CMD_FIND_PANE, 0), 0);
	EXPECT_EQ(fs.s, t.alpha);
	t.alpha->attached = 0;
}

TEST(CmdFind, ClientOutsideUsesTheSessionShowingItsPane)
{
	Targets t;
	struct client c;
	memset(&c, 0, sizeof c);
	c.environ = environ_create();
	struct window_pane *wp = t.two->curw->window->active;
	environ_set(c.environ, "VUZI_PANE", 0, "%%%u", wp->id);

	struct cmd_find_state fs;
	ASSERT_EQ(cmd_find_from_client(&fs, &c, 0), 0);
	EXPECT_EQ(fs.s, t.two);
	EXPECT_EQ(fs.wp, wp);

	/* Without it, the most recently active session. */
	environ_clear(c.environ, "VUZI_PANE");
	ASSERT_EQ(cmd_find_from_client(&fs, &c, 0), 0);
	EXPECT_EQ(fs.s, t.alpha);
	environ_free(c.environ);
}

TEST(CmdFind, NeighboursWrapAtTheWindowEdges)
{
	Targets t;
	struct window *w = t.wl[1]->window;
	/* Split the bottom pane left and right: top over [left | right]. */
	struct window_pane *left = t.bottom;
	struct layout_cell *lc = layout_split_cell(w, left, LAYOUT_LEFTRIGHT, -1, 0);
	struct window_pane *right = window_add_pane(w, left, 100, 0);
	layout_attach_pane(w, lc, right, 0);

	EXPECT_EQ(window_pane_find_left(left), right);
	EXPECT_EQ(window_pane_find_right(left), right);
	EXPECT_EQ(window_pane_find_up(right), t.top);
	EXPECT_EQ(window_pane_find_left(t.top), nullptr);
	/* Of the two panes under the top one, the most recently active. */
	window_set_active_pane(w, right, 0);
	window_set_active_pane(w, t.top, 0);
	EXPECT_EQ(window_pane_find_down(t.top), right);
	window_set_active_pane(w, left, 0);
	window_set_active_pane(w, t.top, 0);
	EXPECT_EQ(window_pane_find_down(t.top), left);
	EXPECT_EQ(window_find_string(w, "bottom-right"), right);
	EXPECT_EQ(window_find_string(w, "bottom-left"), left);
	EXPECT_EQ(window_find_string(w, "top-right"), t.top);
}
