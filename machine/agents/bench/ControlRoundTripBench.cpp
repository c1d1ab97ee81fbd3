// brisel_status round trips through the host control socket at 1, 8 and 32 clients, against the
// ceiling of a plain Unix-socket server that parses and re-encodes each JSON line on its
// connection's thread.
#include "machine/agents/QuietBackend.h"
#include "machine/agents/VMControlServer.h"
#include "machine/agents/VMHostControlListener.h"
#include "platform/dispatch/MainLoop.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

brisel::VMControlBackend benchBackend() {
    brisel::VMControlBackend b = brisel::quietBackend();
    b.details = [] { return json{{"vm", {{"name", "Bench"}}}}; };
    b.executionAvailable = [] { return true; };
    return b;
}

int connectTo(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `line` and reads one answer line, `count` times.
void roundTrips(int fd, const std::string& line, int count) {
    std::string pending;
    char buffer[65536];
    for (int i = 0; i < count; ++i) {
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        while (pending.find('\n') == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, size_t(n));
        }
        pending.erase(0, pending.find('\n') + 1);
    }
}

// Runs `clients` threads of `each` round trips while this (the main) thread serves the main queue.
void drive(const fs::path& path, int clients, int each, const std::string& line, bool pumpMain,
           const std::string& first = "") {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = connectTo(path);
        fds.push_back(fd);
        if (first.empty()) continue;
        std::atomic<bool> answered{false};
        std::thread setup([&] { roundTrips(fd, first, 1); answered = true; });
        while (!answered.load()) {
            if (pumpMain) dispatch::drainMain();
        }
        setup.join();
    }
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back([&, fd] { roundTrips(fd, line, each); ++done; });
    while (done.load() < clients) {
        if (pumpMain) dispatch::drainMain();
        else std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
}

const std::string statusLine =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"brisel_status","arguments":{}}})" "\n";
const std::string initializeLine =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n";
constexpr int roundTripsPerClient = 200;

void RoundTrip(benchmark::State& state, const std::string& line) {
    fs::path folder = fs::temp_directory_path() / ("agents-bench-" + brisel::UUID::random().string().substr(0, 8));
    auto server = brisel::VMControlServer::make(benchBackend());
    auto listener = brisel::VMHostControlListener::start(server, brisel::UUID::random(), folder);
    int clients = int(state.range(0));
    for (auto _ : state) {
        // Each connection initializes first, which its setup round trip does.
        drive(listener->path(), clients, roundTripsPerClient, line, true, initializeLine);
    }
    state.SetItemsProcessed(state.iterations() * clients * roundTripsPerClient);
    listener->close();
    fs::remove_all(folder);
}
void StatusRoundTrip(benchmark::State& state) { RoundTrip(state, statusLine); }
BENCHMARK(StatusRoundTrip)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
// The transport alone: ping answers an empty result.
void PingRoundTrip(benchmark::State& state) { RoundTrip(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"); }
BENCHMARK(PingRoundTrip)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server alone: one brisel_status line handled on this thread, without a socket.
void StatusHandleLine(benchmark::State& state) {
    auto server = brisel::VMControlServer::make(benchBackend());
    brisel::UUID client = brisel::UUID::random();
    (void)server->handleLine(initializeLine.substr(0, initializeLine.size() - 1), client,
                             brisel::CallerStanding::allowed(), brisel::VMControlServer::Origin::mac);
    std::string line = statusLine.substr(0, statusLine.size() - 1);
    size_t bytes = 0;
    for (auto _ : state) {
        auto answer = server->handleLine(line, client, brisel::CallerStanding::allowed(),
                                         brisel::VMControlServer::Origin::mac);
        bytes = answer ? answer->size() : 0;
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answerBytes"] = double(bytes);
}
BENCHMARK(StatusHandleLine)->Unit(benchmark::kMicrosecond);

// The ceiling: one thread per connection that parses each line and writes it back, no main thread.
void JSONEchoCeiling(benchmark::State& state) {
    fs::path folder = fs::temp_directory_path() / ("agents-echo-" + brisel::UUID::random().string().substr(0, 8));
    fs::create_directories(folder);
    fs::path path = folder / "echo.sock";
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listening, 64);
    std::thread acceptor([listening] {
        while (true) {
            int fd = ::accept(listening, nullptr, nullptr);
            if (fd < 0) return;
            std::thread([fd] {
                std::string pending;
                char buffer[65536];
                while (true) {
                    ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n <= 0) break;
                    pending.append(buffer, size_t(n));
                    size_t newline;
                    while ((newline = pending.find('\n')) != std::string::npos) {
                        std::string answer = json::parse(pending.substr(0, newline)).dump() + "\n";
                        pending.erase(0, newline + 1);
                        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(fd);
            }).detach();
        }
    });
    int clients = int(state.range(0));
    for (auto _ : state) drive(path, clients, roundTripsPerClient, statusLine, false);
    state.SetItemsProcessed(state.iterations() * clients * roundTripsPerClient);
    ::shutdown(listening, SHUT_RDWR);
    ::close(listening);
    acceptor.join();
    fs::remove_all(folder);
}
BENCHMARK(JSONEchoCeiling)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
