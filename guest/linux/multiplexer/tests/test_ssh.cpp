// The host's terminal reaches guests over ssh: a session started through ssh on the harness's
// terminal, detached, attached again over a second ssh with its history, and control mode over
// ssh. The test runs its own sshd on a loopback port with keys made for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <signal.h>
#include <string>
#include <unistd.h>

#include "PtyHarness.h"

namespace {

int
freePort()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	if (bind(fd, (struct sockaddr *)&sin, sizeof sin) != 0 ||
	    getsockname(fd, (struct sockaddr *)&sin, &len) != 0) {
		close(fd);
		return -1;
	}
	close(fd);
	return ntohs(sin.sin_port);
}

bool
accepting(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons((uint16_t)port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, (struct sockaddr *)&sin, sizeof sin) == 0;
	close(fd);
	return ok;
}

int
system(const std::string &command)
{
	return ::system(command.c_str());
}

/* An sshd of the test's own, for root, with a fresh host key and one authorized key. */
struct Sshd {
	explicit Sshd(const std::string &dir) : m_dir(dir)
	{
		port = freePort();
		mkdir("/run/sshd", 0755);
		if (system("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/hostkey") != 0 ||
		    system("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/id") != 0 ||
		    system("cp " + dir + "/id.pub " + dir + "/authorized_keys") != 0)
			return;
		std::ofstream config(dir + "/sshd_config");
		config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
		       << "/hostkey\nAuthorizedKeysFile " << dir << "/authorized_keys\nPidFile " << dir
		       << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
		       << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
		config.close();
		m_pid = fork();
		if (m_pid == 0) {
			execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f",
			    (dir + "/sshd_config").c_str(), (char *)nullptr);
			_exit(127);
		}
		for (int i = 0; i < 200 && !accepting(port); i++)
			usleep(25000);
		ready = accepting(port);
	}
	~Sshd()
	{
		if (m_pid > 0) {
			kill(m_pid, SIGTERM);
			waitpid(m_pid, nullptr, 0);
		}
	}
	/* ssh with a terminal to the loopback sshd, running the multiplexer with these arguments. */
	std::vector<std::string> ssh(const std::string &socket, const std::string &args) const
	{
		return { "/usr/bin/ssh", "-tt", "-i", m_dir + "/id", "-o", "StrictHostKeyChecking=no",
			"-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p",
			std::to_string(port), "root@127.0.0.1",
			std::string(VUZI_BINARY) + " -S " + socket + " " + args };
	}
	int port = -1;
	bool ready = false;

private:
	std::string m_dir;
	pid_t m_pid = -1;
};

} // namespace

TEST(Ssh, SessionOverSshSurvivesDetachAndSpeaksControlMode)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to run an sshd of its own (CI runs as root)";
	if (access("/usr/sbin/sshd", X_OK) != 0)
		GTEST_SKIP() << "openssh-server is not installed (scripts/packages lists it)";

	PtyHarness h;
	Sshd sshd(h.dir());
	ASSERT_TRUE(sshd.ready) << "sshd did not start on port " << sshd.port;

	h.startProgram(sshd.ssh(h.socket(), "new-session -A -s main"));
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &s) {
		return h.row(s.rows - 1).find("[main]") != std::string::npos;
	}, 20)) << h.screenText();
	h.type("echo marker-$((6*7))\r");
	ASSERT_TRUE(h.waitForText("marker-42")) << h.screenText();

	/* Detach with the prefix key: the client says so and ssh ends. */
	h.type("\002d");
	ASSERT_NE(h.waitExit(20), -1);
	EXPECT_NE(h.output().find("[detached (from session main)]"), std::string::npos)
	    << h.output();

	/* A second ssh attaches to the same session, its screen intact. */
	h.startProgram(sshd.ssh(h.socket(), "new-session -A -s main"));
	ASSERT_TRUE(h.waitForText("marker-42", 20)) << h.screenText();
	h.type("\002d");
	ASSERT_NE(h.waitExit(20), -1);

	/* Control mode over ssh: the DCS introducer, then framed replies. */
	h.startProgram(sshd.ssh(h.socket(), "-CC attach-session -t main"));
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		return h.output().find("%end ") != std::string::npos;
	}, 20)) << h.output();
	std::string out = h.output();
	EXPECT_NE(out.find("\033P1000p"), std::string::npos);
	EXPECT_LT(out.find("\033P1000p"), out.find("%begin "));
	h.type("has-session -t main\n");
	ASSERT_TRUE(h.waitFor([&](const ComparedScreen &) {
		size_t first = h.output().find("%end ");
		return h.output().find("%end ", first + 1) != std::string::npos;
	}, 20)) << h.output();
	h.type("\n");
	EXPECT_NE(h.waitExit(20), -1);
}
