// Control mode through the real server: framed replies, parse errors, pane output with its
// escapes, the end of a client, and the flow rules of the line writer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "ControlClient.h"
#include "PtyHarness.h"
#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/control.h"
#include "guest/linux/multiplexer/server.h"
#include "guest/linux/multiplexer/window.h"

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
