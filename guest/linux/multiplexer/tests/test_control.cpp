// Control mode through the real server: framed replies, parse errors, pane output with its
// escapes, the end of a client, and the flow rules of the line writer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "PtyHarness.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/vuzi_main.h"
#include "guest/linux/multiplexer/window.h"

extern "C" {
#include <event2/bufferevent_compat.h>
}

namespace {

/* The time and number of a guard line, checking its form. */
struct Guard {
	std::string word;
	long time = 0;
	unsigned number = 0;
	int flags = -1;
};

Guard
parseGuard(const std::string &line)
{
	static const std::regex re("^%(begin|end|error) ([0-9]+) ([0-9]+) ([01])$");
	std::smatch m;
	Guard g;
	if (std::regex_match(line, m, re)) {
		g.word = m[1];
		g.time = std::stol(m[2]);
		g.number = (unsigned)std::stoul(m[3]);
		g.flags = std::stoi(m[4]);
	}
	return g;
}

} // namespace

TEST(Control, BlocksFrameEveryCommand)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "ctl", "-x", "80", "-y", "24", "cat" });

	/* The client's own command: flags 0, as it did not come from a control line. */
	auto first = cc.block();
	ASSERT_EQ(first.size(), 2u) << (first.empty() ? "" : first[0]);
	Guard b = parseGuard(first[0]), e = parseGuard(first[1]);
	EXPECT_EQ(b.word, "begin");
	EXPECT_EQ(e.word, "end");
	EXPECT_EQ(b.flags, 0);
	EXPECT_EQ(b.number, e.number);
	EXPECT_EQ(b.time, e.time);
	EXPECT_NEAR((double)b.time, (double)time(nullptr), 60);

	/* A message for a control client is a line of its own, inside the block. */
	cc.send("display-message -t ctl 'hello #{session_name}'");
	auto message = cc.block();
	ASSERT_EQ(message.size(), 3u);
	EXPECT_EQ(message[1], "%message hello ctl");

	cc.send("has-session -t nope");
	auto failed = cc.block();
	ASSERT_EQ(failed.size(), 3u);
	b = parseGuard(failed[0]);
	e = parseGuard(failed[2]);
	EXPECT_EQ(b.word, "begin");
	EXPECT_EQ(b.flags, 1);
	EXPECT_EQ(failed[1], "can't find session: nope");
	EXPECT_EQ(e.word, "error");
	EXPECT_EQ(e.number, b.number);
	EXPECT_GT(b.number, parseGuard(first[0]).number);

	cc.send("no-such-command -x");
	auto parse = cc.block();
	ASSERT_EQ(parse.size(), 3u);
	EXPECT_EQ(parseGuard(parse[0]).flags, 1);
	EXPECT_EQ(parse[1], "parse error: unknown command: no-such-command");
	EXPECT_EQ(parseGuard(parse[2]).word, "error");

	/* Two commands on one line: one block each. */
	cc.send("has-session -t ctl ; has-session -t ctl");
	EXPECT_EQ(cc.block().size(), 2u);
	EXPECT_EQ(cc.block().size(), 2u);

	/* A line of only CR is a command line, not the end. */
	cc.write("\r\n");
	auto cr = cc.block();
	EXPECT_FALSE(cr.empty());

	cc.send("");
	std::vector<std::string> rest;
	EXPECT_TRUE(cc.readUntil([](const std::string &l) { return l == "%exit"; }, rest));
	int status = cc.waitExit();
	ASSERT_NE(status, -1);
	/* A command of this client failed on the way: its exit status says so. */
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(Control, OutputEscapesControlBytesAndBackslash)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "out", "-x", "80", "-y", "24",
	    "printf 'X\\033Y\\\\Z\\303\\251\\n'; cat" });
	std::vector<std::string> lines;
	ASSERT_TRUE(cc.readUntil([](const std::string &l) { return l.rfind("%output ", 0) == 0; },
	    lines));
	std::string out = lines.back();
	static const std::regex re("^%output %[0-9]+ (.*)$");
	std::smatch m;
	ASSERT_TRUE(std::regex_match(out, m, re)) << out;
	std::string data = m[1];
	/* Output may come in more than one line: gather until the newline's escape. */
	while (data.find("\\015\\012") == std::string::npos) {
		std::string next;
		ASSERT_TRUE(cc.readLine(next)) << data;
		if (std::regex_match(next, m, re))
			data += m[1];
	}
	EXPECT_EQ(data, "X\\033Y\\134Z\303\251\\015\\012");
}

TEST(Control, UnendingCommandLineEndsTheClient)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "long", "-x", "80", "-y", "24", "cat" });
	ASSERT_EQ(cc.block().size(), 2u);
	std::string chunk(1 << 20, 'a');
	for (size_t sent = 0; sent < CONTROL_MAXIMUM_LINE; sent += chunk.size())
		cc.write(chunk);
	cc.write(std::string(4096, 'a'));
	std::vector<std::string> lines;
	EXPECT_TRUE(cc.readUntil([](const std::string &l) { return l.rfind("%exit", 0) == 0; },
	    lines, 30));
	EXPECT_NE(cc.waitExit(), -1);
	/* The server is still there for others. */
	EXPECT_EQ(h.run({ "has-session", "-t", "long" }).status, 0);
}

/* ---- the line writer and pane output, on a client made here ---- */

namespace {

uint64_t fakeNow;
uint64_t
fakeClock()
{
	return fakeNow;
}

/* A control client on socket pairs, attached to a session of one window with three panes
 * whose output buffers the test fills. */
struct ControlUnit {
	ControlUnit()
	{
		vuzi_test_setup();
		control_clock = fakeClock;
		fakeNow = 1000;
		int in[2], out[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, in);
		socketpair(AF_UNIX, SOCK_STREAM, 0, out);
		peerIn = in[1];
		peerOut = out[1];
		c = (struct client *)xcalloc(1, sizeof *c);
		c->name = xstrdup("unit");
		c->fd = in[0];
		c->out_fd = out[0];
		c->flags = CLIENT_CONTROL;
		c->queue = cmdq_new();
		c->references = 1;

		char *cause = nullptr;
		s = session_create(nullptr, "cu", "/", environ_create(),
		    options_create(global_s_options), nullptr);
		w = window_create(200, 50, 0, 0);
		struct window_pane *wp = window_add_pane(w, nullptr, 100, 0);
		layout_start(w, wp);
		window_set_active_pane(w, wp, 0);
		for (int i = 1; i < 3; i++) {
			struct layout_cell *lc = layout_split_cell(w, wp, LAYOUT_LEFTRIGHT, -1, 0);
			wp = window_add_pane(w, wp, 100, 0);
			layout_attach_pane(w, lc, wp, 0);
		}
		TAILQ_FOREACH(wp, &w->panes, entry) {
			wp->fd = dup(peerIn);
			wp->event = bufferevent_new(-1, nullptr, nullptr, nullptr, nullptr);
			panes.push_back(wp);
		}
		s->curw = session_attach(s, w, 0, &cause);
		c->session = s;
		control_start(c);
	}
	~ControlUnit()
	{
		control_stop(c);
		for (auto *wp : panes) {
			close(wp->fd);
			wp->fd = -1;
		}
		c->session = nullptr;
		session_destroy(s, 0, "test");
		cmdq_next(nullptr);
		event_loop(EVLOOP_NONBLOCK);
		cmdq_free(c->queue);
		free((void *)c->name);
		free(c->exit_message);
		free(c);
		close(peerIn);
		close(peerOut);
		control_clock = get_timer;
	}
	void output(struct window_pane *wp, const std::string &bytes)
	{
		/* As if read from the pane's terminal (a socket event's input only takes reads). */
		struct evbuffer *in = bufferevent_get_input(wp->event);
		evbuffer_unfreeze(in, 0);
		evbuffer_add(in, bytes.data(), bytes.size());
		evbuffer_freeze(in, 0);
		control_write_output(c, wp);
	}
	/* Runs the loop until the client's side has nothing more to read; every line sent. */
	std::vector<std::string> lines()
	{
		for (int i = 0; i < 200; i++) {
			event_loop(EVLOOP_NONBLOCK);
			char buf[65536];
			ssize_t n;
			while ((n = recv(peerOut, buf, sizeof buf, MSG_DONTWAIT)) > 0)
				received.append(buf, (size_t)n);
		}
		std::vector<std::string> out;
		size_t eol;
		while ((eol = received.find('\n')) != std::string::npos) {
			out.push_back(received.substr(0, eol));
			received.erase(0, eol + 1);
		}
		return out;
	}
	std::string id(int i) { return "%" + std::to_string(panes[(size_t)i]->id); }

	struct client *c;
	struct session *s;
	struct window *w;
	std::vector<struct window_pane *> panes;
	int peerIn, peerOut;
	std::string received;
};

} // namespace

TEST(ControlWriter, BusyPanesShareTheFirstPass)
{
	ControlUnit u;
	for (int i = 0; i < 3; i++)
		u.output(u.panes[(size_t)i], std::string(5000, (char)('a' + i)));
	auto lines = u.lines();
	ASSERT_GE(lines.size(), 3u);
	for (int i = 0; i < 3; i++) {
		std::string head = "%output " + u.id(i) + " ";
		EXPECT_EQ(lines[(size_t)i].substr(0, head.size()), head);
		EXPECT_EQ(lines[(size_t)i].size() - head.size(), 910u);
	}
	/* Everything arrives in the end, in order per pane. */
	std::string all[3];
	for (auto &l : lines) {
		for (int i = 0; i < 3; i++) {
			std::string head = "%output " + u.id(i) + " ";
			if (l.rfind(head, 0) == 0)
				all[i] += l.substr(head.size());
		}
	}
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(all[i], std::string(5000, (char)('a' + i)));
}

TEST(ControlWriter, LinesKeepTheirPlaceBehindOutput)
{
	ControlUnit u;
	u.output(u.panes[0], "one");
	control_write(u.c, "%%after-output");
	auto lines = u.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "%output " + u.id(0) + " one");
	EXPECT_EQ(lines[1], "%after-output");
}

TEST(ControlWriter, NotificationsWaitForTheOutermostBlock)
{
	ControlUnit u;
	control_write_guard(u.c, "begin", 7, 1, 1);
	control_notify_write(u.c, "%%first");
	control_write_guard(u.c, "begin", 7, 2, 1);
	control_notify_write(u.c, "%%second");
	control_write_guard(u.c, "end", 7, 2, 1);
	control_write(u.c, "%%inside");
	control_write_guard(u.c, "error", 7, 1, 1);
	control_notify_write(u.c, "%%outside");
	std::vector<std::string> expected = { "%begin 7 1 1", "%begin 7 2 1", "%end 7 2 1",
		"%inside", "%error 7 1 1", "%first", "%second", "%outside" };
	EXPECT_EQ(u.lines(), expected);
}

TEST(ControlWriter, PauseAfterSkipsOutputUntilContinued)
{
	ControlUnit u;
	u.c->flags |= CLIENT_PAUSEAFTER;
	u.c->pause_age = 2000;
	struct window_pane *wp = u.panes[1];

	/* Young output carries its age. */
	u.output(wp, "young");
	fakeNow += 5;
	auto lines = u.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "%extended-output " + u.id(1) + " 5 : young");

	/* Output two seconds old pauses the pane instead. */
	u.output(wp, "old");
	fakeNow += 2000;
	u.output(wp, "later");
	lines = u.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "%pause " + u.id(1));
	/* Paused: new output is skipped, pausing again says nothing. */
	u.output(wp, "skipped");
	control_pause_pane(u.c, wp);
	EXPECT_TRUE(u.lines().empty());

	control_continue_pane(u.c, wp);
	control_continue_pane(u.c, wp);
	u.output(wp, "resumed");
	lines = u.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "%continue " + u.id(1));
	EXPECT_EQ(lines[1], "%extended-output " + u.id(1) + " 0 : resumed");
}

TEST(ControlWriter, ClientTooFarBehindIsEnded)
{
	/* Output waiting five minutes, without pause-after. */
	{
		ControlUnit u;
		u.output(u.panes[0], "stale");
		fakeNow += 300000;
		u.output(u.panes[0], "more");
		EXPECT_TRUE(u.c->flags & CLIENT_EXIT);
		ASSERT_NE(u.c->exit_message, nullptr);
		EXPECT_STREQ(u.c->exit_message, "too far behind");
	}
	/* 64 MiB of replies nobody reads. */
	{
		ControlUnit u;
		std::string mib(1 << 20, 'x');
		for (int i = 0; i < 70; i++)
			control_write(u.c, "%s", mib.c_str());
		EXPECT_TRUE(u.c->flags & CLIENT_EXIT);
		EXPECT_TRUE(u.c->flags & CLIENT_REPLIESDROPPED);
		EXPECT_STREQ(u.c->exit_message, "too far behind");
	}
}

TEST(Control, ConfigurationErrorsComeFirst)
{
	PtyHarness h;
	std::string conf = h.dir() + "/bad.conf";
	FILE *f = fopen(conf.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("set -g status on\n\nif-shell true {\n", f);
	fclose(f);
	std::string missing = h.dir() + "/missing.conf";
	ControlClient cc(h, { "-f", conf, "-f", missing, "-C", "new-session", "-s", "cfg", "-x",
	    "80", "-y", "24", "cat" });
	std::vector<std::string> lines;
	ASSERT_TRUE(cc.readUntil([](const std::string &l) { return l.rfind("%end ", 0) == 0; },
	    lines));
	ASSERT_GE(lines.size(), 4u);
	EXPECT_EQ(lines[0], "%config-error " + conf + ":4: syntax error");
	EXPECT_EQ(lines[1], "%config-error " + missing + ": No such file or directory");
	EXPECT_EQ(parseGuard(lines[2]).word, "begin");
}

TEST(Control, NotificationsFollowChanges)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "n1", "-x", "80", "-y", "24", "cat" });
	std::vector<std::string> lines;
	/* The session change of the client's own command comes after its block. */
	ASSERT_TRUE(cc.readUntil([](const std::string &l) { return l.rfind("%session-changed", 0) == 0; },
	    lines));
	EXPECT_EQ(lines.back(), "%session-changed $0 n1");
	ASSERT_GE(lines.size(), 3u);
	EXPECT_EQ(parseGuard(lines[1]).word, "end") << lines[1];

	struct {
		std::vector<std::string> command;
		std::string line; /* a regular expression for the next notification */
	} cases[] = {
		{ { "new-window", "-d", "-t", "n1:", "cat" }, "%window-add @1" },
		{ { "select-window", "-t", "n1:1" }, "%session-window-changed \\$0 @1" },
		{ { "split-window", "-t", "n1:1", "cat" },
		    "%layout-change @1 [0-9a-f]{4},80x24,0,0\\[80x12,0,0,1,80x11,0,13,2\\] "
		    "[0-9a-f]{4},80x24,0,0\\[80x12,0,0,1,80x11,0,13,2\\] \\*" },
		{ { "new-session", "-d", "-s", "other", "cat" }, "%sessions-changed" },
		{ { "kill-session", "-t", "other" }, "%sessions-changed" },
		{ { "kill-window", "-t", "n1:1" }, "%window-close @1" },
		{ { "rename-window", "-t", "n1:0", "renamed" }, "%window-renamed @0 renamed" },
		{ { "rename-session", "-t", "n1", "n2" }, "%session-renamed \\$0 n2" },
	};
	for (auto &c : cases) {
		auto r = h.run(c.command);
		ASSERT_EQ(r.status, 0) << c.command[0] << ": " << r.err;
		std::vector<std::string> got;
		std::regex re(c.line);
		EXPECT_TRUE(cc.readUntil([&](const std::string &l) { return std::regex_match(l, re); },
		    got, 5)) << c.command[0] << " gave " << (got.empty() ? "nothing" : got.back());
	}
}

TEST(Control, RefreshClientSetsSizesAndFlags)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "rc", "-x", "80", "-y", "24", "cat" });
	ASSERT_EQ(cc.block().size(), 2u);
	auto size = [&]() {
		cc.send("display-message -p -t rc '#{window_width}x#{window_height}'");
		auto lines = cc.block();
		return lines.size() == 3 ? lines[1] : std::string("(no reply)");
	};
	struct {
		std::string command;
		std::string error; /* empty: the command succeeds */
		std::string size;
	} cases[] = {
		{ "refresh-client -C 100x40", "", "100x40" },
		{ "refresh-client -C @0:120x30", "", "120x30" },
		{ "refresh-client -C @0:", "", "100x40" },
		{ "refresh-client -C 90,20", "", "90x20" },
		{ "refresh-client -C 0x5", "size too small or too big", "90x20" },
		{ "refresh-client -C @0:10001x5", "size too small or too big", "90x20" },
		{ "refresh-client -C sideways", "bad size argument", "90x20" },
		/* Pane states are quoted: a word of "%" and more than digits is a directive. */
		{ "refresh-client -A '%0:pause' -A '%99:off' -A nonsense", "", "90x20" },
		{ "refresh-client -f pause-after=2,wait-exit", "", "90x20" },
	};
	for (auto &c : cases) {
		cc.send(c.command);
		auto lines = cc.block();
		ASSERT_FALSE(lines.empty()) << c.command;
		if (c.error.empty())
			EXPECT_EQ(lines.back().rfind("%end ", 0), 0u) << c.command;
		else {
			ASSERT_EQ(lines.size(), 3u) << c.command;
			EXPECT_EQ(lines[1], c.error);
		}
		EXPECT_EQ(size(), c.size) << c.command;
	}
	cc.send("display-message -p '#{client_flags}'");
	auto flags = cc.block();
	ASSERT_EQ(flags.size(), 3u);
	EXPECT_NE(flags[1].find("pause-after=2"), std::string::npos) << flags[1];
	EXPECT_NE(flags[1].find("wait-exit"), std::string::npos) << flags[1];

	/* Not for other clients. */
	auto r = h.run({ "refresh-client", "-t", "nope", "-A", "%0:on" });
	EXPECT_EQ(r.err, "can't find client: nope\n");
}

TEST(Control, SubscriptionsReportTheirValues)
{
	PtyHarness h;
	ControlClient cc(h, { "-C", "new-session", "-s", "sub", "-x", "80", "-y", "24", "cat" });
	ASSERT_EQ(cc.block().size(), 2u);
	cc.send("refresh-client -B 'sname::#{session_name}' -B 'pane:%0:#{pane_id}-#{pane_width}' "
		"-B 'win:@0:#{window_name}'");
	std::vector<std::string> lines;
	auto seen = [&](const std::string &line) {
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	};
	ASSERT_TRUE(cc.readUntil([&](const std::string &l) {
		lines.push_back(l);
		return seen("%subscription-changed sname $0 - - - : sub") &&
		    seen("%subscription-changed pane $0 @0 0 %0 : %0-80") &&
		    std::find_if(lines.begin(), lines.end(), [](const std::string &x) {
			    return x.rfind("%subscription-changed win $0 @0 0 - : ", 0) == 0;
		    }) != lines.end();
	}, lines, 10)) << (lines.empty() ? "" : lines.back());

	/* A changed value is reported again; a removed subscription says nothing more. */
	cc.send("refresh-client -B pane");
	cc.send("rename-session sub2");
	lines.clear();
	EXPECT_TRUE(cc.readUntil([&](const std::string &l) {
		return l == "%subscription-changed sname $0 - - - : sub2";
	}, lines, 10));
	for (const auto &l : lines)
		EXPECT_NE(l.rfind("%subscription-changed pane ", 0), 0u) << l;
}
