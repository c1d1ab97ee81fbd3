// A start's hand-off to the running instance against a bare Unix-socket round trip.
#include "platform/workspace/AppActivation.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

void HandOffDelivery(benchmark::State& state) {
    fs::path folder = fs::temp_directory_path() / ("brisel-handoff-bench-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::atomic<bool> running{true};
    workspace::ActivationListener listener([](const workspace::ActivationEvent&) {}, folder);
    std::thread server([&] {
        while (running) {
            pollfd p{listener.descriptor(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) listener.serve();
        }
    });
    workspace::ActivationEvent event;
    event.kind = workspace::ActivationEvent::Kind::reopen;
    for (auto _ : state) {
        if (!workspace::deliverActivation(::getpid(), event, std::chrono::seconds(1), folder))
            state.SkipWithError("not acknowledged");
    }
    running = false;
    server.join();
    fs::remove_all(folder);
}
BENCHMARK(HandOffDelivery)->Unit(benchmark::kMicrosecond);

void BareSocketRoundTrip(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([&] {
        char byte;
        while (::read(pair[1], &byte, 1) == 1) (void)::write(pair[1], &byte, 1);
    });
    char byte = 1;
    for (auto _ : state) {
        (void)::write(pair[0], &byte, 1);
        (void)::read(pair[0], &byte, 1);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(BareSocketRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
