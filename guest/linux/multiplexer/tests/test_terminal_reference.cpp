// The pane input parser and screen writer against libvterm as the reference screen: recorded
// program output, programs run live on a pseudo-terminal and hand-written sequences must leave
// both screens the same.
//
// Where the two disagree on purpose the case is left out here and our behaviour has a test of
// its own (PaneInput.*): the top row of a partial scroll region also enters the history; the
// alignment test homes the cursor; repeat does nothing after a control character; colon colours
// with a colour-space field and out-of-range RGB components; a narrow character over either half
// of a wide one blanks the whole character, and erasing from its right half leaves the left;
// erasing to the end of a line from the pending-wrap column leaves the last column; deleting
// lines below the scroll region, cursor up inside it and one-row regions; backspace after an
// automatic wrap; and the sequences this libvterm lacks (APC strings, CSI s and CSI u). Tab
// cells and line-drawing characters are stored differently and compared as the terminal shows
// them; dim, hidden and overline have no counterpart in this libvterm and are not compared.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ScreenHarness.h"

namespace {

struct ReferenceCase {
	const char *name;
	int cols, rows;
	std::string bytes;
	CompareOptions options = {};
};

void
expectSameScreen(const ReferenceCase &c)
{
	SCOPED_TRACE(c.name);
	VuziPane ours(c.cols, c.rows, 1000);
	ReferenceTerminal reference(c.cols, c.rows);
	ours.feed(c.bytes);
	reference.feed(c.bytes);
	auto differences = compareScreens(ours.snapshot(), reference.snapshot(), c.options);
	std::string joined;
	for (size_t i = 0; i < differences.size() && i < 12; i++)
		joined += differences[i] + "\n";
	EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n" << joined;
}

std::string
esc(const std::string &rest)
{
	return "\033" + rest;
}

std::string
repeat(const std::string &s, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += s;
	return out;
}

} // namespace

TEST(TerminalReference, RecordedPrograms)
{
	const ReferenceCase cases[] = {
		{ "ls --color", 80, 24, readFixture("ls-color.bin") },
		{ "bash prompt with colours, tabs and scrolling", 60, 10,
		    readFixture("bash-prompt.bin") },
		{ "less scrolling a file", 80, 24, readFixture("less-scroll.bin") },
		{ "top", 100, 30, readFixture("top-once.bin"), { .lastColumnLook = true } },
		{ "vim editing with wide characters", 80, 24, readFixture("vim-edit.bin") },
		{ "vim with split windows", 80, 24, readFixture("vim-split.bin") },
		{ "git log graph", 80, 24, readFixture("git-log-graph.bin") },
		{ "man page through a pager", 80, 24, readFixture("man-page.bin") },
	};
	for (const auto &c : cases) {
		ASSERT_FALSE(c.bytes.empty()) << c.name;
		expectSameScreen(c);
	}
}

TEST(TerminalReference, CursorMovementAndErasing)
{
	const ReferenceCase cases[] = {
		{ "absolute moves", 20, 6, esc("[3;5HA") + esc("[1;1HB") + esc("[6;20HC") + esc("[99;99HD") },
		{ "relative moves clamp", 20, 6, esc("[3;3H") + esc("[10A") + "u" + esc("[10B") + "d" +
		    esc("[30C") + "r" + esc("[30D") + "l" },
		{ "next and previous line", 20, 6, esc("[2;5Hx") + esc("[2E") + "y" + esc("[1F") + "z" },
		{ "column and row absolute", 20, 6, esc("[4G") + "a" + esc("[5d") + "b" + esc("[7`") + "c" },
		{ "erase display below, above, all", 10, 4,
		    repeat("abcdefghij", 4) + esc("[2;5H") + esc("[J") + esc("[1;1H") + "X" + esc("[4;1H") +
		        "wxyz" + esc("[4;2H") + esc("[1J") },
		{ "erase line variants", 10, 3,
		    repeat("0123456789", 3) + esc("[1;5H") + esc("[K") + esc("[2;5H") + esc("[1K") +
		        esc("[3;5H") + esc("[2K") },
		{ "erase characters", 10, 2, "0123456789" + esc("[1;3H") + esc("[4X") },
		{ "erase with background colour", 10, 3,
		    esc("[44m") + esc("[2J") + esc("[2;3H") + esc("[K") + esc("[0m") + "x" },
		{ "backspace and carriage return", 10, 2, "abc\bX\rY" },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

TEST(TerminalReference, InsertDeleteAndScrollRegions)
{
	const ReferenceCase cases[] = {
		{ "insert and delete characters", 10, 2,
		    "0123456789" + esc("[1;3H") + esc("[2@") + "ab" + esc("[2;1H") + "0123456789" +
		        esc("[2;3H") + esc("[3P") },
		// Counts past half the rest of the line, up to it and beyond it: every opened cell is blank.
		{ "insert more than half the rest of the line", 10, 1, "0123456789" + esc("[1;3H") + esc("[6@") },
		{ "insert exactly the rest of the line", 10, 1, "0123456789" + esc("[1;3H") + esc("[8@") },
		{ "insert beyond the rest of the line", 10, 1, "0123456789" + esc("[1;3H") + esc("[50@") },
		{ "insert at the first column", 10, 1, "0123456789" + esc("[1;1H") + esc("[7@") },
		{ "insert in a coloured line", 10, 1,
		    esc("[41m") + "0123456789" + esc("[1;2H") + esc("[44m") + esc("[9@") },
		{ "insert and delete lines", 10, 5,
		    "1\r\n2\r\n3\r\n4\r\n5" + esc("[2;1H") + esc("[2L") + esc("[4;1H") + esc("[1M") },
		// A region's top row enters the history here too; the reference keeps none.
		{ "scroll region with line feeds", 10, 6,
		    "top\r\n1\r\n2\r\n3\r\n4\r\nbot" + esc("[2;5r") + esc("[5;1H") + "\n\n\nx",
		    { .scrollback = false } },
		{ "reverse index at region top", 10, 5,
		    "a\r\nb\r\nc\r\nd\r\ne" + esc("[2;4r") + esc("[2;1H") + esc("M") + esc("M") + "R" },
		{ "scroll up and down", 10, 5,
		    "a\r\nb\r\nc\r\nd\r\ne" + esc("[2S") + esc("[1T") },
		{ "insert lines inside a region", 10, 6,
		    "1\r\n2\r\n3\r\n4\r\n5\r\n6" + esc("[2;5r") + esc("[3;1H") + esc("[9L") },
		{ "origin mode", 10, 6,
		    esc("[3;5r") + esc("[?6h") + esc("[1;1H") + "o" + esc("[9;1H") + "b" + esc("[?6l") },
		{ "full screen scroll fills history", 10, 3, "1\r\n2\r\n3\r\n4\r\n5\r\n6" },
		{ "index and next line", 10, 3, "a" + esc("D") + "b" + esc("E") + "c" + esc("D") + esc("D") },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

TEST(TerminalReference, WrappingTabsAndModes)
{
	const ReferenceCase cases[] = {
		{ "autowrap at the margin", 10, 3, "0123456789abc" },
		{ "pending wrap then carriage return", 10, 3, "0123456789\rX" },
		{ "no autowrap overwrites the last column", 10, 2, esc("[?7l") + "0123456789abc" + esc("[?7h") },
		{ "tabs over blanks and text", 30, 3, "a\tb\tc\r\nxxxxxxxxxxxxxxxxx\rq\tr" },
		{ "tab stops set and cleared", 30, 2,
		    esc("[3g") + esc("[1;5H") + esc("H") + esc("[1;12H") + esc("H") + "\r\tA\tB\tC" +
		        esc("[2;1H") + esc("[1;5H") + esc("[g") + "\r\tD" },
		{ "back tab", 30, 2, esc("[1;20H") + esc("[2Z") + "x" },
		{ "insert mode shifts text", 10, 2, "abcdef\r" + esc("[4h") + "XY" + esc("[4l") },
		{ "save and restore cursor with attributes", 20, 3,
		    esc("[2;3H") + esc("[1;31m") + esc("7") + esc("[0m") + esc("[3;10Hx") + esc("8") + "y" },
		{ "cursor hidden", 10, 2, esc("[?25l") + "x" },
		{ "mouse modes", 10, 2, esc("[?1000h") + esc("[?1002h") + "a" },
		{ "all mouse motion, then off", 10, 2, esc("[?1003h") + "a" + esc("[?1003l") },
		{ "mouse clicks", 10, 2, esc("[?1003h") + esc("[?1000h") },
		// The alignment test homes the cursor here; the reference leaves it.
		{ "alignment test", 6, 3, "abc" + esc("#8"), { .cursor = false } },
		{ "alternate screen and back", 10, 3,
		    "main" + esc("[?1049h") + "alt" + esc("[2;2Hx") + esc("[?1049l") + "!" },
		{ "alternate screen stays on", 10, 3, "main" + esc("[?1049h") + esc("[2;2Hx") },
		{ "full reset", 10, 3, esc("[1;31m") + "abc" + esc("c") + "d" },
		{ "repeat last character", 10, 2, "x" + esc("[4b") + "\r\ny" + esc("[2b") },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

TEST(TerminalReference, EdgesOfTheScreen)
{
	const ReferenceCase cases[] = {
		{ "insert character at the last column", 10, 1, "0123456789\r" + esc("[10G") + esc("[@") + "x" },
		{ "delete many characters", 10, 1, "0123456789" + esc("[1;3H") + esc("[99P") },
		{ "erase characters past the end", 10, 1, "0123456789" + esc("[1;8H") + esc("[9X") },
		{ "insert lines at the region bottom", 10, 6,
		    "1\r\n2\r\n3\r\n4\r\n5\r\n6" + esc("[2;4r") + esc("[4;1H") + esc("[2L") },
		{ "cursor down from below the region", 10, 6, esc("[2;3r") + esc("[5;1H") + esc("[9B") + "d" },
		{ "wide characters wrap as a whole", 7, 3, "ab\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97x" },
		{ "scroll up with a coloured background", 10, 4, "a\r\nb" + esc("[42m") + esc("[2S") + "c" },
		{ "save and restore with origin mode", 10, 6,
		    esc("[2;5r") + esc("[?6h") + esc("[2;2H") + esc("7") + esc("[?6l") + esc("[6;6H") + esc("8") + "o" },
		{ "huge and zero parameters", 10, 4, esc("[0;0H") + "a" + esc("[99999;99999H") + "b" + esc("[0A") + "c" },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

TEST(TerminalReference, AttributesAndColours)
{
	const ReferenceCase cases[] = {
		{ "basic attributes", 20, 2,
		    esc("[1ma") + esc("[3mb") + esc("[4mc") + esc("[5md") + esc("[7me") + esc("[9mf") +
		        esc("[22;23;24;25;27;29mg") },
		{ "underline styles", 10, 1, esc("[4:2ma") + esc("[4:3mb") + esc("[21mc") + esc("[24md") },
		{ "basic and bright colours", 20, 2,
		    esc("[31;42ma") + esc("[93;104mb") + esc("[39;49mc") + esc("[37;40md") },
		{ "256 colours", 10, 1, esc("[38;5;208;48;5;17ma") + esc("[38;5;15mb") },
		{ "rgb colours with semicolons and colons", 10, 1,
		    esc("[38;2;10;20;30ma") + esc("[48:2:1:2:3mb") + esc("[38:2:200:100:50mc") },
		{ "reset keeps nothing", 10, 1, esc("[1;4;31;44ma") + esc("[0mb") + esc("[1m") + esc("[mc") },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

TEST(TerminalReference, CharactersAndSequencesToIgnore)
{
	const ReferenceCase cases[] = {
		{ "utf-8 two, three and wide characters", 12, 2,
		    "caf\xc3\xa9 \xe2\x82\xac \xe4\xb8\xad\xe6\x96\x87" },
		{ "combining accent joins the letter", 10, 1, "e\xcc\x81x" },
		{ "wide character at the last column wraps", 5, 2, "abcd\xe4\xb8\xad" },
		{ "invalid utf-8 shows the replacement character", 10, 1, "a\xff" "b\xc3(" },
		{ "line drawing set", 10, 2, esc("(0") + "lqqk" + esc("(B") + "\r\n" + "\x0e" "x\x0f" "x" },
		{ "strings are swallowed", 20, 1,
		    "a" + esc("]0;title\007") + "b" + esc("]2;t2") + esc("\\") + "c" + esc("P1$rxyz") +
		        esc("\\") + "d" },
		{ "unknown and ignored sequences", 20, 1, "a" + esc("[>4;1m") + "b" + esc("[99z") + "c" },
		{ "c0 controls inside a sequence", 20, 2, esc("[2\n;5H") + "x" },
		{ "cancel ends a sequence", 20, 1, esc("[3") + "\x18" "A" },
	};
	for (const auto &c : cases)
		expectSameScreen(c);
}

namespace {

// Runs a program on a pseudo-terminal of the given size and returns what it wrote.
std::string
runOnPty(const char *command, int cols, int rows)
{
	struct winsize ws = {};
	ws.ws_col = (unsigned short)cols;
	ws.ws_row = (unsigned short)rows;
	int master;
	pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
	if (pid == -1)
		return "";
	if (pid == 0) {
		setenv("TERM", "xterm-256color", 1);
		setenv("LANG", "C.UTF-8", 1);
		execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
		_exit(127);
	}
	std::string out;
	char buf[4096];
	for (;;) {
		struct pollfd pfd = { master, POLLIN, 0 };
		if (poll(&pfd, 1, 5000) <= 0)
			break;
		ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		out.append(buf, (size_t)n);
	}
	close(master);
	waitpid(pid, nullptr, 0);
	return out;
}

} // namespace

TEST(TerminalReference, LiveProgramsOnAPseudoTerminal)
{
	const char *programs[] = {
		"ls -la --color=always /usr/share | head -80",
		"for i in $(seq 1 40); do printf '\\033[3%dm%s %d\\033[0m\\t|\\n' $((i % 8)) row $i; done",
		"printf '\\033[?1049h\\033[2J\\033[5;5Hin the middle\\033[10;1H\\033[1;4mbold\\033[?1049l'",
	};
	for (const char *program : programs) {
		std::string bytes = runOnPty(program, 80, 24);
		ASSERT_FALSE(bytes.empty()) << program;
		expectSameScreen({ program, 80, 24, bytes });
	}
}
