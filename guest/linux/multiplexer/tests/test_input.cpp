// Pane input parser behaviours with outcomes of their own: replies to the program, sequences
// that must do nothing, and the limits that keep a program from growing the server's memory.
#include <gtest/gtest.h>

#include <string>

#include "ScreenHarness.h"
#include "VuziTestEnvironment.h"

namespace {

std::vector<std::string> *replySink;

void
collectReply(struct input_parser *, const char *reply)
{
	if (replySink != nullptr)
		replySink->push_back(reply);
}

class Pane {
public:
	Pane(int cols = 20, int rows = 5) : m_pane(cols, rows, 100)
	{
		colour_palette_init(&m_palette);
		input_set_reply_observer(m_pane.parser(), collectReply);
		replySink = &replies;
	}
	~Pane()
	{
		replySink = nullptr;
		colour_palette_free(&m_palette);
	}
	void feed(const std::string &s) { m_pane.feed(s); }
	struct screen *s() { return m_pane.screen(); }
	struct grid_cell cell(u_int x, u_int y)
	{
		struct grid_cell gc;
		grid_view_get_cell(s()->grid, x, y, &gc);
		return gc;
	}
	std::string text(u_int x, u_int y)
	{
		struct grid_cell gc = cell(x, y);
		return std::string((const char *)gc.data.data, gc.data.size);
	}
	std::string row(u_int y)
	{
		char *line = grid_view_string_cells(s()->grid, 0, y, screen_size_x(s()));
		std::string out(line);
		free(line);
		return out;
	}
	std::vector<std::string> replies;
	struct input_parser *parser() { return m_pane.parser(); }

private:
	VuziPane m_pane;
	struct colour_palette m_palette;
};

std::string
esc(const std::string &rest)
{
	return "\033" + rest;
}

} // namespace

TEST(PaneInput, RepliesToQueries)
{
	const struct {
		const char *name;
		std::string input;
		std::string reply;
	} cases[] = {
		{ "device attributes", esc("[c"), "\033[?1;2c" },
		{ "secondary device attributes", esc("[>c"), "\033[>84;0;0c" },
		{ "status", esc("[5n"), "\033[0n" },
		{ "cursor position at home", esc("[6n"), "\033[1;1R" },
		{ "cursor position", esc("[3;7H") + esc("[6n"), "\033[3;7R" },
		{ "version", esc("[>q"), "\033P>|vuzi 3.8\033\\" },
		{ "insert mode report", esc("[4h") + esc("[4$p"), "\033[4;1$y" },
		{ "unknown ansi mode report", esc("[9$p"), "\033[9;0$y" },
		{ "wrap mode report", esc("[?7$p"), "\033[?7;1$y" },
		{ "alternate screen report", esc("[?1049h") + esc("[?1049$p"), "\033[?1049;1$y" },
		{ "cursor style request, blinking bar", esc("[5 q") + esc("P$q q") + esc("\\"), "\033P1$r5 q\033\\" },
		{ "other setting request", esc("P$qm") + esc("\\"), "\033P0$r\033\\" },
		{ "window size in characters", esc("[18t"), "\033[8;5;20t" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Pane pane;
		pane.feed(c.input);
		ASSERT_EQ(pane.replies.size(), 1u);
		EXPECT_EQ(pane.replies[0], c.reply);
	}
}

TEST(PaneInput, SequencesThatDoNothing)
{
	const struct {
		const char *name;
		std::string input;
		std::string row0;
	} cases[] = {
		{ "marker after parameters is swallowed", esc("[2?5h") + "x", "x" },
		{ "four intermediates", esc("[!!!!m") + "x", "x" },
		{ "64 parameter bytes", esc("[" + std::string(64, '1') + "D") + "x", "x" },
		{ "24 parameters", "ab" + esc("[" + std::string(23, ';') + "1D") + "x", "abx" },
		{ "23 parameters are carried out", "ab" + esc("[1" + std::string(22, ';') + "D") + "x", "ax" },
		{ "repeat right after repeat", "a" + esc("[2b") + esc("[2b"), "aaa" },
		{ "repeat after a control character", "a\r\n" + esc("[3b") + "z", "a" },
		{ "application program command", "a" + esc("_title") + esc("\\") + "b", "ab" },
		{ "string ended by cancel", "a" + esc("]0;x\x18") + "b", "ab" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Pane pane;
		pane.feed(c.input);
		EXPECT_EQ(pane.row(0), c.row0);
	}
}

TEST(PaneInput, ColoursAndUnderlinesFromSgr)
{
	const struct {
		const char *name;
		std::string input;
		int fg, bg;
		int attr;
	} cases[] = {
		{ "bad rgb components fall through", esc("[38;2;300;1;2m") + "x", 8, 8,
		    GRID_ATTR_BRIGHT | GRID_ATTR_DIM },
		{ "colour space identifier skipped", esc("[48:2::1:2:3m") + "x", 8, 0x02010203, 0 },
		{ "five colon values", esc("[38:2:255:0:0m") + "x", 0x02ff0000, 8, 0 },
		{ "six colon values", esc("[38:2::255:0:0m") + "x", 0x02ff0000, 8, 0 },
		{ "curly underline", esc("[4:3m") + "x", 8, 8, GRID_ATTR_UNDERSCORE_3 },
		{ "three values of 4: ignored", esc("[4:3:1m") + "x", 8, 8, 0 },
		{ "256 colour out of range resets", esc("[31m") + esc("[38;5;300m") + "x", 8, 8, 0 },
		{ "bright background", esc("[101m") + "x", 8, 91, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Pane pane;
		pane.feed(c.input);
		struct grid_cell gc = pane.cell(0, 0);
		EXPECT_EQ(gc.fg, c.fg);
		EXPECT_EQ(gc.bg, c.bg);
		EXPECT_EQ(gc.attr, c.attr);
	}
}

TEST(PaneInput, CursorSaveRestoreAndOwnChoices)
{
	Pane pane;
	pane.feed(esc("[2;4H") + esc("[s") + esc("[5;1H") + esc("[u") + "z");
	EXPECT_EQ(pane.text(3, 1), "z");

	/* A narrow character over the right half of a wide one blanks all of it. */
	Pane wide(10, 1);
	wide.feed("\xe4\xb8\xad\xe6\x96\x87\r" + esc("[1C") + "x");
	EXPECT_EQ(wide.text(0, 0), " ");
	EXPECT_EQ(wide.text(1, 0), "x");
	EXPECT_EQ(wide.text(2, 0), "\xe6\x96\x87");

	/* The alignment test homes the cursor. */
	Pane align(6, 3);
	align.feed("abc" + esc("#8"));
	EXPECT_EQ(align.s()->cx, 0u);
	EXPECT_EQ(align.s()->cy, 0u);
	EXPECT_EQ(align.row(2), "EEEEEE");
}

TEST(PaneInput, IncompleteUtf8IsReplacedWithTheLaterCell)
{
	Pane pane;
	pane.feed("\xe4\xb8" + esc("[31m") + "a");
	struct grid_cell gc = pane.cell(0, 0);
	EXPECT_EQ(std::string((const char *)gc.data.data, gc.data.size), "\xef\xbf\xbd");
	EXPECT_EQ(gc.fg, 1);
	EXPECT_EQ(pane.text(1, 0), "a");
}

TEST(PaneInput, TabsOverBlanksBecomeOneCell)
{
	Pane pane(40, 3);
	pane.feed("\tx");
	struct grid_cell gc = pane.cell(0, 0);
	EXPECT_TRUE(gc.flags & GRID_FLAG_TAB);
	EXPECT_EQ(gc.data.width, 8);
	EXPECT_EQ(pane.text(8, 0), "x");

	Pane text(40, 3);
	text.feed("abcdefghij\r\t");
	EXPECT_FALSE(text.cell(0, 0).flags & GRID_FLAG_TAB);
	EXPECT_EQ(text.s()->cx, 8u);

	Pane far(60, 3);
	far.feed(esc("[3g") + esc("[1;40H") + esc("H") + "\r\t");
	EXPECT_FALSE(far.cell(0, 0).flags & GRID_FLAG_TAB);
	EXPECT_EQ(far.s()->cx, 39u);
}

TEST(PaneInput, ShellIntegrationMarks)
{
	const struct {
		std::string osc;
		int flag;
		int status;
	} cases[] = {
		{ "133;A", GRID_LINE_START_PROMPT, 0 },
		{ "133;P;k=s", GRID_LINE_SECOND_PROMPT, 0 },
		{ "133;B", GRID_LINE_START_COMMAND, 0 },
		{ "133;C", GRID_LINE_START_OUTPUT, 0 },
		{ "133;D;1", GRID_LINE_END_OUTPUT, 1 },
		{ "133;D;x", GRID_LINE_END_OUTPUT, 255 },
		{ "133;D;a=b", GRID_LINE_END_OUTPUT, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.osc);
		Pane pane;
		pane.feed("ab" + esc("]" + c.osc + "\007"));
		struct grid_line *gl = grid_get_line(pane.s()->grid, pane.s()->grid->hsize);
		EXPECT_TRUE(gl->flags & c.flag);
		EXPECT_EQ(gl->exit_status, c.status);
	}
}

TEST(PaneInput, HyperlinksFromOsc8)
{
	Pane pane;
	pane.feed(esc("]8;id=a;http://x/\033\\") + "a" + esc("]8;id=a;http://x/\033\\") + "b" +
	    esc("]8;;http://x/\033\\") + "c" + esc("]8;;http://x/\033\\") + "d" + esc("]8;;\033\\") + "e");
	EXPECT_NE(pane.cell(0, 0).link, 0u);
	EXPECT_EQ(pane.cell(0, 0).link, pane.cell(1, 0).link);
	EXPECT_NE(pane.cell(2, 0).link, pane.cell(3, 0).link);
	EXPECT_EQ(pane.cell(4, 0).link, 0u);

	/* SGR 0 keeps the link, an SGR with no parameters ends it. */
	Pane sgr;
	sgr.feed(esc("]8;;http://y/\007") + esc("[0m") + "a" + esc("[m") + "b");
	EXPECT_NE(sgr.cell(0, 0).link, 0u);
	EXPECT_EQ(sgr.cell(1, 0).link, 0u);

	Pane bad;
	bad.feed(esc("]8;id=a:id=b;http://z/\007") + "a");
	EXPECT_EQ(bad.cell(0, 0).link, 0u);
}

TEST(PaneInput, UnterminatedStringIsAbandonedByItsTimer)
{
	Pane pane;
	pane.feed("a" + esc("]0;never ends"));
	EXPECT_STREQ(input_state_name(pane.parser()), "osc_string");
	input_string_timeout(pane.parser());
	EXPECT_STREQ(input_state_name(pane.parser()), "ground");
	pane.feed("b");
	EXPECT_EQ(pane.row(0), "ab");
}

TEST(PaneInput, UnterminatedStringsDoNotGrowWithoutBound)
{
	Pane pane;
	std::string chunk(1 << 16, 'x');
	pane.feed(esc("Pq"));
	for (int i = 0; i < 40; i++)
		pane.feed(chunk);
	/* What is kept of an unfinished sequence is capped; the string itself is discarded. */
	EXPECT_LE(evbuffer_get_length(input_get_unfinished(pane.parser())),
	    (size_t)INPUT_UNFINISHED_MAX);
	pane.feed(esc("\\") + "ok");
	EXPECT_EQ(pane.row(0), "ok");
	EXPECT_EQ(evbuffer_get_length(input_get_unfinished(pane.parser())), 0u);
}

TEST(PaneInput, AnonymousHyperlinksAreCapped)
{
	Pane pane;
	std::string many;
	for (int i = 0; i < HYPERLINK_TABLE_MAX + 100; i++)
		many += esc("]8;;http://same/\007") + "x\r";
	pane.feed(many);
	EXPECT_EQ(hyperlink_table_size(pane.s()->hyperlinks), (u_int)HYPERLINK_TABLE_MAX);
	/* The newest link still resolves. */
	const char *uri;
	EXPECT_TRUE(hyperlink_table_find(pane.s()->hyperlinks, pane.cell(0, 0).link, &uri, nullptr,
	    nullptr));
	EXPECT_STREQ(uri, "http://same/");
}

TEST(PaneInput, ProgressFromOsc9)
{
	Pane pane;
	pane.feed(esc("]9;4;1;42\007"));
	EXPECT_EQ(pane.s()->progress_state, 1u);
	EXPECT_EQ(pane.s()->progress_value, 42u);
	pane.feed(esc("]9;4;3\007"));
	EXPECT_EQ(pane.s()->progress_state, 3u);
	EXPECT_EQ(pane.s()->progress_value, 42u);
	pane.feed(esc("]9;4;1;101\007"));
	EXPECT_EQ(pane.s()->progress_state, 3u);
}

TEST(PaneInput, WhereTheReferenceTerminalDiffers)
{
	/* Deleting lines outside the scroll region deletes them in the whole screen. */
	Pane del(10, 6);
	del.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6" + esc("[2;3r") + esc("[5;1H") + esc("[1M"));
	EXPECT_EQ(del.row(4), "6");
	EXPECT_EQ(del.row(5), "");

	/* Cursor up from inside the region stops at its top. */
	Pane up(10, 6);
	up.feed(esc("[3;5r") + esc("[5;1H") + esc("[9A") + "u");
	EXPECT_EQ(up.row(2), "u");

	/* A one-row region is refused: the cursor stays where it was. */
	Pane one(10, 4);
	one.feed("ab" + esc("[2;2r") + "x");
	EXPECT_EQ(one.row(0), "abx");

	/* Backspace at column 0 after an automatic wrap goes to the end of the row above. */
	Pane back(5, 3);
	back.feed("abcdefg\r\b\bz");
	EXPECT_EQ(back.row(0), "abcze");
	EXPECT_EQ(back.text(3, 0), "z");

	/* Erasing from the right half of a wide character leaves its left half in place. */
	Pane wide(10, 1);
	wide.feed("\xe4\xb8\xad\xe6\x96\x87" + esc("[1;4H") + esc("[K"));
	EXPECT_EQ(wide.text(2, 0), "\xe6\x96\x87");
}

// Runs of plain text go to the screen writer whole; fed one byte per call they go a character at
// a time. Both must leave the same screen, across wraps, the pending-wrap column, scrolling into
// history, a shifted character set, insert mode, no-wrap mode and attributes changing mid-line.
TEST(PaneInput, TextRunsMatchCharacterByCharacter)
{
	const std::string cases[] = {
		"hello world",
		std::string(19, 'a') + "b" + "cdefghijklmnopqrstuvwxyz0123456789",
		std::string(20, 'x') + "\r\n" + std::string(20, 'y') + "z",
		std::string(150, 'q') + "\033[1mbold" + "\033[0m" + std::string(33, 'r'),
		"ab\033(0lqqk\033(Bcd" + std::string(25, 'e'),
		"abc\033[4hXYZ\033[4l" + std::string(30, 'i'),
		"\033[?7l" + std::string(45, 'n') + "\033[?7hend",
		"\033[5Gmiddle\033[1;18Hwrapping-now and more",
		"\xe4\xb8\xad" + std::string(30, 'w') + "\xe4\xb8\xad" + "tail",
		"abc\033[3b" + std::string(21, 'c'),
	};
	for (const std::string &input : cases) {
		VuziPane whole(20, 5, 100), bytes(20, 5, 100);
		whole.feed(input);
		for (char c : input)
			bytes.feed(std::string(1, c));
		std::vector<std::string> diff = compareScreens(whole.snapshot(), bytes.snapshot());
		EXPECT_TRUE(diff.empty()) << input << ": " << (diff.empty() ? "" : diff[0]);
	}
}

// What an unfinished sequence consumed is kept exactly, however the bytes arrive, and goes when
// the sequence ends.
TEST(PaneInput, UnfinishedSequenceIsKeptWhole)
{
	auto unfinished = [](Pane &pane) {
		struct evbuffer *evb = input_get_unfinished(pane.parser());
		return std::string((const char *)evbuffer_pullup(evb, -1), evbuffer_get_length(evb));
	};
	const std::string input = "text \033]0;a title that goes on";
	Pane whole, pieces;
	whole.feed(input);
	for (size_t i = 0; i < input.size(); i += 3)
		pieces.feed(input.substr(i, 3));
	EXPECT_EQ(unfinished(whole), "\033]0;a title that goes on");
	EXPECT_EQ(unfinished(pieces), "\033]0;a title that goes on");
	whole.feed("\007more \033[1");
	EXPECT_EQ(unfinished(whole), "\033[1");
	whole.feed("m");
	EXPECT_EQ(unfinished(whole), "");
	std::string longer = "\033]0;" + std::string(1000, 'x');
	Pane big;
	big.feed(longer);
	EXPECT_EQ(unfinished(big), longer);
}
