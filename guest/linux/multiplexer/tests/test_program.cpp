// The brisel-vuzi program's command line.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct ProgramRun {
	int status;
	std::string output;
};

ProgramRun
run(const std::string &arguments)
{
	std::string command = std::string(VUZI_BINARY) + " " + arguments + " 2>&1";
	FILE *p = popen(command.c_str(), "r");
	ProgramRun r{ -1, "" };
	if (p == nullptr)
		return r;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		r.output.append(buf, n);
	int status = pclose(p);
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

} // namespace

TEST(Program, VersionUsageAndBadOptions)
{
	ProgramRun v = run("-V");
	EXPECT_EQ(v.status, 0);
	EXPECT_EQ(v.output, "vuzi 3.8\n");

	const char *usage = "            [-S socket-path] [-T features] [command [flags]]\n";
	ProgramRun h = run("-h");
	EXPECT_EQ(h.status, 0);
	EXPECT_NE(h.output.find("usage: "), std::string::npos);
	EXPECT_NE(h.output.find(usage), std::string::npos);

	for (const char *bad : { "-d", "-U", "-c true extra", "-D extra" }) {
		SCOPED_TRACE(bad);
		ProgramRun r = run(bad);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.output.find("usage: "), std::string::npos);
	}
}

TEST(Program, UnsafeSocketDirectoryIsRefused)
{
	char dir[] = "/tmp/vuzi-test-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string base = std::string(dir) + "/vuzi-" + std::to_string(getuid());
	ASSERT_EQ(mkdir(base.c_str(), 0777), 0);
	ASSERT_EQ(chmod(base.c_str(), 0777), 0);
	std::string env = "env -u VUZI VUZI_TMPDIR=" + std::string(dir) + " ";
	std::string command = env + VUZI_BINARY + " -L test kill-server 2>&1";
	FILE *p = popen(command.c_str(), "r");
	ASSERT_NE(p, nullptr);
	char buf[512] = {};
	size_t n = fread(buf, 1, sizeof buf - 1, p);
	int status = pclose(p);
	std::string output(buf, n);
	EXPECT_EQ(WEXITSTATUS(status), 1);
	EXPECT_EQ(output, "directory " + base + " has unsafe permissions\n");
	rmdir(base.c_str());
	rmdir(dir);
}

TEST(Program, SocketPathChoice)
{
	char dir[] = "/tmp/vuzi-sock-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string tmp = std::string("VUZI_TMPDIR=") + dir + " ";
	const std::string perUser = std::string(dir) + "/vuzi-" + std::to_string(getuid());
	const struct {
		std::string environment, arguments, socket;
	} cases[] = {
		{ "VUZI=/tmp/from-env,123,4 ", "ls", "/tmp/from-env" },
		{ "VUZI=,123,4 " + tmp, "ls", perUser + "/default" },
		{ "VUZI=/tmp/from-env,1,2 ", "-S /tmp/explicit -L label ls", "/tmp/explicit" },
		{ "VUZI=/tmp/from-env,1,2 " + tmp, "-L label ls", perUser + "/label" },
		{ "VUZI_TMPDIR=/nonexistent-vuzi ", "-L x ls", "/tmp/vuzi-" + std::to_string(getuid()) + "/x" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.environment + c.arguments);
		std::string command = "env -u VUZI " + c.environment + VUZI_BINARY + " " + c.arguments +
		    " 2>&1";
		FILE *p = popen(command.c_str(), "r");
		ASSERT_NE(p, nullptr);
		char buf[512] = {};
		size_t n = fread(buf, 1, sizeof buf - 1, p);
		pclose(p);
		EXPECT_EQ(std::string(buf, n), "no server running on " + c.socket + "\n");
	}
	rmdir(perUser.c_str());
	rmdir(dir);
}
