// Downloads from a local lighttpd against curl -o, and file digests against sha256sum and sha1sum.
// BRISEL_BENCH_BYTES sets the file size (default 256 MiB; the reported runs use 2 GiB).
#include "app/installs/FileDownloader.h"
#include "app/installs/ReleaseChecksums.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/http/Client.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

uint64_t benchBytes() {
    const char* text = std::getenv("BRISEL_BENCH_BYTES");
    return text ? std::stoull(text) : 256ull << 20;
}

struct Fixture {
    fs::path folder;
    fs::path file;
    int port = 0;
    pid_t server = -1;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "brisel-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        fs::create_directories(folder / "www");
        file = folder / "www" / "image.iso";
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
            for (uint64_t written = 0; written < benchBytes(); written += block.size()) {
                block[0] = static_cast<char>(written >> 20);
                out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), benchBytes() - written)));
            }
        }
        // A free port: bind to 0, read it, let it go.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::close(probe);
        std::ofstream(folder / "lighttpd.conf") << "server.document-root = \"" << (folder / "www").string() << "\"\n"
                                                << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n";
        std::vector<std::string> arguments = {"lighttpd", "-D", "-f", (folder / "lighttpd.conf").string()};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&server, "lighttpd", nullptr, nullptr, argv.data(), environ) != 0) server = -1;
        for (int i = 0; i < 200; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(s);
            if (up) break;
            ::usleep(10'000);
        }
    }
    ~Fixture() {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        fs::remove_all(folder);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/image.iso"; }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void BM_FileDownloaderFromLighttpd(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.server < 0) return state.SkipWithError("lighttpd could not be started");
    http::Client client;
    for (auto _ : state) {
        fs::path target = f.folder / "downloaded.iso";
        fs::remove(target);
        brisel::FileDownloader downloader(&client);
        brisel::InstallSpace::Room room = brisel::InstallSpace::Room::make(f.folder, f.folder);
        std::optional<dispatch::Result<void>> result;
        dispatch::spawn(dispatch::main(),
                        downloader.download(f.url(), target, room, std::string("bench"), {}, {}, {}, {}),
                        [&](dispatch::Result<void> r) { result.emplace(std::move(r)); });
        while (!result) {
            dispatch::settle();
            if (!result) ::usleep(1000);
        }
        if (!result->succeeded()) return state.SkipWithError("the download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_CurlFromLighttpd(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.server < 0) return state.SkipWithError("lighttpd could not be started");
    for (auto _ : state) {
        std::string command = "curl -s -o '" + (f.folder / "curl.iso").string() + "' " + f.url();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_SHA256OfFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(brisel::fileSHA256(fixture().file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_sha256sum(benchmark::State& state) {
    std::string command = "sha256sum '" + fixture().file.string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_SHA1OfFile(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(brisel::fileSHA1(fixture().file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

void BM_sha1sum(benchmark::State& state) {
    std::string command = "sha1sum '" + fixture().file.string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchBytes()));
}

BENCHMARK(BM_FileDownloaderFromLighttpd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlFromLighttpd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SHA256OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SHA1OfFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
