// GET /containers/json?all=1 with 100 containers over the engine's Unix socket, against its ceiling:
// a Unix-socket server that answers the same request with the same bytes and does nothing else.
#include "machine/containers/api/DockerHTTPServer.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerEngine.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

const std::string request = "GET /v1.52/containers/json?all=1 HTTP/1.1\r\nHost: engine\r\nUser-Agent: bench\r\n\r\n";

int connectTo(const fs::path& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return descriptor;
}

// One request on a kept-alive connection; the whole answer is read by its Content-Length.
size_t exchange(int descriptor) {
    ::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    size_t headEnd = std::string::npos, total = 0;
    for (;;) {
        ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (got <= 0) return 0;
        answer.append(buffer, size_t(got));
        if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
            auto at = answer.find("Content-Length: ");
            total = headEnd + 4 + std::stoul(answer.substr(at + 16));
        }
        if (headEnd != std::string::npos && answer.size() >= total) return answer.size();
    }
}

struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("brisel-list-bench-" + std::to_string(::getpid()));
    std::unique_ptr<DockerEngine> engine;
    std::shared_ptr<DockerHTTPServer> server;
    std::string answer;  // what the engine sends, for the ceiling to send too

    Fixture() {
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string image = "sha256:" + std::string(64, 'a');
        nlohmann::json images = nlohmann::json::array(
            {{{"Id", image}, {"RepoTags", {"web:1"}}, {"Architecture", "amd64"}, {"Os", "linux"},
              {"Document", {{"config", {{"Cmd", {"sh"}}, {"Labels", {{"a", "b"}}}}}}}, {"Layers", nlohmann::json::array()}}});
        std::ofstream(folder / "images.json") << images.dump();
        nlohmann::json containers = nlohmann::json::array();
        for (int index = 0; index < 100; ++index) {
            char id[65];
            std::snprintf(id, sizeof id, "%064x", index + 1);
            containers.push_back({{"Id", id}, {"Name", "c" + std::to_string(index)}, {"Image", "web:1"}, {"ImageID", image},
                                  {"Created", "2026-01-02T03:04:05.000Z"}, {"Config", {{"Labels", {{"n", std::to_string(index)}}}}},
                                  {"HostConfig", {{"Binds", {"data" + std::to_string(index) + ":/data"}}}},
                                  {"Networks", {{"bridge", nlohmann::json::array()}}}, {"State", "exited"}, {"ExitCode", 0}});
        }
        std::ofstream(folder / "state.json") << nlohmann::json({{"containers", containers}}).dump();
        engine = std::make_unique<DockerEngine>(ContainerPaths{folder}, DockerEngine::Overrides{});
        auto* served = engine.get();
        server = std::make_shared<DockerHTTPServer>((folder / "docker.sock").string(),
                                                    [served](std::shared_ptr<HTTPConnection> connection) { served->serve(connection); });
        server->start();
        int descriptor = connectTo(folder / "docker.sock");
        ::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        size_t headEnd = std::string::npos, total = 0;
        while (headEnd == std::string::npos || answer.size() < total) {
            ssize_t got = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, size_t(got));
            if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos)
                total = headEnd + 4 + std::stoul(answer.substr(answer.find("Content-Length: ") + 16));
        }
        ::close(descriptor);
    }
    ~Fixture() {
        server->stop();
        fs::remove_all(folder);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void ContainerListThroughTheEngine(benchmark::State& state) {
    int descriptor = connectTo(fixture().folder / "docker.sock");
    size_t bytes = 0;
    for (auto _ : state) bytes += exchange(descriptor);
    ::close(descriptor);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(ContainerListThroughTheEngine)->UseRealTime();

// The documents alone, without the socket and the JSON text.
void ContainerListDocuments(benchmark::State& state) {
    auto& engine = *fixture().engine;
    for (auto _ : state) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& container : engine.containers()) list.push_back(container->listItem());
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(ContainerListDocuments);

// The ceiling: read the request, write the engine's answer back, nothing else.
void ContainerListEchoCeiling(benchmark::State& state) {
    fs::path path = fixture().folder / "echo.sock";
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    const std::string& answer = fixture().answer;
    std::thread echo([listener, &answer] {
        int client = ::accept(listener, nullptr, nullptr);
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, size_t(got));
            size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                pending.erase(0, end + 4);
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    });
    int descriptor = connectTo(path);
    size_t bytes = 0;
    for (auto _ : state) bytes += exchange(descriptor);
    ::shutdown(descriptor, SHUT_RDWR);
    ::close(descriptor);
    echo.join();
    ::close(listener);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(ContainerListEchoCeiling)->UseRealTime();

}  // namespace
}  // namespace brisel::containers
