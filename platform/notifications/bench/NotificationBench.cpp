// Notifications against the ceiling of a plain Unix socket between the same processes: one-way
// latency (half a ping-pong) and throughput of 1 KiB reports and 1 MiB tool replies to one and to
// eight observers. Observers are child processes, as in the app.
#include "platform/notifications/NotificationCenter.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using brisel::NotificationCenter;
using brisel::PropertyList;

std::filesystem::path observerFolder;

std::filesystem::path benchFolder() {
    if (!observerFolder.empty()) return observerFolder;
    static std::filesystem::path folder = [] {
        std::string pattern = "/tmp/brisel-notify-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern) / "notifications";
    }();
    return folder;
}

// Counts arrivals of one name in this process.
struct Counter {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t count = 0;
    void add() {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    void waitFor(int64_t target) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= target; });
    }
};

// A child that observes `name`. With `echo` it posts every notification back as "pong"; otherwise it
// posts "ack" once it has seen `expected`. Children are fresh programs (this one, started again), so
// that none inherits the threads of the benchmark process.
int runObserver(const std::string& name, bool echo, int64_t expected, int readyFd) {
    NotificationCenter center(benchFolder());
    int64_t seen = 0;
    auto token = center.addObserver(name, dispatch::Queue("observer"), [&](const NotificationCenter::Notification& n) {
        if (echo) {
            center.post("pong", n.userInfo);
        } else if (++seen == expected) {
            center.post("ack", {});
            seen = 0;
        }
    });
    char byte = 1;
    [[maybe_unused]] auto written = ::write(readyFd, &byte, 1);
    for (;;) ::pause();
}

pid_t startObserver(const std::string& name, bool echo, int64_t expected, int readyFd) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string folder = benchFolder().string(), count = std::to_string(expected), fd = std::to_string(readyFd);
    const char* argv[] = {program.c_str(), "--observer", name.c_str(), echo ? "echo" : "count", count.c_str(),
                          folder.c_str(), fd.c_str(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    return child;
}

struct Observers {
    std::vector<pid_t> children;
    Observers(int count, const std::string& name, bool echo, int64_t expected) {
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        for (int i = 0; i < count; ++i) children.push_back(startObserver(name, echo, expected, ready[1]));
        for (int i = 0; i < count; ++i) {
            char byte;
            if (::read(ready[0], &byte, 1) != 1) std::abort();
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Observers() {
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
};

void NotificationLatency(benchmark::State& state) {
    NotificationCenter center(benchFolder());
    Counter pongs;
    auto token = center.addObserver("pong", dispatch::Queue("pongs"), [&](const auto&) { pongs.add(); });
    Observers echo(1, "ping", true, 0);
    const PropertyList::Data payload{std::vector<uint8_t>(64)};
    int64_t sent = 0;
    for (auto _ : state) {
        center.post("ping", {{"x", payload}});
        pongs.waitFor(++sent);
    }
    state.counters["one-way µs"] =
        benchmark::Counter(double(sent) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::kIs1000);
}
BENCHMARK(NotificationLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The ceiling: the same ping-pong over a socket pair, length-prefixed.
void SocketLatency(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<uint8_t> buffer(68);
        for (;;) {
            size_t got = 0;
            while (got < buffer.size()) {
                ssize_t n = ::read(pair[1], buffer.data() + got, buffer.size() - got);
                if (n <= 0) ::_exit(0);
                got += size_t(n);
            }
            if (::send(pair[1], buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
        }
    }
    std::vector<uint8_t> buffer(68);
    for (auto _ : state) {
        if (::send(pair[0], buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0) std::abort();
        size_t got = 0;
        while (got < buffer.size()) {
            ssize_t n = ::read(pair[0], buffer.data() + got, buffer.size() - got);
            if (n <= 0) std::abort();
            got += size_t(n);
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(SocketLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// range(0): payload bytes; range(1): observers. One iteration is a batch of posts and the acks.
void NotificationThroughput(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const int observers = int(state.range(1));
    const int64_t batch = size >= (1u << 20) ? 16 : 2000;
    NotificationCenter center(benchFolder());
    Counter acks;
    auto token = center.addObserver("ack", dispatch::Queue("acks"), [&](const auto&) { acks.add(); });
    Observers children(observers, "report", false, batch);
    const PropertyList::Data payload{std::vector<uint8_t>(size, 0x5a)};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) center.post("report", {{"report", payload}});
        acks.waitFor(++rounds * observers);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(size) * observers);
    state.SetItemsProcessed(int64_t(state.iterations()) * batch * observers);
}
BENCHMARK(NotificationThroughput)
    ->Args({1 << 10, 1})->Args({1 << 10, 8})->Args({1 << 20, 1})->Args({1 << 20, 8})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// The ceiling: the same bytes streamed over socket pairs to the same number of child processes.
void SocketThroughput(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    const int observers = int(state.range(1));
    const int64_t batch = size >= (1u << 20) ? 16 : 2000;
    std::vector<int> ends;
    std::vector<pid_t> children;
    for (int i = 0; i < observers; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        pid_t child = ::fork();
        if (child == 0) {
            // Only this child's own end stays open here: another copy of a parent's end would keep
            // the stream from ending when the parent closes it.
            ::close(pair[0]);
            for (int other : ends) ::close(other);
            std::vector<uint8_t> buffer(size + 4);
            for (;;) {
                for (int64_t n = 0; n < batch; ++n) {
                    size_t got = 0;
                    while (got < buffer.size()) {
                        ssize_t r = ::read(pair[1], buffer.data() + got, buffer.size() - got);
                        if (r <= 0) ::_exit(0);
                        got += size_t(r);
                    }
                }
                char ack = 1;
                if (::send(pair[1], &ack, 1, MSG_NOSIGNAL) < 0) ::_exit(0);
            }
        }
        ::close(pair[1]);
        ends.push_back(pair[0]);
        children.push_back(child);
    }
    std::vector<uint8_t> frame(size + 4, 0x5a);
    for (auto _ : state) {
        for (int64_t n = 0; n < batch; ++n)
            for (int fd : ends) {
                size_t sent = 0;
                while (sent < frame.size()) {
                    ssize_t w = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                    if (w < 0) std::abort();
                    sent += size_t(w);
                }
            }
        for (int fd : ends) {
            char ack;
            if (::read(fd, &ack, 1) != 1) std::abort();
        }
    }
    for (int fd : ends) ::close(fd);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(size) * observers);
    state.SetItemsProcessed(int64_t(state.iterations()) * batch * observers);
}
BENCHMARK(SocketThroughput)
    ->Args({1 << 10, 1})->Args({1 << 10, 8})->Args({1 << 20, 1})->Args({1 << 20, 8})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--observer") {
        observerFolder = argv[5];
        return runObserver(argv[2], std::string(argv[3]) == "echo", std::atoll(argv[4]), std::atoi(argv[6]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
