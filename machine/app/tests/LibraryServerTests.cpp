#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The probe program, its output read line by line.
struct Probe {
    explicit Probe(const char* mode) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(BRISEL_LIBRARY_SERVER_PROBE, BRISEL_LIBRARY_SERVER_PROBE, mode, nullptr);
            _exit(127);
        }
        close(out[1]);
        output = out[0];
    }
    ~Probe() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(output);
    }
    // Everything the probe writes until it ends or `milliseconds` pass without output.
    std::string readUntilQuiet(int milliseconds) {
        std::string text;
        char buffer[256];
        for (;;) {
            pollfd entry{output, POLLIN, 0};
            if (poll(&entry, 1, milliseconds) <= 0) return text;
            ssize_t count = read(output, buffer, sizeof buffer);
            if (count <= 0) return text;
            text.append(buffer, size_t(count));
        }
    }
    std::string readLine() {
        std::string line;
        char c;
        while (read(output, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    pid_t pid = -1;
    int output = -1;
};

TEST(LibraryServerSignals, TheDefaultActionEndsTheExecJobsThenDiesOfTheSignal) {
    Probe probe("default");
    ASSERT_EQ(probe.readLine(), "ready 3");
    kill(probe.pid, SIGTERM);
    std::string said = probe.readUntilQuiet(5000);
    int status = probe.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << said;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The failing exec is passed over; jobs without an exec id or of another kind are not killed.
    EXPECT_EQ(said, "kill first TERM 2000\nkill last TERM 2000\nclosed 5\n");
}

TEST(LibraryServerSignals, AnIgnoredSignalStaysIgnored) {
    Probe probe("ignore");
    ASSERT_EQ(probe.readLine(), "ready 2");
    kill(probe.pid, SIGTERM);
    EXPECT_EQ(probe.readUntilQuiet(300), "");
    EXPECT_EQ(waitpid(probe.pid, nullptr, WNOHANG), 0);  // still running
    kill(probe.pid, SIGHUP);  // watched: ends it
    EXPECT_EQ(probe.readUntilQuiet(5000), "kill first TERM 2000\nkill last TERM 2000\nclosed 5\n");
    int status = probe.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
