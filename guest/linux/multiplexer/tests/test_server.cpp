// The real server and client through the pseudo-terminal harness: sessions running bash,
// splitting and layouts, zoom, resizing the outer terminal, colours, keys, paste and mouse,
// detaching and attaching, and clients that die.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <signal.h>

#include "PtyHarness.h"
#include "VuziTestEnvironment.h"

namespace {

const std::string VLINE = "\342\224\202";

bool
startShell(PtyHarness &h, int cols = 80, int rows = 24, const std::string &term = "xterm-256color")
{
	h.start({ "new-session", "env PS1='$ ' bash --norc --noprofile" }, cols, rows, term);
	return h.waitFor([&](const ComparedScreen &s) {
		return h.row(0).rfind("$ ", 0) == 0 && h.row(s.rows - 1).find("[0]") != std::string::npos;
	});
}

} // namespace

TEST(Server, NewSessionRunsBashWithAStatusLine)
{
	PtyHarness h;
	ASSERT_TRUE(startShell(h)) << h.screenText();
	EXPECT_EQ(h.row(23).substr(0, 4), "[0] ");
	/* The window is named after the program in its pane. */
	EXPECT_TRUE(h.waitFor([&](const ComparedScreen &) { return h.row(23).find("0:bash*") != std::string::npos; }))
	    << h.row(23);
	auto s = h.screen();
	/* The default status style: black on green. */
	EXPECT_EQ(s.cells[23][0].bg, "idx:2");

	h.type("printf 'hello %s\\n' world\r");
	ASSERT_TRUE(h.waitForText("hello world")) << h.screenText();
	/* The cursor sits after the next prompt. */
	ASSERT_TRUE(h.waitFor([](const ComparedScreen &s) { return s.cursorY == 2 && s.cursorX == 2; }))
	    << h.screenText();

	auto r = h.run({ "has-session", "-t", "0" });
	EXPECT_EQ(r.status, 0);
	r = h.run({ "has-session", "-t", "nope" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "can't find session: nope\n");
}

TEST(Server, TargetErrorsReachStandardError)
{
	PtyHarness h;
	ASSERT_TRUE(startShell(h)) << h.screenText();
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{ { "select-window", "-t", ":nope" }, "can't find window: nope\n" },
		{ { "select-pane", "-t", ":0.9" }, "can't find pane: 9\n" },
		{ { "has-session", "-t", "=" }, "no mouse target\n" },
		{ { "select-pane", "-t", "{marked}" }, "no marked target\n" },
		{ { "new-window", "-t", ":0.1" }, "can't specify pane here\n" },
		{ { "kill-window", "-t", "{last}" }, "can't find window: !\n" },
	};
	for (auto &c : cases) {
		auto r = h.run(c.args);
		EXPECT_EQ(r.status, 1) << c.args[0];
		EXPECT_EQ(r.err, c.err) << c.args[0];
	}
	/* A leading "=" asks for the exact name; a colon alone is the current target. */
	EXPECT_EQ(h.run({ "has-session", "-t", "=0" }).status, 0);
	EXPECT_EQ(h.run({ "select-window", "-t", ":" }).status, 0);
}

TEST(Server, WideAndCombiningCharactersShowAsTheProgramWroteThem)
{
	PtyHarness h;
	ASSERT_TRUE(startShell(h));
	h.type("printf '\\344\\270\\255\\346\\226\\207|e\\314\\201|x\\n'\r");
	/* The typed command holds "|x" too: wait for the output's own characters. */
	ASSERT_TRUE(h.waitForText("中文")) << h.screenText();
	auto s = h.screen();
	int y = -1;
	for (int i = 0; i < s.rows; i++) {
		if (h.row(i).rfind("中文", 0) == 0)
			y = i;
	}
	ASSERT_NE(y, -1) << h.screenText();
	EXPECT_EQ(s.cells[y][0].width, 2);
	EXPECT_EQ(s.cells[y][2].width, 2);
	EXPECT_EQ(s.cells[y][4].text, U"|");
	EXPECT_EQ(s.cells[y][5].text, U"e\u0301");
	EXPECT_EQ(s.cells[y][6].text, U"|");
}

TEST(Server, SplitLayoutsZoomAndOuterResize)
{
	PtyHarness h;
	ASSERT_TRUE(startShell(h));
	/* Prefix and % split left and right: a border at column 40. */
	h.type("\002%");
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.row(5).size() > 40 && h.row(5).find(VLINE) == 40;
	})) << h.screenText();
	/* The new pane runs the default shell; wait for its prompt. */
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &s) {
		return s.cells[0][41].text != U" ";
	})) << h.screenText();

	/* Typing goes to the new (right) pane. */
	h.type("echo right-side\r");
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.row(1).find("right-side") != std::string::npos && h.row(1).find("right-side") > 40;
	})) << h.screenText();

	/* Layouts from their text: one pane over the other, then side by side again. */
	auto r = h.run({ "select-layout", "-t", "0", "even-vertical" });
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) { return h.row(11).find("\342\224\200\342\224\200") == 0; }))
	    << h.screenText();
	r = h.run({ "select-layout", "-t", "0", "8205,80x24,0,0{40x24,0,0,0,39x24,41,0,1}" });
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) { return h.row(5).find(VLINE) == 40; }))
	    << h.screenText();
	r = h.run({ "select-layout", "-t", "0", "b25d,80x24,0,0,0" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "have 2 panes but need 1: b25d,80x24,0,0,0\n");
	r = h.run({ "select-layout", "-t", "0", "b25e,80x24,0,0,0" });
	EXPECT_EQ(r.err, "invalid layout checksum: b25e,80x24,0,0,0\n");

	/* Zoom: the active pane fills the window and the status shows Z. */
	h.type("\002z");
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.row(5).find(VLINE) == std::string::npos && h.row(23).find("0:bash*Z") != std::string::npos;
	})) << h.screenText();
	h.type("\002z");
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) { return h.row(5).find(VLINE) == 40; }))
	    << h.screenText();

	/* A larger outer terminal: the window follows, the border moves. */
	h.resize(100, 30);
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.row(29).find("[0]") == 0 && h.row(5).find(VLINE) == 50;
	})) << h.screenText();
	h.resize(60, 20);
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.row(19).find("[0]") == 0 && h.row(5).find(VLINE) == 30;
	})) << h.screenText();
}

TEST(Server, ColoursAreDowngradedForTerminalsWithout256)
{
	for (const char *term : { "xterm-256color", "xterm" }) {
		SCOPED_TRACE(term);
		PtyHarness h;
		ASSERT_TRUE(startShell(h, 80, 24, term)) << h.screenText();
		h.type("printf '\\033[38;5;196mRED\\033[0m\\n'\r");
		ASSERT_TRUE(h.waitFor([&](const ComparedScreen &s) {
			for (int y = 1; y < s.rows - 1; y++) {
				if (h.row(y).rfind("RED", 0) == 0)
					return true;
			}
			return false;
		})) << h.screenText();
		auto s = h.screen();
		for (int y = 1; y < s.rows - 1; y++) {
			if (h.row(y).rfind("RED", 0) != 0)
				continue;
			if (std::string(term) == "xterm")
				EXPECT_TRUE(s.cells[y][0].fg == "idx:1" || s.cells[y][0].fg == "idx:9")
				    << s.cells[y][0].fg;
			else
				EXPECT_EQ(s.cells[y][0].fg, "idx:196");
		}
	}
}

TEST(Server, KeysPasteAndMouseReachThePaneInItsModes)
{
	PtyHarness h;
	h.start({ "new-session", "printf 'ready\\n'; stty raw -echo; cat -v" });
	ASSERT_TRUE(h.waitForText("ready")) << h.screenText();
	/* Without bracketed paste the markers are dropped; the text goes through. */
	h.type("\033[200~abc\033[201~");
	ASSERT_TRUE(h.waitForText("abc")) << h.screenText();
	EXPECT_EQ(h.screenText().find("200~"), std::string::npos);
	/* A lone escape goes through once escape-time passes. */
	h.type("\033");
	ASSERT_TRUE(h.waitForText("abc^[")) << h.screenText();
	/* An unbound prefix key is dropped; bound ones run. */
	h.type("\002Q");
	h.type("q");
	ASSERT_TRUE(h.waitForText("abc^[q")) << h.screenText();
}

TEST(Server, BracketedPasteAndSgrMouseInThePanesModes)
{
	PtyHarness h;
	h.start({ "new-session", "printf '\\033[?2004h\\033[?1000h\\033[?1006hready\\n'; stty raw -echo; cat -v" });
	ASSERT_TRUE(h.waitForText("ready")) << h.screenText();
	h.type("\033[200~xy\033[201~");
	ASSERT_TRUE(h.waitForText("^[[200~xy^[[201~")) << h.screenText();
	h.type("\033[<0;5;3M");
	ASSERT_TRUE(h.waitForText("^[[<0;5;3M")) << h.screenText();
}

TEST(Server, DetachAttachAndAKilledClient)
{
	PtyHarness h;
	ASSERT_TRUE(startShell(h));
	h.type("echo kept-in-history\r");
	ASSERT_TRUE(h.waitForText("kept-in-history"));
	h.type("\002d");
	int status = h.waitExit();
	ASSERT_NE(status, -1) << h.screenText();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_NE(h.output().find("[detached (from session 0)]"), std::string::npos);

	auto r = h.run({ "has-session", "-t", "0" });
	EXPECT_EQ(r.status, 0);

	h.start({ "attach-session", "-t", "0" });
	ASSERT_TRUE(h.waitForText("kept-in-history")) << h.screenText();

	/* A client killed outright: the server and its session live on. */
	kill(h.pid(), SIGKILL);
	h.waitExit();
	r = h.run({ "has-session", "-t", "0" });
	EXPECT_EQ(r.status, 0);
	h.start({ "attach-session" });
	ASSERT_TRUE(h.waitForText("kept-in-history")) << h.screenText();

	/* Exiting the shell ends the session and the client. */
	h.type("exit\r");
	status = h.waitExit();
	ASSERT_NE(status, -1);
	EXPECT_NE(h.output().find("[exited]"), std::string::npos);
	r = h.run({ "has-session", "-t", "0" });
	EXPECT_EQ(r.status, 1);
}

TEST(Server, SocketPathHoldingAnotherFileIsLeftAlone)
{
	PtyHarness h;
	FILE *f = fopen(h.socket().c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("precious", f);
	fclose(f);
	auto r = h.run({ "new-session", "-d" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("error creating " + h.socket() + " ("), std::string::npos) << r.err;
	f = fopen(h.socket().c_str(), "r");
	ASSERT_NE(f, nullptr);
	char buf[16] = {};
	fgets(buf, sizeof buf, f);
	fclose(f);
	EXPECT_STREQ(buf, "precious");
}

TEST(Server, BinaryIsStaticAndRunsWithAnEmptyEnvironment)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "sanitizer builds link the program dynamically (the sanitizer runtimes need it)";
#endif
	FILE *p = popen("readelf -d " VUZI_BINARY " 2>&1", "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[512];
	while (fgets(buf, sizeof buf, p) != nullptr)
		out += buf;
	pclose(p);
	EXPECT_NE(out.find("no dynamic section"), std::string::npos) << out;

	p = popen("env -i " VUZI_BINARY " -V 2>&1", "r");
	ASSERT_NE(p, nullptr);
	out.clear();
	while (fgets(buf, sizeof buf, p) != nullptr)
		out += buf;
	EXPECT_EQ(pclose(p), 0);
	EXPECT_EQ(out.rfind("vuzi ", 0), 0u) << out;
}
