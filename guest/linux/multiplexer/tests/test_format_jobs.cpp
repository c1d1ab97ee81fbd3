// "#()" commands in formats: run in the background through /bin/sh, shown as their last line,
// started again at most once a second, "not ready" after a second without output, tidied after
// an hour. The clock of the results is moved by the test; the commands are real.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "VuziTestEnvironment.h"
#include "guest/linux/multiplexer/format.h"
#include "guest/linux/multiplexer/job.h"

namespace {

time_t now = 1000000;
time_t
testClock()
{
	return now;
}

struct Jobs {
	Jobs()
	{
		vuzi_test_setup();
		saved = format_job_clock;
		format_job_clock = testClock;
		// Results of earlier tests in this process are an hour old by now.
		now += 7200;
		format_tidy_jobs();
		ft = format_create(nullptr, nullptr, 0, 0);
	}
	~Jobs()
	{
		format_free(ft);
		now += 7200; // every result is an hour old: the tidy removes them and their jobs
		format_tidy_jobs();
		reap();
		format_job_clock = saved;
	}
	std::string expand(const std::string &fmt)
	{
		char *s = format_expand(ft, fmt.c_str());
		std::string out(s);
		free(s);
		return out;
	}
	static void reap()
	{
		int status;
		pid_t pid;
		while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
			job_check_died(pid, status);
	}
	// Runs the event loop and reaps children until the expansion gives what is wanted.
	std::string waitFor(const std::string &fmt, const std::string &want)
	{
		std::string got;
		for (int i = 0; i < 500; i++) {
			event_loop(EVLOOP_NONBLOCK);
			reap();
			if ((got = expand(fmt)) == want)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return got;
	}
	time_t (*saved)(void);
	struct format_tree *ft;
};

} // namespace

TEST(FormatJobs, FirstExpansionStartsTheCommandLaterOnesShowItsLastLine)
{
	Jobs t;
	EXPECT_EQ(t.expand("[#(echo hi)]"), "[]");
	EXPECT_EQ(t.waitFor("[#(echo hi)]", "[hi]"), "[hi]");
}

TEST(FormatJobs, LastCompleteLineAndTheUnfinishedTail)
{
	Jobs t;
	t.expand("#(printf 'a\\nb\\nc')");
	EXPECT_EQ(t.waitFor("#(printf 'a\\nb\\nc')", "c"), "c");
	t.expand("#(printf 'a\\nb\\n')");
	EXPECT_EQ(t.waitFor("#(printf 'a\\nb\\n')", "b"), "b");
	// The output is itself format text.
	t.expand("#(echo '#{l:x}')");
	EXPECT_EQ(t.waitFor("#(echo '#{l:x}')", "x"), "x");
}

TEST(FormatJobs, StartedAgainAtMostOnceASecond)
{
	Jobs t;
	char path[] = "/tmp/vuzi-format-job-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_NE(fd, -1);
	close(fd);
	std::string fmt = std::string("#(echo x >> ") + path + "; echo done)";

	t.expand(fmt);
	EXPECT_EQ(t.waitFor(fmt, "done"), "done");
	t.expand(fmt); // same second, finished: not started again
	auto lines = [&] {
		std::ifstream in(path);
		std::string line;
		int n = 0;
		while (std::getline(in, line))
			n++;
		return n;
	};
	EXPECT_EQ(lines(), 1);
	now++;
	t.expand(fmt);
	for (int i = 0; i < 500 && lines() < 2; i++) {
		event_loop(EVLOOP_NONBLOCK);
		Jobs::reap();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(lines(), 2);
	unlink(path);
}

TEST(FormatJobs, NotReadyAfterASecondWithoutOutput)
{
	Jobs t;
	const char *fmt = "#(sleep 30)";
	EXPECT_EQ(t.expand(fmt), "");
	now += 2;
	EXPECT_EQ(t.expand(fmt), "<'sleep 30' not ready>");
}

TEST(FormatJobs, DisabledJobsStartNothing)
{
	Jobs t;
	struct format_tree *nojobs = format_create(nullptr, nullptr, 0, FORMAT_NOJOBS);
	char *s = format_expand(nojobs, "a#(touch /tmp/vuzi-format-job-never)b");
	EXPECT_STREQ(s, "ab");
	free(s);
	format_free(nojobs);
	// Nor does a command inside a command: its output is expanded with jobs off.
	EXPECT_EQ(t.expand("#(echo 'x#(touch /tmp/vuzi-format-job-never)')"), "");
	EXPECT_EQ(t.waitFor("#(echo 'x#(touch /tmp/vuzi-format-job-never)')", "x"), "x");
	EXPECT_NE(access("/tmp/vuzi-format-job-never", F_OK), 0);
}
