// The debug log, the allocation wrappers' fatal ends and the foreground-process helpers.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VuziTestEnvironment.h"

namespace {

std::string
readLog(const std::string &dir)
{
	std::string all;
	for (const auto &file : std::filesystem::directory_iterator(dir)) {
		std::ifstream in(file.path());
		std::ostringstream s;
		s << in.rdbuf();
		all += s.str();
	}
	return all;
}

} // namespace

TEST(Log, OffUntilToggledAndOneLinePerEntry)
{
	char dir[] = "/tmp/vuzi-log-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	log_directory = dir;

	log_debug("nothing is written while the log is off");
	EXPECT_TRUE(std::filesystem::is_empty(dir));

	log_toggle("test");
	log_debug("two\nlines and an \033 escape");
	log_toggle("test");
	log_debug("after closing");
	std::string text = readLog(dir);
	EXPECT_NE(text.find("log opened"), std::string::npos);
	EXPECT_NE(text.find("two\\nlines and an \\033 escape"), std::string::npos);
	EXPECT_NE(text.find("log closed"), std::string::npos);
	EXPECT_EQ(text.find("after closing"), std::string::npos);
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
	EXPECT_EQ(log_get_level(), 0);

	std::filesystem::remove_all(dir);
	log_directory = nullptr;
}

TEST(Allocation, ImpossibleRequestsEndTheProcess)
{
	char small[4];
	EXPECT_EQ(xsnprintf(small, sizeof small, "%s", "abc"), 3);
	EXPECT_EXIT(xsnprintf(small, sizeof small, "%s", "abcd"), testing::ExitedWithCode(1), "");
	EXPECT_EXIT(xcalloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(1), "");
	EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(1), "");
	char *copy = xmemdup_string("abc", 2);
	EXPECT_STREQ(copy, "ab");
	free(copy);
}

TEST(ProcessHelpers, ForegroundProcessOfATerminal)
{
	int master;
	pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		if (chdir("/tmp") != 0)
			_exit(1);
		execlp("sleep", "sleep", "30", (char *)nullptr);
		_exit(1);
	}
	/* Wait until the child has become sleep. */
	char *name = nullptr;
	for (int i = 0; i < 200; i++) {
		free(name);
		name = osdep_get_name(master, nullptr);
		if (name != nullptr && strcmp(name, "sleep") == 0)
			break;
		usleep(10000);
	}
	ASSERT_NE(name, nullptr);
	EXPECT_STREQ(name, "sleep");
	free(name);
	char *cwd = osdep_get_cwd(master);
	ASSERT_NE(cwd, nullptr);
	EXPECT_STREQ(cwd, "/tmp");

	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	close(master);
}

TEST(UserLookups, LibraryOrThePasswordFile)
{
	const struct vuzi_passwd *pw = vuzi_getpwnam("root");
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->dir, "/root");
	pw = vuzi_passwd_from_file("root", 0);
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->dir, "/root");
	EXPECT_EQ(pw->uid, 0u);
	pw = vuzi_passwd_from_file(nullptr, 0);
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->name, "root");
	EXPECT_EQ(vuzi_passwd_from_file("no-such-user-for-vuzi", 0), nullptr);
	gid_t gid = 1;
	EXPECT_EQ(vuzi_getgrnam("root", &gid), 0);
	EXPECT_EQ(gid, 0u);
	EXPECT_EQ(vuzi_getgrnam("no-such-group-for-vuzi", &gid), -1);
}

// The files win over the C library: a name both know resolves to what the files say, and a
// name only the library knows still resolves.
TEST(UserLookups, FilesAreReadBeforeTheLibrary)
{
	char dir[] = "/tmp/vuzi-users-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string passwd = std::string(dir) + "/passwd", group = std::string(dir) + "/group";
	std::ofstream(passwd) << "broken line\nroot:x:0:0:root:/files-root:/bin/files-sh\n"
	                      << "onlyfile:x:4242:4242::/home/onlyfile:/bin/sh\n";
	std::ofstream(group) << "root:x:77:\nonlyfile:x:4243:\n";
	const char *oldPasswd = vuzi_passwd_file, *oldGroup = vuzi_group_file;
	vuzi_passwd_file = passwd.c_str();
	vuzi_group_file = group.c_str();

	const struct vuzi_passwd *pw = vuzi_getpwnam("root");
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->dir, "/files-root");
	pw = vuzi_getpwuid(4242);
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->name, "onlyfile");
	gid_t gid = 0;
	EXPECT_EQ(vuzi_getgrnam("root", &gid), 0);
	EXPECT_EQ(gid, 77u);
	EXPECT_EQ(vuzi_getgrnam("onlyfile", &gid), 0);
	EXPECT_EQ(gid, 4243u);

	// Names the files lack fall back to the library (the real system database).
	vuzi_passwd_file = "/nonexistent/passwd";
	vuzi_group_file = "/nonexistent/group";
	pw = vuzi_getpwnam("root");
	ASSERT_NE(pw, nullptr);
	EXPECT_STREQ(pw->dir, "/root");
	EXPECT_EQ(vuzi_getgrnam("root", &gid), 0);
	EXPECT_EQ(gid, 0u);

	vuzi_passwd_file = oldPasswd;
	vuzi_group_file = oldGroup;
	std::filesystem::remove_all(dir);
}
