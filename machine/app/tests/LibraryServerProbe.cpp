// A library server with fake container jobs, for the signal tests. "ignore" as the first argument
// makes SIGTERM ignored first, as a parent may leave it. Prints "ready" once watching, then one line
// for each exec it ends and for the connections it closes.
#include "machine/app/LibraryServer.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

class FakeJobs final : public brisel::ContainerJobsAccess {
public:
    std::mutex& lock() override { return m_lock; }
    std::vector<Job> beginShutdown() override {
        return {{Job::Kind::exec, "first"}, {Job::Kind::other, "not-an-exec"}, {Job::Kind::exec, std::nullopt},
                {Job::Kind::exec, "fails"}, {Job::Kind::exec, "last"}};
    }
    void closeConnections(const std::vector<Job>& jobs) override { say("closed " + std::to_string(jobs.size())); }
    void killExec(const std::string& id, const std::string& signal, std::chrono::milliseconds timeout) override {
        if (id == "fails") throw std::runtime_error("no such exec");
        say("kill " + id + " " + signal + " " + std::to_string(timeout.count()));
    }

private:
    static void say(const std::string& line) {
        std::string text = line + "\n";
        ssize_t written = write(1, text.data(), text.size());
        (void)written;
    }
    std::mutex m_lock;
};

}  // namespace

int main(int argc, char** argv) {
    // Whatever the test runner left them as, the signals start at their default action.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    if (argc > 1 && std::string(argv[1]) == "ignore") std::signal(SIGTERM, SIG_IGN);
    static FakeJobs jobs;
    brisel::setLibraryServerJobs(&jobs);
    auto sources = brisel::watchLibraryServerSignals();
    std::printf("ready %zu\n", sources.size());
    std::fflush(stdout);
    for (;;) pause();
}
