#include "platform/dispatch/ChildProcess.h"

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto patience = 10s;

// Runs `options` to its end and returns its status and what it wrote to standard output.
struct Finished {
    dispatch::ExitStatus status;
    std::string output;
};

std::string readAll(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
    return text;
}

Finished run(dispatch::ChildProcess::Options options) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    options.standardOutput = dispatch::ChildProcess::Stream::to(ends[1]);
    auto child = dispatch::ChildProcess::start(std::move(options));
    close(ends[1]);
    std::string output = readAll(ends[0]);
    close(ends[0]);
    dispatch::Semaphore exited;
    std::optional<dispatch::ExitStatus> status;
    child.whenExited(dispatch::global(), [&](dispatch::ExitStatus s) {
        status = s;
        exited.signal();
    });
    EXPECT_EQ(exited.wait(dispatch::realClock()->uptime() + patience), dispatch::WaitResult::success);
    return {status.value_or(dispatch::ExitStatus{dispatch::ExitStatus::Kind::exited, -99, 0}), output};
}

dispatch::ChildProcess::Options shell(std::string script, std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
    return {"/bin/sh", {"-c", std::move(script)}, std::move(environment), {}, {}, {}, {}};
}

}  // namespace

TEST(ChildProcess, ReportsHowItEnded) {
    using Kind = dispatch::ExitStatus::Kind;
    const struct {
        const char* script;
        dispatch::ExitStatus expected;
        const char* description;
    } cases[] = {
        {"exit 0", {Kind::exited, 0, 0}, "exit code 0"},
        {"exit 3", {Kind::exited, 3, 0}, "exit code 3"},
        {"kill -9 $$", {Kind::signalled, 0, SIGKILL}, "killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Finished finished = run(shell(c.script));
        EXPECT_EQ(finished.status, c.expected);
        EXPECT_EQ(finished.status.description(), c.description);
        EXPECT_EQ(finished.status.succeeded(), c.expected.code == 0 && c.expected.kind == Kind::exited);
    }
}

TEST(ChildProcess, GetsExactlyItsArgumentsAndEnvironment) {
    setenv("DISPATCH_TEST_LEAK", "from the parent", 1);
    auto options = shell("printf '%s|' \"$@\"; env | sort", {"PATH=/usr/bin:/bin", "GREETING=hello; rm -rf /"});
    options.arguments.insert(options.arguments.end(), {"name", "two words", "$HOME", "*"});
    Finished finished = run(options);
    unsetenv("DISPATCH_TEST_LEAK");
    // No shell between us and the program: arguments arrive as they were given.
    EXPECT_TRUE(finished.output.starts_with("two words|$HOME|*|")) << finished.output;
    EXPECT_NE(finished.output.find("GREETING=hello; rm -rf /\n"), std::string::npos);
    EXPECT_EQ(finished.output.find("DISPATCH_TEST_LEAK"), std::string::npos);
    EXPECT_EQ(finished.output.find("HOME="), std::string::npos);
}

TEST(ChildProcess, StartsWithDefaultSignalsAndNoInheritedDescriptors) {
    // The parent blocks and ignores signals, and holds a descriptor without close-on-exec.
    dispatch::blockSignalsForSources({SIGUSR1, SIGTERM});
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGUSR2, &ignore, &previous);
    int opened = open("/dev/null", O_RDONLY);
    int leaked = fcntl(opened, F_DUPFD, 100);
    close(opened);
    ASSERT_GE(leaked, 100);
    Finished finished = run(shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '"));
    sigaction(SIGUSR2, &previous, nullptr);
    close(leaked);
    EXPECT_NE(finished.output.find("SigBlk:\t0000000000000000\n"), std::string::npos) << finished.output;
    EXPECT_NE(finished.output.find("SigIgn:\t0000000000000000\n"), std::string::npos) << finished.output;
    // 0, 1, 2 and the descriptor ls itself opens to read the folder.
    EXPECT_TRUE(finished.output.ends_with("\n0 1 2 3 ")) << finished.output;
    EXPECT_EQ(finished.output.find(" " + std::to_string(leaked) + " "), std::string::npos) << finished.output;
}

TEST(ChildProcess, LooksProgramsUpInTheGivenPath) {
    Finished found = run({"echo", {"found"}, {"PATH=/nonexistent:/bin"}, {}, {}, {}, {}});
    EXPECT_EQ(found.output, "found\n");
    EXPECT_THROW(dispatch::ChildProcess::start({"echo", {}, {"PATH=/nonexistent"}, {}, {}, {}, {}}), std::system_error);
    EXPECT_THROW(dispatch::ChildProcess::start({"/nonexistent/program", {}, {}, {}, {}, {}, {}}), std::system_error);
}

TEST(ChildProcess, RunsInTheGivenFolder) {
    auto options = shell("pwd");
    options.workingDirectory = "/usr";
    EXPECT_EQ(run(options).output, "/usr\n");
}

namespace {

class ChildStop : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};

    // A shell that says "ready" once its SIGTERM disposition is set, then waits on standard input.
    dispatch::ChildProcess startWaiter(const char* termTrap) {
        int input[2], output[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        auto options = shell(std::string(termTrap) + " echo ready; read line");
        options.standardInput = dispatch::ChildProcess::Stream::to(input[0]);
        options.standardOutput = dispatch::ChildProcess::Stream::to(output[1]);
        auto child = dispatch::ChildProcess::start(options);
        close(input[0]);
        close(output[1]);
        m_input = input[1];
        char ready[6] = {};
        EXPECT_EQ(read(output[0], ready, 6), 6);
        close(output[0]);
        child.whenExited(dispatch::global(), [this](dispatch::ExitStatus status) { m_exit.set_value(status); });
        return child;
    }

    // Waits in real time: the clock the child runs against is virtual.
    bool exitedWithin(std::chrono::milliseconds limit) {
        return m_exited.wait_for(limit) == std::future_status::ready;
    }
    std::optional<dispatch::ExitStatus> waitForExit() {
        if (!exitedWithin(patience)) return {};
        return m_exited.get();
    }

    void TearDown() override {
        if (m_input >= 0) close(m_input);
    }

    int m_input = -1;
    std::promise<dispatch::ExitStatus> m_exit;
    std::future<dispatch::ExitStatus> m_exited = m_exit.get_future();
};

}  // namespace

TEST_F(ChildStop, AChildThatIgnoresTerminationIsKilledThirtySecondsLater) {
    auto child = startWaiter("trap '' TERM;");
    child.stop();
    clock->advance(29s);
    // Still there after 29 virtual seconds (give a real signal time to land, too).
    EXPECT_FALSE(exitedWithin(100ms));
    EXPECT_TRUE(child.isRunning());
    child.stop();  // a second stop does not restart the wait
    clock->advance(1s);
    auto status = waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (dispatch::ExitStatus{dispatch::ExitStatus::Kind::signalled, 0, SIGKILL}));
    EXPECT_FALSE(child.isRunning());
    EXPECT_FALSE(child.sendSignal(SIGTERM));
}

TEST_F(ChildStop, AChildThatHonoursTerminationEndsAtOnceAndTheKillIsCalledOff) {
    auto child = startWaiter("");
    child.stop();
    auto status = waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (dispatch::ExitStatus{dispatch::ExitStatus::Kind::signalled, 0, SIGTERM}));
    dispatch::settle();
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(ChildStop, ExitHandlersAddedAfterTheEndStillRun) {
    auto child = startWaiter("");
    close(m_input);  // read sees the end of input; the shell exits 1
    m_input = -1;
    auto status = waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    std::promise<void> late;
    child.whenExited(dispatch::global(), [&](dispatch::ExitStatus) { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(child.exitStatus(), status);
}
