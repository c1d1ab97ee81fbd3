// The client process: reaching or starting the server, its connection errors, the shell path of
// -c, and what an attached client says when it ends.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>

#include "PtyHarness.h"

namespace {

std::string
processTitle(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
	std::string title;
	std::getline(in, title, '\0');
	return title;
}

pid_t
parentOf(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat;
	std::getline(in, stat);
	size_t close = stat.rfind(')');
	int ppid = -1;
	if (close != std::string::npos)
		sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
	return (pid_t)ppid;
}

/* The server process serving this socket, found by its process title (a pane's process
 * carries the same title until it runs its program: the server is the one whose parent is
 * not the server). */
pid_t
serverPid(const std::string &socket)
{
	std::string want = "server (" + socket + ")";
	DIR *d = opendir("/proc");
	pid_t found = -1;
	struct dirent *de;
	while (d != nullptr && (de = readdir(d)) != nullptr) {
		pid_t pid = (pid_t)atoi(de->d_name);
		if (pid <= 0 || processTitle(pid).find(want) == std::string::npos)
			continue;
		if (processTitle(parentOf(pid)).find(want) == std::string::npos)
			found = pid;
	}
	if (d != nullptr)
		closedir(d);
	return found;
}

} // namespace

TEST(Client, ConnectionErrorsNameTheSocket)
{
	PtyHarness h;
	auto r = h.run({ "has-session" });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "no server running on " + h.socket() + "\n");

	std::ofstream(h.dir() + "/file") << "not a folder";
	std::string below = h.dir() + "/file/socket";
	PtyHarness other;
	std::vector<std::string> args = { "-S", below, "has-session" };
	/* run() puts its own -S first; the last one given wins. */
	r = other.run(args);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error connecting to " + below + " (Not a directory)\n");
}

TEST(Client, RacingClientsStartOneServer)
{
	PtyHarness h;
	PtyHarness::Result a, b;
	std::thread first([&] { a = h.run({ "new-session", "-d", "-s", "one" }); });
	std::thread second([&] { b = h.run({ "new-session", "-d", "-s", "two" }); });
	first.join();
	second.join();
	EXPECT_EQ(a.status, 0) << a.err;
	EXPECT_EQ(b.status, 0) << b.err;
	auto r = h.run({ "has-session", "-t", "=one" });
	EXPECT_EQ(r.status, 0);
	r = h.run({ "has-session", "-t", "=two" });
	EXPECT_EQ(r.status, 0);
}

TEST(Client, ShellCommandRunsThroughTheShell)
{
	PtyHarness h;
	auto r = h.run({ "-c", "echo from-$((40+2)); exit 3" });
	EXPECT_EQ(r.out, "from-42\n");
	EXPECT_EQ(r.status, 3);
}

TEST(Client, AttachedClientSaysWhyItEnded)
{
	/* The server is killed by command. */
	{
		PtyHarness h;
		h.start({ "new-session", "cat" });
		ASSERT_TRUE(h.waitFor([&](const ComparedScreen &s) {
			return h.row(s.rows - 1).find("[0]") != std::string::npos;
		})) << h.screenText();
		EXPECT_EQ(h.run({ "kill-server" }).status, 0);
		ASSERT_NE(h.waitExit(), -1);
		EXPECT_NE(h.output().find("[server exited]"), std::string::npos) << h.output();
	}
	/* The server dies. */
	{
		PtyHarness h;
		h.start({ "new-session", "cat" });
		ASSERT_TRUE(h.waitFor([&](const ComparedScreen &s) {
			return h.row(s.rows - 1).find("[0]") != std::string::npos;
		})) << h.screenText();
		pid_t server = serverPid(h.socket());
		ASSERT_GT(server, 0);

		kill(server, SIGKILL);
		ASSERT_NE(h.waitExit(), -1);
		EXPECT_NE(h.output().find("[server exited unexpectedly]"), std::string::npos)
		    << h.output();
	}
}
