// A 200 MB pull from Debian's registry on loopback, against its ceiling: curl fetching the same
// blobs and sha256sum checking them. Needs docker-registry and python3 (scripts/setup).
#include "machine/containers/images/ImageStore.h"
#include "machine/containers/images/Registry.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    int code = ::pclose(pipe);
    if (status) *status = code;
    return out;
}

// One registry with one big image for the whole run.
struct Fixture {
    fs::path folder = fs::temp_directory_path() / ("brisel-pull-bench-" + std::to_string(::getpid()));
    std::string host;
    pid_t registry = -1;
    nlohmann::json pushed;
    std::vector<std::string> blobs;

    Fixture() {
        fs::remove_all(folder);
        fs::create_directories(folder / "storage");
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        ::close(probe);
        FILE* config = std::fopen((folder / "config.yml").c_str(), "w");
        std::fprintf(config, "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\nhttp:\n  addr: %s\n",
                     (folder / "storage").c_str(), host.c_str());
        std::fclose(config);
        registry = ::fork();
        if (registry == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("docker-registry", "docker-registry", "serve", (folder / "config.yml").c_str(), nullptr);
            ::_exit(127);
        }
        int status = 1;
        for (int i = 0; i < 500 && status != 0; ++i) {
            run("curl -s -o /dev/null http://" + host + "/v2/", &status);
            if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pushed = nlohmann::json::parse(run("/usr/bin/python3 " BRISEL_REGISTRY_FIXTURE " push " + host + " bench/big latest --big 200"));
        blobs.push_back(pushed["amd64"]["id"]);
        for (const auto& layer : pushed["amd64"]["layers"]) blobs.push_back(layer);
    }
    ~Fixture() {
        ::kill(registry, SIGTERM);
        ::waitpid(registry, nullptr, 0);
        fs::remove_all(folder);
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_EnginePull(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        fs::path root = f.folder / "engine";
        fs::remove_all(root);
        fs::create_directories(root / "Blobs");
        ImageStore store(root);
        store.pull(f.host + "/bench/big", std::nullopt, RegistryAuth{}, [] { return false; }, [](const nlohmann::json&) {});
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(200) << 20));
}
BENCHMARK(BM_EnginePull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlAndSha256sum(benchmark::State& state) {
    auto& f = fixture();
    std::string commands = "curl -sf -o /dev/null -H \"Accept: application/vnd.oci.image.manifest.v1+json\" http://" + f.host +
                           "/v2/bench/big/manifests/latest";
    for (const auto& digest : f.blobs)
        commands += " && curl -sf -o " + (f.folder / "blob").string() + " http://" + f.host + "/v2/bench/big/blobs/" + digest +
                    " && sha256sum " + (f.folder / "blob").string() + " > /dev/null";
    for (auto _ : state) run("sh -c '" + commands + "'");
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(200) << 20));
}
BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace brisel::containers
