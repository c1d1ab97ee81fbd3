// Copy mode and view mode on a pane without a process: the snapshot, drawing with the gutter and
// the position indicator, scrolling and paging, refresh and view-mode output. The end-to-end
// test drives the real server on the pseudo-terminal harness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PtyHarness.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/cmd.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/options.h"
#include "guest/linux/multiplexer/window.h"
#include "guest/linux/multiplexer/window_copy.h"

namespace {

class CopyModeTest : public testing::Test {
protected:
	void SetUp() override
	{
		vuzi_test_setup();
		makePane(20, 5, 100);
	}
	void TearDown() override
	{
		window_remove_ref(w, "CopyModeTest");
		setWindowOption("copy-mode-line-numbers", "off");
		setWindowOption("copy-mode-position-format",
		    options_default_text_of("copy-mode-position-format").c_str());
		setWindowOption("mode-keys", "emacs");
	}
	static std::string options_default_text_of(const char *name)
	{
		return options_table_find(name)->default_str;
	}
	void makePane(u_int sx, u_int sy, u_int history)
	{
		w = window_create(sx, sy, 0, 0);
		window_add_ref(w, "CopyModeTest");
		wp = window_add_pane(w, nullptr, history, 0);
		layout_start(w, wp);
		window_set_active_pane(w, wp, 0);
	}
	void remake(u_int sx, u_int sy, u_int history)
	{
		window_remove_ref(w, "CopyModeTest");
		makePane(sx, sy, history);
	}
	void feed(const std::string &s) { input_parse_buffer(wp, (u_char *)s.data(), s.size()); }
	/* Lines "L0" .. "L<n-1>", the cursor left after the last. */
	void feedLines(int n, int from = 0)
	{
		std::string s;
		for (int i = from; i < from + n; i++)
			s += "L" + std::to_string(i) + "\r\n";
		feed(s);
	}
	void setWindowOption(const char *name, const char *value)
	{
		char *cause = nullptr;
		ASSERT_EQ(options_from_string(global_w_options, options_table_find(name), name, value,
			      0, &cause),
		    0)
		    << cause;
	}
	struct copy_mode_data *enter(struct window_mode_entry **out = nullptr)
	{
		EXPECT_EQ(window_pane_set_mode(wp, wp, &window_copy_mode, nullptr, nullptr), 0);
		if (out != nullptr)
			*out = TAILQ_FIRST(&wp->modes);
		return window_copy_state(wp);
	}
	/* Runs a command word as send-keys -X would. */
	void command(const std::string &word, const std::string &arg = "", u_int count = 1)
	{
		struct window_mode_entry *wme = TAILQ_FIRST(&wp->modes);
		ASSERT_NE(wme, nullptr);
		std::vector<char *> argv = { (char *)"send-keys", (char *)word.c_str() };
		if (!arg.empty())
			argv.push_back((char *)arg.c_str());
		struct args_value *values = args_from_vector((int)argv.size(), argv.data());
		static const struct args_parse parse = { "", 1, 2, nullptr }; /* after the name */
		char *cause = nullptr;
		struct args *args = args_parse(&parse, values, (u_int)argv.size(), &cause);
		args_free_values(values, (u_int)argv.size());
		free(values);
		ASSERT_NE(args, nullptr) << cause;
		wme->prefix = count;
		wme->mode->command(wme, nullptr, nullptr, nullptr, args, nullptr);
		args_free(args);
	}
	/* A row of what the pane shows, trailing blanks removed. */
	std::string row(u_int y)
	{
		std::string text;
		struct grid_cell gc;
		for (u_int x = 0; x < screen_size_x(wp->screen); x++) {
			grid_view_get_cell(wp->screen->grid, x, y, &gc);
			if (gc.flags & GRID_FLAG_PADDING)
				continue;
			text.append((const char *)gc.data.data, gc.data.size);
		}
		text.erase(text.find_last_not_of(' ') + 1);
		return text;
	}
	std::string paneFormat(const char *text)
	{
		struct format_tree *ft = format_create(nullptr, nullptr, 0, 0);
		format_defaults(ft, nullptr, nullptr, nullptr, wp);
		char *expanded = format_expand(ft, text);
		std::string out = expanded;
		free(expanded);
		format_free(ft);
		return out;
	}
	struct window *w;
	struct window_pane *wp;
};

} // namespace

TEST_F(CopyModeTest, EnteringShowsASnapshotThatProgramOutputDoesNotChange)
{
	feedLines(12); /* 13 lines in all with the empty last: 8 in the history */
	ASSERT_EQ(wp->base.grid->hsize, 8u);

	struct copy_mode_data *data = enter();
	ASSERT_NE(data, nullptr);
	EXPECT_NE(wp->screen, &wp->base);
	EXPECT_EQ(paneFormat("#{pane_mode} #{pane_in_mode} #{scroll_position}"), "copy-mode 1 0");
	EXPECT_EQ(data->cy, 4u);
	EXPECT_EQ(data->oy, 0u);
	/* The indicator sits on the right of the top row, over the content. */
	EXPECT_EQ(row(0), "L8             [0/8]");
	EXPECT_EQ(row(3), "L11");
	EXPECT_EQ(row(4), "");

	/* Output meanwhile reaches the program's own screen only. */
	feed("NEW");
	EXPECT_EQ(row(4), "");
	EXPECT_TRUE(wp->flags & PANE_UNSEENCHANGES);

	window_pane_reset_mode(wp);
	EXPECT_EQ(wp->screen, &wp->base);
	EXPECT_EQ(row(4), "NEW");
	EXPECT_EQ(paneFormat("#{pane_in_mode}"), "0");
}

TEST_F(CopyModeTest, ScrollingAndPagingMoveTheView)
{
	feedLines(30); /* 26 history lines: L0 .. L25, visible L26 .. L29 and an empty line */
	ASSERT_EQ(wp->base.grid->hsize, 26u);
	setWindowOption("copy-mode-position-format", "");

	const struct {
		const char *name;
		std::vector<std::pair<std::string, std::string>> words;
		u_int count;
		u_int oy;
		const char *top;
	} cases[] = {
		{ "page up moves sy - 2", { { "page-up", "" } }, 1, 3, "L23" },
		{ "half page up moves sy / 2", { { "halfpage-up", "" } }, 1, 2, "L24" },
		{ "page up twice with a count", { { "page-up", "" } }, 2, 6, "L20" },
		{ "page up stops at the top", { { "page-up", "" } }, 100, 26, "L0" },
		{ "scroll up by a line", { { "scroll-up", "" } }, 1, 1, "L25" },
		{ "scroll down at the bottom stays", { { "scroll-down", "" } }, 1, 0, "L26" },
		{ "page up then down", { { "page-up", "" }, { "page-down", "" } }, 1, 0, "L26" },
		{ "goto-line counts back from the bottom", { { "goto-line", "10" } }, 1, 10, "L16" },
		{ "goto-line past the top", { { "goto-line", "99" } }, 1, 26, "L0" },
		{ "goto-line -1 goes to the top", { { "goto-line", "-1" } }, 1, 26, "L0" },
		{ "goto-line with garbage does nothing", { { "goto-line", "x1" } }, 1, 0, "L26" },
		{ "scroll-top puts the cursor row at the top",
		    { { "page-up", "" }, { "page-up", "" }, { "scroll-top", "" } }, 1, 2, "L24" },
		{ "scroll-top stays when the view cannot move so far",
		    { { "page-up", "" }, { "scroll-top", "" } }, 1, 3, "L23" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		window_pane_reset_mode_all(wp);
		struct copy_mode_data *data = enter();
		for (const auto &word : c.words)
			command(word.first, word.second, c.count);
		EXPECT_EQ(data->oy, c.oy);
		EXPECT_EQ(row(0), c.top);
		EXPECT_LT(data->cy, 5u);
	}
}

TEST_F(CopyModeTest, PagingDownToTheBottomWithScrollExitLeaves)
{
	feedLines(30);
	struct copy_mode_data *data = enter();
	command("page-up");
	command("scroll-exit-on");
	command("page-down");
	EXPECT_TRUE(TAILQ_EMPTY(&wp->modes));

	data = enter();
	command("page-up");
	command("page-down-and-cancel");
	EXPECT_TRUE(TAILQ_EMPTY(&wp->modes));

	/* A selection keeps the mode. */
	data = enter();
	command("page-up");
	command("scroll-exit-on");
	screen_set_selection(&data->screen, 0, 0, 1, 0, 0, 0, 0, &grid_default_cell);
	command("page-down");
	EXPECT_FALSE(TAILQ_EMPTY(&wp->modes));
	EXPECT_EQ(data->oy, 0u);
}

TEST_F(CopyModeTest, LineNumbersGutterAndPositionIndicator)
{
	remake(20, 24, 2000);
	feedLines(28); /* 5 history lines */
	ASSERT_EQ(wp->base.grid->hsize, 5u);
	setWindowOption("copy-mode-line-numbers", "absolute");
	struct copy_mode_data *data = enter();
	EXPECT_EQ(window_copy_gutter_width(data), 4u);
	command("goto-line", "1");
	EXPECT_EQ(data->oy, 5u);
	/* The top line is number 1, right-aligned in three columns and a space. */
	EXPECT_EQ(row(1).substr(0, 6), "  2 L1");
	EXPECT_EQ(row(0).substr(0, 6), "  1 L0");
	EXPECT_NE(row(0).find("[1/29]"), std::string::npos) << row(0);
	EXPECT_EQ(paneFormat("#{copy_position}/#{copy_position_limit} #{copy_line_numbers}"),
	    "1/29 1");

	/* With "default" the numbers count up from the live screen's top line. */
	setWindowOption("copy-mode-line-numbers", "default");
	command("toggle-position");
	command("toggle-position");
	EXPECT_EQ(row(5).substr(0, 6), "  0 L5");
	EXPECT_EQ(row(4).substr(0, 6), "  1 L4");
	EXPECT_EQ(paneFormat("#{copy_position}/#{copy_position_limit}"), "5/5");

	/* Turned off, no gutter; on again with the option off, they count as "default" does. */
	command("line-numbers-off");
	EXPECT_EQ(row(1), "L1");
	setWindowOption("copy-mode-line-numbers", "off");
	command("line-numbers-on");
	EXPECT_EQ(data->line_numbers, 2);
	EXPECT_EQ(row(5).substr(0, 6), "  0 L5");

	/* A thousand lines make the gutter five columns wide. */
	window_pane_reset_mode_all(wp);
	feedLines(1000);
	setWindowOption("copy-mode-line-numbers", "absolute");
	data = enter();
	EXPECT_EQ(window_copy_gutter_width(data), 5u);
}

TEST_F(CopyModeTest, IndicatorIsHiddenOnOneRowAndWhenAsked)
{
	feedLines(10);
	struct copy_mode_data *data = enter();
	EXPECT_NE(row(0).find("[0/"), std::string::npos);
	command("toggle-position");
	EXPECT_EQ(data->hide_position, 1);
	EXPECT_EQ(row(0).find("["), std::string::npos) << row(0);

	window_pane_reset_mode_all(wp);
	remake(20, 1, 100);
	feedLines(10);
	enter();
	EXPECT_EQ(row(0).find("["), std::string::npos) << row(0);
}

TEST_F(CopyModeTest, RefreshFollowsOrKeepsTheTopLine)
{
	feedLines(20);
	struct copy_mode_data *data = enter();

	/* At the bottom, new output is followed. */
	feedLines(3, 100);
	command("refresh-now");
	EXPECT_EQ(data->oy, 0u);
	EXPECT_EQ(row(3), "L102");
	EXPECT_FALSE(wp->flags & PANE_UNSEENCHANGES);

	/* Scrolled back, the same line stays at the top. */
	command("page-up");
	std::string top = row(0).substr(0, 4);
	feedLines(5, 200);
	command("refresh-now");
	EXPECT_EQ(row(0).substr(0, 4), top);
	EXPECT_EQ(wp->base.grid->hsize, screen_hsize(data->backing));

	/* After the history is cleared the backing is taken anew. */
	grid_clear_history(wp->base.grid);
	command("refresh-now");
	EXPECT_EQ(screen_hsize(data->backing), 0u);
	EXPECT_EQ(data->oy, 0u);
}

TEST_F(CopyModeTest, RefreshMatchesThePaneWhenOldLinesAreDropped)
{
	const struct {
		const char *name;
		int added;
		bool topKept;
	} cases[] = {
		/* 8 history lines; 5 more overflow the limit of 10 and drop 3: only new lines copied. */
		{ "a few lines: the top line is kept", 5, true },
		/* More dropped than the backing had: taken anew, the old top line is gone. */
		{ "many lines: the top line is gone", 40, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		window_pane_reset_mode_all(wp);
		remake(20, 5, 10);
		feedLines(12);
		struct copy_mode_data *data = enter();
		command("page-up");
		std::string top = row(0).substr(0, 3);
		feedLines(c.added, 100);
		command("refresh-now");

		ASSERT_EQ(screen_hsize(data->backing), wp->base.grid->hsize);
		for (u_int y = 0; y < wp->base.grid->hsize + wp->base.grid->sy; y++) {
			SCOPED_TRACE(y);
			EXPECT_EQ(grid_line_length(data->backing->grid, y),
			    grid_line_length(wp->base.grid, y));
			struct grid_cell a, b;
			grid_get_cell(data->backing->grid, 1, y, &a);
			grid_get_cell(wp->base.grid, 1, y, &b);
			EXPECT_EQ(std::string((char *)a.data.data, a.data.size),
			    std::string((char *)b.data.data, b.data.size));
		}
		if (c.topKept)
			EXPECT_EQ(row(0).substr(0, 3), top);
		else {
			EXPECT_EQ(data->oy, screen_hsize(data->backing));
			EXPECT_EQ(data->cy, 0u);
		}
	}
}

TEST_F(CopyModeTest, RefreshTimerFollowsUnseenChanges)
{
	feedLines(8);
	struct copy_mode_data *data = enter();
	command("refresh-on");
	EXPECT_EQ(data->refresh_active, 1);
	EXPECT_EQ(paneFormat("#{refresh_active}"), "1");
	command("refresh-toggle");
	EXPECT_EQ(data->refresh_active, 0);

	/* Not in view mode. */
	window_pane_reset_mode_all(wp);
	ASSERT_EQ(window_pane_set_mode(wp, wp, &window_view_mode, nullptr, nullptr), 0);
	command("refresh-on");
	EXPECT_EQ(window_copy_state(wp)->refresh_active, 0);
}

TEST_F(CopyModeTest, ViewModeKeepsTheViewWhileOutputGrows)
{
	ASSERT_EQ(window_pane_set_mode(wp, wp, &window_view_mode, nullptr, nullptr), 0);
	struct copy_mode_data *data = window_copy_state(wp);
	for (int i = 0; i < 12; i++)
		window_copy_add(wp, 0, "out %d", i);
	/* The view stays on the first lines while the output grows below them. */
	EXPECT_EQ(row(0).substr(0, 5), "out 0");
	EXPECT_EQ(row(4), "out 4");
	EXPECT_EQ(data->oy, 7u);

	command("page-down");
	command("page-down");
	command("page-down");
	ASSERT_EQ(data->oy, 0u);
	EXPECT_EQ(row(4), "out 11");

	/* Escape sequences take effect when the text is parsed, and not otherwise. */
	window_copy_add(wp, 1, "\033[1mbold\033[m %d", 12);
	window_copy_add(wp, 0, "\033[1mplain");
	EXPECT_EQ(data->oy, 2u);
	EXPECT_EQ(row(4), "out 11");
	command("page-down");
	EXPECT_EQ(row(3), "bold 12");
	struct grid_cell gc;
	grid_view_get_cell(wp->screen->grid, 0, 3, &gc);
	EXPECT_TRUE(gc.attr & GRID_ATTR_BRIGHT);
	grid_view_get_cell(wp->screen->grid, 0, 4, &gc);
	EXPECT_FALSE(gc.attr & GRID_ATTR_BRIGHT);
	EXPECT_NE(row(4).find("plain"), std::string::npos) << row(4);
}

TEST_F(CopyModeTest, ResizeKeepsTheCursorOnItsCharacter)
{
	feed("abcdefghijklmnopqrstuvwxyz"); /* wraps at 20 columns */
	struct copy_mode_data *data = enter();
	EXPECT_EQ(data->cx, 6u);
	EXPECT_EQ(data->cy, 1u);
	window_pane_resize(wp, 10, 5);
	EXPECT_EQ(screen_size_x(data->backing), 10u);
	u_int line = screen_hsize(data->backing) + data->cy - data->oy;
	struct grid_cell gc;
	grid_get_cell(data->backing->grid, data->cx, line - 0, &gc);
	/* The cursor was after the last character: column 6 of the third 10-column row. */
	EXPECT_EQ(data->cx, 6u);
	EXPECT_EQ(row(data->cy).substr(0, 6), "uvwxyz");
	window_pane_resize(wp, 20, 5);
	EXPECT_EQ(data->cx, 6u);
	EXPECT_EQ(row(data->cy).substr(0, 6), "uvwxyz");
}

TEST(CopyModeServer, PageUpShowsHistoryAndCancelReturns)
{
	PtyHarness h;
	h.start({ "-f/dev/null", "new-session", "sh -c 'seq 1 60; exec cat'" }, 40, 12);
	ASSERT_TRUE(h.waitForText("60"));

	auto r = h.run({ "copy-mode", "-u" });
	ASSERT_EQ(r.status, 0) << r.err;
	/* Eleven rows above the status line, one page (nine rows) back: the top row is 42. */
	EXPECT_TRUE(h.waitFor([](const ComparedScreen &s) {
		std::string top;
		for (const auto &c : s.cells[0])
			top += utf8Of(c.text);
		return top.rfind("42", 0) == 0 && top.find("[9/50]") != std::string::npos;
	})) << h.screenText();

	r = h.run({ "display-message", "-p", "#{pane_mode}:#{scroll_position}" });
	EXPECT_EQ(r.out, "copy-mode:9\n");
	/* The top line's time is when it was written, not a count from the server's start. */
	r = h.run({ "display-message", "-p", "#{e|>:#{top_line_time},1000000000}" });
	EXPECT_EQ(r.out, "1\n");

	/* A selection made by command words shows in the client's cells. */
	for (auto word : { "middle-line", "begin-selection", "cursor-right", "cursor-right" }) {
		r = h.run({ "send-keys", "-X", word });
		ASSERT_EQ(r.status, 0) << word << r.err;
	}
	EXPECT_TRUE(h.waitFor([](const ComparedScreen &s) {
		const auto &cells = s.cells[5];
		return cells[0].bg != "default" && cells[1].bg != "default" &&
		    cells[3].bg == "default";
	})) << h.screenText();
	r = h.run({ "send-keys", "-X", "clear-selection" });
	EXPECT_TRUE(h.waitFor([](const ComparedScreen &s) { return s.cells[5][0].bg == "default"; }));

	r = h.run({ "send-keys", "-X", "-N", "2", "scroll-down" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = h.run({ "display-message", "-p", "#{scroll_position}" });
	EXPECT_EQ(r.out, "7\n");

	r = h.run({ "send-keys", "-X", "cancel" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(h.waitForText("60")) << h.screenText();
	r = h.run({ "display-message", "-p", "#{pane_in_mode}" });
	EXPECT_EQ(r.out, "0\n");

	r = h.run({ "send-keys", "-X", "cancel" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("not in a mode"), std::string::npos) << r.err;
	h.run({ "kill-server" });
}

TEST_F(CopyModeTest, CursorRestsByModeKeysAndWrapsAtLineEnds)
{
	feed("abc\r\nhello world\r\n\033[1;1H");
	const struct {
		const char *keys;
		std::vector<std::string> words;
		u_int cx, cy;
	} cases[] = {
		{ "emacs", { "end-of-line" }, 3, 0 },
		{ "vi", { "end-of-line" }, 2, 0 },
		{ "emacs", { "cursor-right", "cursor-right", "cursor-right", "cursor-right" }, 0, 1 },
		{ "vi", { "cursor-right", "cursor-right", "cursor-right" }, 0, 1 },
		/* A remembered column comes back after a shorter line. */
		{ "emacs", { "cursor-down", "next-word", "cursor-right", "cursor-right", "cursor-up" },
		    3, 0 },
		{ "emacs",
		    { "cursor-down", "next-word", "cursor-right", "cursor-right", "cursor-up",
			"cursor-down" },
		    8, 1 },
		{ "emacs", { "cursor-down", "next-word" }, 6, 1 },
		{ "vi", { "cursor-down", "next-word-end" }, 4, 1 },
		{ "emacs", { "cursor-down", "next-word-end" }, 5, 1 },
		{ "emacs", { "cursor-down", "end-of-line", "previous-word" }, 6, 1 },
		{ "emacs", { "cursor-down", "cursor-left" }, 3, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.keys) + " " + c.words.back());
		window_pane_reset_mode_all(wp);
		setWindowOption("mode-keys", c.keys);
		struct copy_mode_data *data = enter();
		for (const auto &word : c.words)
			command(word);
		EXPECT_EQ(data->cx, c.cx);
		EXPECT_EQ(data->cy, c.cy);
	}
}

TEST_F(CopyModeTest, SelectionFollowsTheCursorAndShowsOnTheScreen)
{
	feed("one two three\r\nfour five\r\n\033[1;1H");
	struct copy_mode_data *data = enter();
	setWindowOption("copy-mode-position-format", "");
	command("begin-selection");
	command("cursor-right", "", 2);
	command("cursor-down");
	EXPECT_EQ(paneFormat("#{selection_present} #{selection_active} "
			     "#{selection_start_x},#{selection_start_y} "
			     "#{selection_end_x},#{selection_end_y}"),
	    "1 1 0,0 2,1");
	/* The rest of the first row and the second up to the cursor (emacs: not the cursor's
	 * cell) are drawn selected. */
	for (u_int x : { 0u, 5u, 12u }) {
		struct grid_cell gc;
		grid_view_get_cell(wp->screen->grid, x, 0, &gc);
		EXPECT_TRUE(gc.flags & GRID_FLAG_SELECTED) << x;
	}
	for (u_int x : { 0u, 1u, 2u, 3u }) {
		struct grid_cell gc;
		grid_view_get_cell(wp->screen->grid, x, 1, &gc);
		EXPECT_EQ((gc.flags & GRID_FLAG_SELECTED) != 0, x < 2) << x;
	}

	/* other-end: the start follows the cursor now. */
	command("other-end");
	EXPECT_EQ(data->cursor_drag, 2);
	EXPECT_EQ(data->cx, 0u);
	EXPECT_EQ(data->cy, 0u);
	command("cursor-right");
	EXPECT_EQ(paneFormat("#{selection_start_x},#{selection_end_x}"), "1,2");

	/* stop-selection keeps it where it is; the cursor then moves alone. */
	command("stop-selection");
	command("cursor-right");
	EXPECT_EQ(paneFormat("#{selection_active} #{selection_start_x},#{selection_end_x}"),
	    "0 1,2");
	command("clear-selection");
	EXPECT_EQ(paneFormat("#{selection_present}"), "0");
}

TEST_F(CopyModeTest, ExtendSelectionWithoutOneMakesAnEmptySelection)
{
	feed("alpha beta\r\n\033[1;3H");
	struct copy_mode_data *data = enter();
	command("extend-selection");
	EXPECT_TRUE(window_copy_selection_exists(data));
	EXPECT_EQ(paneFormat("#{selection_present} #{selection_active} #{brisel_selection_extension}"),
	    "0 0 1");

	/* With a selection, its end moves to the cursor, even before the start. */
	command("clear-selection");
	command("begin-selection");
	command("cursor-right", "", 3);
	command("stop-selection");
	command("start-of-line");
	command("extend-selection");
	EXPECT_EQ(paneFormat("#{selection_start_x} #{selection_end_x} #{selection_active}"),
	    "2 0 0");
}

TEST_F(CopyModeTest, WordAndLineSelectionsAndRectangles)
{
	feed("foo bar-baz qux\r\nsecond line\r\n\033[1;6H"); /* on "bar" */
	struct copy_mode_data *data = enter();
	command("select-word");
	EXPECT_EQ(paneFormat("#{selection_mode} #{selection_start_x}-#{selection_end_x}"),
	    "word 4-7");

	command("select-line");
	EXPECT_EQ(paneFormat("#{selection_mode} #{selection_start_x},#{selection_start_y} "
			     "#{selection_end_x},#{selection_end_y}"),
	    "line 0,0 15,0");

	/* selection-mode line with no selection only changes the unit. */
	command("clear-selection");
	command("end-of-line");
	command("rectangle-on");
	EXPECT_EQ(data->rectangle, 1);
	command("cursor-down");
	EXPECT_EQ(data->cx, 15u); /* a rectangle keeps the column past the line's end */
	command("rectangle-off");
	EXPECT_EQ(data->cx, 11u); /* pulled back to the line */
}

TEST_F(CopyModeTest, JumpsAndTheMark)
{
	feed("a x b x c x d\r\n\033[1;1H");
	struct copy_mode_data *data = enter();
	command("jump-forward", "x");
	EXPECT_EQ(data->cx, 2u);
	command("jump-again");
	EXPECT_EQ(data->cx, 6u);
	command("jump-to-forward", "x");
	EXPECT_EQ(data->cx, 9u);
	/* The reverse of jump-to-forward stops one cell after the previous x. */
	command("jump-reverse");
	EXPECT_EQ(data->cx, 7u);
	command("jump-backward", "q"); /* not on the line: nothing moves */
	EXPECT_EQ(data->cx, 7u);
	command("jump-forward", ""); /* an empty argument does nothing */
	EXPECT_EQ(data->cx, 7u);

	command("set-mark");
	command("start-of-line");
	command("jump-to-mark");
	EXPECT_EQ(data->cx, 7u);
	EXPECT_EQ(data->mx, 0u);
	EXPECT_EQ(data->show_mark, 1);
}

TEST_F(CopyModeTest, RecentreParagraphsAndSelectionModeLine)
{
	remake(20, 10, 100);
	std::string text;
	for (int i = 0; i < 30; i++)
		text += (i % 5 == 4) ? "\r\n" : "p" + std::to_string(i) + "\r\n";
	feed(text);
	struct copy_mode_data *data = enter();
	command("page-up");
	command("middle-line");

	/* Three presses on one line: middle, top, bottom. */
	u_int line = screen_hsize(data->backing) - data->oy + data->cy;
	const u_int rows[] = { 4, 0, 9, 4 };
	for (u_int want : rows) {
		command("recentre-top-bottom");
		EXPECT_EQ(data->cy, want);
		EXPECT_EQ(screen_hsize(data->backing) - data->oy + data->cy, line);
	}

	/* Paragraphs end at empty lines. */
	command("top-line");
	command("previous-paragraph");
	u_int at = screen_hsize(data->backing) - data->oy + data->cy;
	EXPECT_EQ(grid_line_length(data->backing->grid, at), 0u);
	command("next-paragraph");
	command("next-paragraph");
	u_int next = screen_hsize(data->backing) - data->oy + data->cy;
	EXPECT_EQ(next, at + 10);

	/* selection-mode line widens a selection to whole lines; without one only the unit. */
	command("clear-selection");
	command("selection-mode", "line");
	EXPECT_EQ(data->select_unit, COPY_SELECT_LINE);
	EXPECT_FALSE(window_copy_selection_exists(data));
	command("selection-mode", "char");
	command("cursor-up", "", 2); /* from the empty line 20 to "p18" */
	command("cursor-right");
	command("begin-selection");
	command("cursor-up");
	command("selection-mode", "line");
	EXPECT_EQ(paneFormat("#{selection_mode} #{selection_start_x},#{selection_start_y} "
			     "#{selection_end_x},#{selection_end_y}"),
	    "line 0,17 3,18");
	EXPECT_EQ(data->line_select, 2);
	EXPECT_EQ(data->cx, 0u);
}

TEST_F(CopyModeTest, PromptJumpsFollowTheShellsMarks)
{
	std::string text;
	for (int i = 0; i < 30; i++) {
		if (i % 10 == 0)
			text += "\033]133;A\007$ " + std::to_string(i) + "\r\n";
		else if (i % 10 == 1)
			text += "\033]133;C\007out " + std::to_string(i) + "\r\n";
		else
			text += "out " + std::to_string(i) + "\r\n";
	}
	feed(text);
	setWindowOption("copy-mode-position-format", "");
	struct copy_mode_data *data = enter();
	const struct {
		const char *word;
		const char *arg;
		const char *top;
	} steps[] = {
		{ "previous-prompt", "", "$ 20" },
		{ "previous-prompt", "", "$ 10" },
		{ "next-prompt", "", "$ 20" },
		{ "previous-prompt", "-o", "out 11" },
		{ "previous-prompt", "", "$ 10" },
		{ "previous-prompt", "", "$ 0" },
		{ "previous-prompt", "", "$ 0" }, /* none above: nothing moves */
	};
	for (const auto &step : steps) {
		SCOPED_TRACE(std::string(step.word) + " " + step.arg);
		command(step.word, step.arg);
		EXPECT_EQ(row(0), step.top);
		EXPECT_EQ(data->cy, 0u);
		EXPECT_EQ(data->cx, 0u);
	}
}

TEST_F(CopyModeTest, LineSelectionKeepsWholeLinesWhileMoving)
{
	feed("first line\r\nsecond\r\nthird one\r\n\033[2;3H");
	struct copy_mode_data *data = enter();
	command("select-line");
	EXPECT_EQ(paneFormat("#{selection_start_x},#{selection_start_y} "
			     "#{selection_end_x},#{selection_end_y}"),
	    "0,1 6,1");
	command("cursor-down");
	EXPECT_EQ(data->cx, 9u); /* the end of "third one" */
	EXPECT_EQ(paneFormat("#{selection_end_x},#{selection_end_y}"), "9,2");
	/* Up past the start: the ends swap, and the start follows to column 0 of "first line". */
	command("cursor-up");
	command("cursor-up");
	EXPECT_EQ(data->cx, 0u);
	EXPECT_EQ(paneFormat("#{selection_start_x},#{selection_start_y}"), "0,0");
}

TEST_F(CopyModeTest, MatchingBracketsAcrossLines)
{
	feed("f(a[1], (b))\r\n{ x\r\n  y }\r\n\033[1;1H");
	const struct {
		const char *keys;
		std::vector<std::string> words;
		u_int cx, cy;
	} cases[] = {
		{ "vi", { "next-matching-bracket" }, 11, 0 },			    /* ( ... ) */
		{ "vi", { "next-matching-bracket", "next-matching-bracket" }, 1, 0 }, /* and back */
		{ "emacs", { "next-matching-bracket" }, 11, 0 },
		{ "vi", { "cursor-down", "next-matching-bracket" }, 4, 2 },	    /* { across lines } */
		{ "vi", { "cursor-down", "cursor-down", "end-of-line", "previous-matching-bracket" }, 0, 1 },
		{ "emacs", { "cursor-down", "cursor-down", "end-of-line", "previous-matching-bracket" },
		    0, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.keys) + " " + std::to_string(c.words.size()) + " " +
		    c.words.back());
		window_pane_reset_mode_all(wp);
		setWindowOption("mode-keys", c.keys);
		struct copy_mode_data *data = enter();
		for (const auto &word : c.words)
			command(word);
		EXPECT_EQ(data->cx, c.cx);
		EXPECT_EQ(data->cy, c.cy);
	}
}

TEST_F(CopyModeTest, ShowingATallerPaneWithItsCursorInTheHistory)
{
	/* Another pane, twice as tall, its cursor on its top row above lines of text. */
	struct window *tall = window_create(20, 10, 0, 0);
	window_add_ref(tall, "CopyModeTest");
	struct window_pane *source = window_add_pane(tall, nullptr, 100, 0);
	layout_start(tall, source);
	std::string text = "top\r\n";
	for (int i = 1; i < 10; i++)
		text += "row " + std::to_string(i) + "\r\n";
	text += "\033[1;1H";
	input_parse_buffer(source, (u_char *)text.data(), text.size());

	ASSERT_EQ(window_pane_set_mode(wp, source, &window_copy_mode, nullptr, nullptr), 0);
	struct copy_mode_data *data = window_copy_state(wp);
	EXPECT_EQ(data->cy, 0u);
	EXPECT_GT(data->oy, 0u);
	EXPECT_EQ(row(0).substr(0, 5), "row 1"); /* "top" went into its history */
	/* Refresh follows only a mode on its own pane. */
	command("refresh-on");
	EXPECT_EQ(data->refresh_active, 0);

	window_pane_reset_mode_all(wp);
	window_remove_ref(tall, "CopyModeTest");
}

TEST_F(CopyModeTest, RelativeAndHybridNumbersCountFromTheCursor)
{
	feedLines(14); /* 10 history lines; the cursor on the last row */
	ASSERT_EQ(wp->base.grid->hsize, 10u);
	const struct {
		const char *option;
		const char *top;    /* row 0's gutter */
		const char *cursor; /* the cursor row's number (an empty line: no blank after it) */
	} cases[] = {
		{ "relative", "  4 ", "  0" },
		{ "hybrid", "  4 ", " 15" },
		{ "absolute", " 11 ", " 15" },
		{ "default", "  0 ", "  4" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.option);
		window_pane_reset_mode_all(wp);
		setWindowOption("copy-mode-line-numbers", c.option);
		struct copy_mode_data *data = enter();
		ASSERT_EQ(data->cy, 4u);
		EXPECT_EQ(row(0).substr(0, 4), c.top);
		EXPECT_EQ(row(4), c.cursor);
	}
}
