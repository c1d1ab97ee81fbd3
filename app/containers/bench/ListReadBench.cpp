// The store's read of the engine's lists (1,000 containers, 500 images, 200 volumes): three exchanges
// on fresh connections, each answer parsed, decoded and made into what the views show, against curl
// fetching the same three answers over the same socket. An engine of the benchmark's own serves
// prepared answers.
#include "app/containers/ContainersStoreLists.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/DockerEngineRecords.h"
#include "foundation/JSONFile.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string containers() {
    json list = json::array();
    for (int i = 0; i < 1000; ++i) {
        list.push_back({{"Id", std::string(60, 'a') + std::to_string(1000 + i)},
                        {"Names", {"/web-" + std::to_string(i)}},
                        {"Image", "nginx:1.27"},
                        {"ImageID", "sha256:" + std::string(64, 'b')},
                        {"Command", "nginx -g 'daemon off;'"},
                        {"Created", 1700000000 + i},
                        {"State", "running"},
                        {"Status", "Up 2 hours"},
                        {"Labels", {{"com.docker.compose.project", "site"}, {"maintainer", "someone"}}},
                        {"Ports", {{{"IP", "0.0.0.0"}, {"PrivatePort", 80}, {"PublicPort", 8000 + i}, {"Type", "tcp"}},
                                   {{"IP", "::"}, {"PrivatePort", 80}, {"PublicPort", 8000 + i}, {"Type", "tcp"}}}},
                        {"Mounts", {{{"Type", "volume"}, {"Name", "data"}, {"Source", "/var/lib/x"}, {"Destination", "/data"}, {"RW", true}}}},
                        {"HostConfig", {{"NetworkMode", "bridge"}}},
                        {"NetworkSettings", {{"Networks", {{"bridge", {{"NetworkID", std::string(64, 'c')}, {"IPAddress", "172.17.0.2"},
                                                                        {"Gateway", "172.17.0.1"}, {"MacAddress", "02:42:ac:11:00:02"}}}}}}}});
    }
    return list.dump();
}

std::string images() {
    json list = json::array();
    for (int i = 0; i < 500; ++i)
        list.push_back({{"Id", "sha256:" + std::string(60, 'd') + std::to_string(1000 + i)},
                        {"RepoTags", {"team/app" + std::to_string(i) + ":latest", "team/app" + std::to_string(i) + ":1.0"}},
                        {"RepoDigests", {"team/app@sha256:" + std::string(64, 'e')}},
                        {"Created", 1700000000 + i},
                        {"Size", 123456789},
                        {"Labels", {{"org.opencontainers.image.source", "https://example.com/app"}}}});
    return list.dump();
}

std::string volumes() {
    json list = json::array();
    for (int i = 0; i < 200; ++i)
        list.push_back({{"Name", "volume-" + std::to_string(i)},
                        {"Driver", "local"},
                        {"CreatedAt", "2024-01-02T03:04:05Z"},
                        {"Labels", {{"a", "b"}}},
                        {"Mountpoint", "/var/lib/docker/volumes/volume-" + std::to_string(i) + "/_data"},
                        {"Scope", "local"}});
    return json{{"Volumes", list}, {"Warnings", json::array()}}.dump();
}

class ListEngine {
public:
    ListEngine() {
        char pattern[] = "/tmp/brisel-list-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        m_folder = pattern;
        m_socket = m_folder / "docker.sock";
        m_answers = {{"/containers/json?all=1", containers()}, {"/images/json", images()}, {"/volumes", volumes()}};
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 64) != 0)
            throw std::runtime_error("listen");
        m_thread = std::thread([this] { serve(); });
    }
    ~ListEngine() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        fs::remove_all(m_folder);
    }
    const fs::path& socket() const { return m_socket; }

private:
    void serve() {
        while (!m_stop) {
            int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            std::string request;
            char piece[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t count = ::read(fd, piece, sizeof piece);
                if (count <= 0) break;
                request.append(piece, size_t(count));
            }
            const size_t space = request.find(' ');
            const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            auto found = m_answers.find(path);
            const std::string body = found == m_answers.end() ? "{}" : found->second;
            const std::string answer = std::string(found == m_answers.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < answer.size();) {
                ssize_t count = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) break;
                sent += size_t(count);
            }
            ::close(fd);
        }
    }
    fs::path m_folder, m_socket;
    std::map<std::string, std::string> m_answers;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

ListEngine& engine() {
    static ListEngine instance;
    return instance;
}

json body(const brisel::DockerResponse& response) {
    return brisel::parseJSON(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()),
                             "the container engine's answer");
}

void StoreReadOfTheLists(benchmark::State& state) {
    const fs::path socket = engine().socket();
    for (auto _ : state) {
        auto shown = brisel::ContainersStore::apply(brisel::ContainersStore::readLists(socket));
        if (shown.containers.size() != 1000 || shown.images.size() != 500 || shown.volumes.size() != 200) state.SkipWithError("short lists");
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(StoreReadOfTheLists)->Unit(benchmark::kMillisecond);

// The peer: curl fetching the same three answers over the same socket (one process for the three).
void CurlReadOfTheLists(benchmark::State& state) {
    const std::string command = "curl -sf --unix-socket " + engine().socket().string() +
                                " -o /dev/null 'http://docker/containers/json?all=1' -o /dev/null http://docker/images/json"
                                " -o /dev/null http://docker/volumes";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
}
BENCHMARK(CurlReadOfTheLists)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the store's read: the three exchanges alone, and parsing and decoding alone.
void ExchangesOnly(benchmark::State& state) {
    const fs::path socket = engine().socket();
    for (auto _ : state) {
        benchmark::DoNotOptimize(brisel::DockerConnection::request(socket, "GET", "/containers/json", {{"all", "1"}}, nullptr, 10));
        benchmark::DoNotOptimize(brisel::DockerConnection::request(socket, "GET", "/images/json", {}, nullptr, 10));
        benchmark::DoNotOptimize(brisel::DockerConnection::request(socket, "GET", "/volumes", {}, nullptr, 10));
    }
}
BENCHMARK(ExchangesOnly)->Unit(benchmark::kMillisecond);

void ParsingOnly(benchmark::State& state) {
    const std::string text = containers();
    for (auto _ : state) benchmark::DoNotOptimize(brisel::parseJSON(text, "x"));
}
BENCHMARK(ParsingOnly)->Unit(benchmark::kMillisecond);

void DecodingOnly(benchmark::State& state) {
    const json value = json::parse(containers());
    for (auto _ : state) benchmark::DoNotOptimize(brisel::DockerContainerSummary::decodeList(value));
}
BENCHMARK(DecodingOnly)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The JSON library's own parse of the same text: the ceiling for ParsingOnly.
void LibraryParse(benchmark::State& state) {
    const std::string text = containers();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}
BENCHMARK(LibraryParse)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void MakingWhatTheViewsShow(benchmark::State& state) {
    const auto lists = brisel::ContainersStore::readLists(engine().socket());
    for (auto _ : state) benchmark::DoNotOptimize(brisel::ContainersStore::apply(lists));
}
BENCHMARK(MakingWhatTheViewsShow)->Unit(benchmark::kMillisecond);

}  // namespace
