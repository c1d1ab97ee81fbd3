// Commands through the real server from command-line clients: listing and renaming.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "PtyHarness.h"

TEST(Commands, ListingPrintsFormatsFiltersAndOrders)
{
	PtyHarness h;
	/* Named windows: an automatic name follows the program, which may not have started yet. */
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "alpha", "-n", "w0", "-x", "80", "-y", "24",
		      "cat" }).status, 0);
	ASSERT_EQ(h.run({ "new-window", "-d", "-t", "alpha:", "-n", "w1", "cat" }).status, 0);
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "beta", "cat" }).status, 0);

	auto r = h.run({ "list-sessions" });
	EXPECT_TRUE(std::regex_match(r.out, std::regex("alpha: 2 windows \\(created [A-Z][a-z]{2} .+\\)\n"
					       "beta: 1 windows \\(created .+\\)\n")))
	    << r.out;

	struct {
		std::vector<std::string> args;
		std::string out, err;
	} cases[] = {
		{ { "list-sessions", "-F", "#{session_name}", "-f", "#{==:#{session_name},beta}" },
		    "beta\n", "" },
		{ { "list-sessions", "-F", "#{line}:#{session_name}", "-O", "name", "-r" },
		    "0:beta\n1:alpha\n", "" },
		{ { "list-sessions", "-O", "sideways" }, "", "invalid sort order\n" },
		{ { "list-windows", "-t", "alpha", "-F", "#{window_index}:#{line}:#{window_panes}" },
		    "0:0:1\n1:1:1\n", "" },
		{ { "list-windows", "-a", "-F", "#{session_name}:#{window_index}" },
		    "alpha:0\nalpha:1\nbeta:0\n", "" },
		{ { "list-panes", "-s", "-t", "alpha", "-F", "#{window_index}.#{pane_index}" },
		    "0.0\n1.0\n", "" },
		{ { "list-panes", "-a", "-F", "#{session_name}:#{pane_id}" },
		    "alpha:%0\nalpha:%1\nbeta:%2\n", "" },
	};
	for (auto &c : cases) {
		r = h.run(c.args);
		EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
		EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
	}
	r = h.run({ "list-panes", "-t", "alpha:0" });
	EXPECT_TRUE(std::regex_match(r.out,
	    std::regex("0: \\[80x24\\] \\[history 0/[0-9]+, [0-9]+ bytes\\] %0 \\(active\\)\n")))
	    << r.out;
	r = h.run({ "list-windows", "-t", "alpha" });
	/* A command-line client reads layouts in the JSON form. */
	EXPECT_TRUE(std::regex_match(r.out, std::regex("0: w0\\* \\(1 panes\\) \\[80x24\\] \\[layout "
					       "\\{\"V\":2,.*\\}\\] @0 \\(active\\)\n1: .*\n")))
	    << r.out;
}

TEST(Commands, RenamingSessionsAndWindows)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "alpha", "cat" }).status, 0);
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "gamma", "cat" }).status, 0);

	EXPECT_EQ(h.run({ "rename-session", "-t", "alpha", "beta" }).status, 0);
	EXPECT_EQ(h.run({ "has-session", "-t", "=beta" }).status, 0);
	EXPECT_EQ(h.run({ "has-session", "-t", "=alpha" }).status, 1);
	/* Its own name again is no change. */
	EXPECT_EQ(h.run({ "rename-session", "-t", "beta", "beta" }).status, 0);
	auto r = h.run({ "rename-session", "-t", "gamma", "beta" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "duplicate session: beta\n");
	r = h.run({ "rename-session", "-t", "gamma", "bad\377" });
	EXPECT_EQ(r.err, "invalid session name: bad\377\n");

	EXPECT_EQ(h.run({ "rename-window", "-t", "beta:0", "#{session_name}-w" }).status, 0);
	r = h.run({ "list-windows", "-t", "beta", "-F", "#{window_name} #{automatic-rename}" });
	EXPECT_EQ(r.out, "beta-w 0\n");
}

TEST(Commands, DisplayMessagePrintsExpandsAndChecksJson)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "dm", "-n", "w0", "cat" }).status, 0);
	auto r = h.run({ "display-message", "-p", "-t", "dm" });
	EXPECT_TRUE(std::regex_match(r.out, std::regex("\\[dm\\] 0:w0, current pane 0 - "
					       "\\([0-9]{2}:[0-9]{2} [0-9]{2}-[A-Z][a-z]{2}-[0-9]{2}\\)\n")))
	    << r.out;
	struct {
		std::vector<std::string> args;
		std::string out, err;
	} cases[] = {
		{ { "display-message", "-p", "-t", "dm", "#{session_name}/#{window_index}" }, "dm/0\n", "" },
		{ { "display-message", "-p", "-l", "#{session_name}" }, "#{session_name}\n", "" },
		{ { "display-message", "-p", "-F", "x", "y" }, "",
		    "only one of -F or argument must be given\n" },
		{ { "display-message", "-p", "-d", "-1", "x" }, "", "delay too small\n" },
		{ { "display-message", "-pj", " { \"b\" : 1, \"a\":\"#{session_name}\" } " },
		    "{\"a\":\"dm\",\"b\":1}\n", "" },
		{ { "display-message", "-pj", "{\"a\":01}" }, "", "invalid number: 01}\n" },
	};
	for (auto &c : cases) {
		r = h.run(c.args);
		EXPECT_EQ(r.out, c.out) << c.args.back();
		EXPECT_EQ(r.err, c.err) << c.args.back();
	}
	/* Every variable, those of a live pane's process among them. */
	r = h.run({ "display-message", "-pa", "-t", "dm" });
	EXPECT_NE(r.out.find("session_name=dm\n"), std::string::npos);
	EXPECT_NE(r.out.find("pane_current_path=" + h.dir() + "\n"), std::string::npos);
	r = h.run({ "display-message", "-p", "-t", "dm", "#{pane_current_path}" });
	EXPECT_EQ(r.out, h.dir() + "\n");
}

TEST(Commands, SourceFileRunsFilesInOrderAndReportsErrors)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "sf", "cat" }).status, 0);
	auto write = [&](const std::string &name, const std::string &text) {
		std::ofstream(h.dir() + "/" + name) << text;
	};
	write("a.conf", "rename-window -t sf:0 one\n");
	write("b.conf", "rename-window -t sf:0 two\n");
	write("bad.conf", "rename-window -t sf:0 bad\n\nif-shell true {\n");
	write("nest.conf", "source-file nest.conf\n");

	/* A pattern runs its matches in order; a relative path is from the client's folder. */
	auto r = h.run({ "source-file", "?.conf" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(h.run({ "display-message", "-p", "-t", "sf", "#{window_name}" }).out, "two\n");

	/* A syntax error: nothing of that file runs, the cause is printed, the status is 1. */
	r = h.run({ "source-file", h.dir() + "/bad.conf" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, h.dir() + "/bad.conf:4: syntax error\n");
	EXPECT_EQ(h.run({ "display-message", "-p", "-t", "sf", "#{window_name}" }).out, "two\n");

	r = h.run({ "source-file", "missing.conf" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "No such file or directory: missing.conf\n");
	EXPECT_EQ(h.run({ "source-file", "-q", "missing.conf" }).status, 0);

	r = h.run({ "source-file", "nest.conf" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("too many nested files"), std::string::npos) << r.err;
}

TEST(Commands, WaitForChannelsAndLocksAcrossClients)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "wf", "cat" }).status, 0);

	/* A signal nobody waited for lets the next wait pass, once. */
	EXPECT_EQ(h.run({ "wait-for", "-S", "early" }).status, 0);
	EXPECT_EQ(h.run({ "wait-for", "early" }).status, 0);

	/* Two waiters, one signal: both return. */
	PtyHarness::Result a, b;
	std::thread first([&] { a = h.run({ "wait-for", "chan" }); });
	std::thread second([&] { b = h.run({ "wait-for", "chan" }); });
	for (int i = 0; i < 200; i++) {
		auto l = h.run({ "wait-for", "-l", "chan" });
		if (std::count(l.out.begin(), l.out.end(), '\n') == 2)
			break;
		usleep(10000);
	}
	EXPECT_EQ(h.run({ "wait-for", "-S", "chan" }).status, 0);
	first.join();
	second.join();
	EXPECT_EQ(a.status, 0);
	EXPECT_EQ(b.status, 0);

	/* -w lets one named waiter go without a signal. */
	PtyHarness::Result named;
	std::thread released([&] { named = h.run({ "wait-for", "wch" }); });
	std::string name;
	for (int i = 0; i < 200 && name.empty(); i++) {
		name = h.run({ "wait-for", "-l", "wch" }).out;
		if (name.empty())
			usleep(10000);
	}
	ASSERT_FALSE(name.empty());
	name.pop_back();
	EXPECT_EQ(h.run({ "wait-for", "-w", name, "wch" }).status, 0);
	released.join();
	EXPECT_EQ(named.status, 0);
	EXPECT_EQ(h.run({ "wait-for", "-l", "wch" }).out, "");

	/* A lock held by one client makes the other wait until it is unlocked. */
	EXPECT_EQ(h.run({ "wait-for", "-L", "lock" }).status, 0);
	std::atomic<bool> locked{ false };
	std::thread locker([&] {
		h.run({ "wait-for", "-L", "lock" });
		locked = true;
	});
	usleep(200000);
	EXPECT_FALSE(locked);
	EXPECT_EQ(h.run({ "wait-for", "-U", "lock" }).status, 0);
	locker.join();
	EXPECT_TRUE(locked);
	/* The second now holds it; unlocking twice fails the second time. */
	EXPECT_EQ(h.run({ "wait-for", "-U", "lock" }).status, 0);
	auto r = h.run({ "wait-for", "-U", "lock" });
	EXPECT_EQ(r.err, "channel lock not locked\n");

	r = h.run({ "wait-for", "-E", "no-such-event" });
	EXPECT_EQ(r.err, "invalid event: no-such-event\n");
	r = h.run({ "wait-for", "-E", "-w", "nobody", "@mine" });
	EXPECT_EQ(r.err, "waiter nobody not found\n");

	/* An event wait ends when the event fires and its format is true. */
	std::atomic<bool> fired{ false };
	std::thread waiter([&] {
		h.run({ "wait-for", "-E", "-F", "#{==:#{new_name},go}", "window-renamed" });
		fired = true;
	});
	for (int i = 0; i < 200; i++) {
		if (h.run({ "wait-for", "-E", "-l", "window-renamed" }).out != "")
			break;
		usleep(10000);
	}
	EXPECT_EQ(h.run({ "rename-window", "-t", "wf:0", "stay" }).status, 0);
	usleep(100000);
	EXPECT_FALSE(fired);
	EXPECT_EQ(h.run({ "rename-window", "-t", "wf:0", "go" }).status, 0);
	waiter.join();
	EXPECT_TRUE(fired);
}

TEST(Commands, CapturePaneCopiesLinesAndTheirStyle)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "cp", "-x", "20", "-y", "5",
		      "printf 'one\\n\\033[1;31mred\\033[0m two\\n0123456789012345678901234'; cat" }).status, 0);
	for (int i = 0; i < 200; i++) {
		if (h.run({ "capture-pane", "-p", "-t", "cp" }).out.find("234") != std::string::npos)
			break;
		usleep(10000);
	}
	struct {
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{ { "capture-pane", "-p", "-t", "cp", "-E", "1" }, "one\nred two\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "1", "-E", "0" }, "one\nred two\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "2", "-E", "3", "-J" },
		    "0123456789012345678901234\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "2", "-E", "3", "-F" },
		    "W 01234567890123456789\n- 01234\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "0", "-E", "1", "-L" }, "0 one\n1 red two\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "1", "-E", "1", "-e" },
		    "\033[1m\033[31mred\033[0m two\n" },
		{ { "capture-pane", "-p", "-t", "cp", "-S", "1", "-E", "1", "-eC" },
		    "\\033[1m\\033[31mred\\033[0m two\n" },
	};
	for (auto &c : cases) {
		auto r = h.run(c.args);
		std::string what;
		for (auto &a : c.args)
			what += a + " ";
		EXPECT_EQ(r.out, c.out) << what << r.err;
	}
	auto r = h.run({ "capture-pane", "-p", "-a", "-t", "cp" });
	EXPECT_EQ(r.err, "no alternate screen\n");
	EXPECT_EQ(h.run({ "capture-pane", "-q", "-a", "-t", "cp" }).status, 0);
	EXPECT_EQ(h.run({ "capture-pane", "-b", "cap", "-E", "0", "-t", "cp" }).status, 0);
	EXPECT_EQ(h.run({ "display-message", "-p", "#{buffer_size}" }).status, 0);
}

TEST(Commands, CaptureWithStylesParsesBackToTheSameScreen)
{
	PtyHarness h;
	ASSERT_EQ(h.run({ "new-session", "-d", "-s", "rp", "-x", "30", "-y", "6",
		      "printf 'plain \\033[1;4;38;5;208mstyled\\033[0m\\n\\033[7;32mreverse\\033[49m "
		      "\\033[48;2;10;20;30mrgb\\033[0m end\\n\\302\\251 wide \\344\\270\\255'; cat" }).status, 0);
	std::string first;
	for (int i = 0; i < 200; i++) {
		first = h.run({ "capture-pane", "-p", "-e", "-t", "rp:0" }).out;
		if (first.find("wide") != std::string::npos)
			break;
		usleep(10000);
	}
	ASSERT_NE(first.find("wide"), std::string::npos) << first;
	/* The capture, played back by a second pane, captures the same again. */
	std::string text = first.substr(0, first.size() - 1);
	std::ofstream(h.dir() + "/capture.txt") << text;
	ASSERT_EQ(h.run({ "new-window", "-d", "-t", "rp:1", "cat capture.txt; cat" }).status, 0);
	std::string second;
	for (int i = 0; i < 200; i++) {
		second = h.run({ "capture-pane", "-p", "-e", "-t", "rp:1" }).out;
		if (second == first)
			break;
		usleep(10000);
	}
	EXPECT_EQ(second, first);
}
