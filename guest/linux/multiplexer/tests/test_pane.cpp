// Pane output with the pane's options: titles, paths, renaming, the alternate screen, clearing
// with history, synchronized updates and pass-through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/events.h"
#include "guest/linux/multiplexer/paste.h"
#include "guest/linux/multiplexer/window.h"

namespace {

std::vector<enum tty_cmd> commands;
std::string rawSent;

void
recordCommand(enum tty_cmd cmd, const struct tty_ctx *ctx)
{
	if (cmd == TTY_SYNCSTART)
		return;
	commands.push_back(cmd);
	if (cmd == TTY_RAWSTRING)
		rawSent.assign((const char *)ctx->ptr, ctx->num);
}

class PaneTest : public testing::Test {
protected:
	void SetUp() override
	{
		vuzi_test_setup();
		makePane();
	}
	void TearDown() override { window_remove_ref(w, "PaneTest"); }
	void makePane()
	{
		w = window_create(20, 5, 0, 0);
		window_add_ref(w, "PaneTest");
		wp = window_add_pane(w, nullptr, 100, 0);
		layout_start(w, wp);
		window_set_active_pane(w, wp, 0);
	}
	void feed(const std::string &s) { input_parse_buffer(wp, (u_char *)s.data(), s.size()); }
	void setOption(struct options *oo, const char *name, const char *value)
	{
		char *cause = nullptr;
		ASSERT_EQ(options_from_string(oo, options_table_find(name), name, value, 0, &cause), 0)
		    << cause;
	}
	struct window *w;
	struct window_pane *wp;
};

} // namespace

TEST_F(PaneTest, TitlesPathsAndRenaming)
{
	feed("\033]2;my title\007\033]7;file://host/tmp\033\\");
	EXPECT_STREQ(wp->base.title, "my title");
	EXPECT_STREQ(wp->base.path, "file://host/tmp");
	setOption(wp->options, "allow-set-title", "off");
	feed("\033]0;ignored\007");
	EXPECT_STREQ(wp->base.title, "my title");

	feed("\033knew name\033\\");
	EXPECT_STREQ(wp->window->name, ""); /* allow-rename is off by default */
	setOption(wp->window->options, "allow-rename", "on");
	feed("\033knew name\033\\");
	EXPECT_STREQ(wp->window->name, "new name");
	EXPECT_EQ(options_get_number(wp->window->options, "automatic-rename"), 0);
	feed("\033k\033\\");
	EXPECT_EQ(options_get_number(wp->window->options, "automatic-rename"), 1);
	EXPECT_STREQ(wp->window->name, "new name");
}

TEST_F(PaneTest, AlternateScreenCanBeRefused)
{
	setOption(wp->options, "alternate-screen", "off");
	feed("main\033[?1049halt");
	EXPECT_EQ(wp->base.saved_grid, nullptr);
	char *row = grid_view_string_cells(wp->base.grid, 0, 0, 20);
	EXPECT_STREQ(row, "mainalt");
	free(row);
}

TEST_F(PaneTest, ClearingKeepsOrDropsHistory)
{
	/* Clearing the screen scrolls it into the history (scroll-on-clear is on). */
	feed("one\r\ntwo\033[2J");
	EXPECT_EQ(wp->base.grid->hsize, 2u);

	const struct {
		const char *name;
		const char *value;
		std::string sequence;
		u_int history;
	} cases[] = {
		{ "erase all with the option on", "on", "x\033[2J", 0 },
		{ "other values do nothing more", "yes", "x\033[2J", 4 },
		{ "erase below from home", "on", "x\033[H\033[J", 0 },
		{ "erase below elsewhere", "on", "x\033[2;1H\033[J", 2 },
		{ "not on the alternate screen", "on", "\033[?1049hx\033[2J\033[?1049l", 2 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		window_remove_ref(w, "PaneTest");
		makePane();
		feed("one\r\ntwo\033[2J");
		ASSERT_EQ(wp->base.grid->hsize, 2u);
		setOption(wp->options, "@brisel-clear-scrollback", c.value);
		feed(c.sequence);
		EXPECT_EQ(wp->base.grid->hsize, c.history);
	}
}

TEST_F(PaneTest, SynchronizedUpdatesDrawTouchedRowsAtTheEnd)
{
	commands.clear();
	tty_write_hook = recordCommand;
	feed("\033[?2026habc\r\n\033[3;1Hxyz");
	EXPECT_TRUE(commands.empty());
	EXPECT_TRUE(wp->base.mode & MODE_SYNC);
	EXPECT_EQ(screen_write_dirty_count(wp), 2u);
	feed("\033[?2026l");
	tty_write_hook = nullptr;
	EXPECT_FALSE(wp->base.mode & MODE_SYNC);
	int redraws = 0;
	for (auto c : commands)
		redraws += (c == TTY_REDRAW);
	EXPECT_EQ(redraws, 2);

	/* Without the end, the timer ends the update. */
	feed("\033[?2026hq");
	EXPECT_TRUE(wp->base.mode & MODE_SYNC);
	event_active(&wp->sync_timer, EV_TIMEOUT, 1);
	event_loop(EVLOOP_ONCE | EVLOOP_NONBLOCK);
	EXPECT_FALSE(wp->base.mode & MODE_SYNC);
	EXPECT_EQ(screen_write_dirty_count(wp), 0u);
}

TEST_F(PaneTest, PassThroughAndCursorStyleFromThePane)
{
	rawSent.clear();
	tty_write_hook = recordCommand;
	feed("\033Pvuzi;\033\033]0;outer\007\033\\");
	EXPECT_EQ(rawSent, "");
	setOption(wp->options, "allow-passthrough", "on");
	feed("\033Pvuzi;\033\033]0;outer\007\033\\");
	tty_write_hook = nullptr;
	EXPECT_EQ(rawSent, "\033]0;outer\007");

	static std::vector<std::string> replies;
	replies.clear();
	input_set_reply_observer(wp->ictx,
	    [](struct input_parser *, const char *r) { replies.push_back(r); });
	setOption(wp->options, "cursor-style", "blinking-bar");
	feed("\033P$q q\033\\\033[?12$p");
	ASSERT_EQ(replies.size(), 2u);
	EXPECT_EQ(replies[0], "\033P1$r5 q\033\\");
	EXPECT_EQ(replies[1], "\033[?12;1$y");
}

namespace {

struct HeardEvent {
	std::string name;
	std::string pane, window, title, status;
};
std::vector<HeardEvent> heardEvents;

void
hearPaneEvent(const char *name, struct event_payload *payload, void *)
{
	HeardEvent e;
	e.name = name;
	auto text = [&](const char *item) {
		char *s = event_payload_get_text(payload, item);
		std::string out = s != nullptr ? s : "";
		free(s);
		return out;
	};
	e.pane = text("pane");
	e.window = text("window");
	e.title = text("new_title");
	e.status = text("command_status");
	heardEvents.push_back(e);
}

} // namespace

TEST_F(PaneTest, OutputFiresThePanesEvents)
{
	std::vector<struct event_listener *> listeners;
	for (const char *name : { "pane-activity", "pane-bell", "pane-title-changed",
		 "pane-shell-prompt", "pane-command-started", "pane-command-finished",
		 "pane-set-clipboard" })
		listeners.push_back(events_add_listener(name, hearPaneEvent, nullptr));
	options_set_number(global_options, "set-clipboard", 2);
	heardEvents.clear();

	feed("a\007\033]2;build\007\033]133;A\007$ make\033]133;C\007ok\033]133;D;2\007");
	feed("\033]52;c;aGVsbG8=\007");
	std::vector<std::string> names;
	for (const auto &e : heardEvents)
		names.push_back(e.name);
	EXPECT_EQ(names, (std::vector<std::string>{ "pane-activity", "pane-bell", "pane-title-changed",
			     "pane-shell-prompt", "pane-command-started", "pane-command-finished",
			     "pane-set-clipboard" }));
	std::string paneName = "%" + std::to_string(wp->id);
	std::string windowName = "@" + std::to_string(wp->window->id);
	EXPECT_EQ(heardEvents[1].pane, paneName);
	EXPECT_EQ(heardEvents[1].window, windowName);
	EXPECT_EQ(heardEvents[2].title, "build");
	EXPECT_EQ(heardEvents[4].status, "");
	EXPECT_EQ(heardEvents[5].status, "2");
	EXPECT_EQ(wp->command_status, 2);
	EXPECT_FALSE(wp->flags & PANE_COMMANDRUNNING);
	/* Every reference the payloads took was given back: the pane's own and the test's remain
	 * (the bell's alert check holds the window until the next turn of the loop). */
	event_loop(EVLOOP_NONBLOCK);
	EXPECT_EQ(wp->references, 1);
	EXPECT_EQ(wp->window->references, 1);

	struct paste_buffer *pb = paste_get_top(nullptr);
	ASSERT_NE(pb, nullptr);
	size_t size;
	EXPECT_EQ(std::string(paste_buffer_data(pb, &size), 5), "hello");
	paste_free(pb);

	for (auto *l : listeners)
		events_remove_listener(l);
	options_set_number(global_options, "set-clipboard", 1);
}
