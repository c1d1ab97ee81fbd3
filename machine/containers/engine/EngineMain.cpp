// The process entry of the container engine: folders, lock, sockets, listener, then the main loop.
#include "machine/containers/engine/DockerEngine.h"

#include "app/containers/ContainerEngineFailure.h"
#include "foundation/AtomicFile.h"
#include "machine/containers/api/DockerHTTPServer.h"
#include "machine/containers/api/EngineLog.h"
#include "machine/containers/api/HTTPConnection.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/SignalSource.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel::containers {

namespace fs = std::filesystem;

namespace {

struct StartFailure {
    ContainerEngineFailure::Code code;
    std::string message;
};

// The descriptors that hold the engine lock until the process ends.
std::mutex engineLockMutex;
std::vector<int> engineLockHandles;

std::optional<int64_t> decimalValue(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// The open-file limit goes as high as the hard limit allows: connections, agent connections and
// published ports each hold a descriptor for their whole life.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t wanted = 10240;
    if (FILE* maximum = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long value = 0;
        if (std::fscanf(maximum, "%llu", &value) == 1 && value >= 1) wanted = rlim_t(value);
        std::fclose(maximum);
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        limit.rlim_cur = std::min<rlim_t>(10240, limit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The container VM shares the user's home folder and the temporary folders at the same paths: the
// engine folder must lie in one of them.
bool isSharedWithVM(const fs::path& folder) {
    std::vector<fs::path> shared = {userHomeFolder(), "/tmp", "/var/tmp"};
    if (const char* temporary = std::getenv("TMPDIR"); temporary && *temporary) shared.push_back(temporary);
    std::string text = folder.lexically_normal().string();
    for (const auto& place : shared) {
        std::string base = place.lexically_normal().string();
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (base == "/") continue;
        if (text == base || text.starts_with(base + "/")) return true;
    }
    return false;
}

void prepareFolders(const fs::path& root) {
    try {
        if (!isSharedWithVM(root))
            throw std::runtime_error("The container engine's folder must be in your home folder or a temporary folder, "
                                     "which the VM shares: " + root.string());
        fs::create_directories(root);
        for (const char* name : {"Blobs", "Bundles", "Logs", "Transfers"}) fs::create_directories(root / name);
    } catch (const std::exception& error) {
        throw StartFailure{ContainerEngineFailure::Code::setup,
                           "The container engine's folder couldn't be made at " + root.string() + ": " + error.what()};
    }
}

void takeLock(const fs::path& root) {
    fs::path file = root / "engine.lock";
    int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw StartFailure{ContainerEngineFailure::Code::setup,
                           "The container engine's lock couldn't be made at " + file.string() + "."};
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        throw StartFailure{ContainerEngineFailure::Code::folderInUse,
                           "Another container engine already uses " + root.string() + "."};
    }
    std::lock_guard guard(engineLockMutex);
    engineLockHandles.push_back(descriptor);
}

void preparePrivateSocketFolder(const fs::path& folder) {
    using Code = ContainerEngineFailure::Code;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw StartFailure{Code::setup, "The container engine's socket folder couldn't be made at " + folder.string() +
                                            ": " + std::strerror(errno) + "."};
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        throw StartFailure{Code::setup, "The container engine's socket folder " + folder.string() + " isn't a folder."};
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || status.st_uid != ::getuid() || !S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        throw StartFailure{Code::setup, "The container engine's socket folder " + folder.string() + " must be yours."};
    }
    if ((status.st_mode & 0077) != 0 && ::fchmod(descriptor, 0700) != 0) {
        ::close(descriptor);
        throw StartFailure{Code::setup, "The container engine's socket folder " + folder.string() +
                                            " must be private (chmod 700 " + folder.string() + ")."};
    }
    ::close(descriptor);
}

std::string buildKitSocketName(const std::string& engineName) {
    if (engineName.find("docker") == std::string::npos) return "buildkit.sock";
    std::string name = engineName;
    for (size_t at = name.find("docker"); at != std::string::npos; at = name.find("docker", at + 8))
        name.replace(at, 6, "buildkit");
    return name;
}

void reportFailure(const fs::path& root, const StartFailure& failure) {
    std::fprintf(stderr, "Brisel's container engine: %s\n", failure.message.c_str());
    std::fflush(stderr);
    ContainerEngineFailure record{failure.code, failure.message, std::chrono::system_clock::now()};
    try {
        writeFileAtomically(root / "engine-status.json", record.json(), 0644);
    } catch (const std::exception&) {
        // Nothing more can be told: the message went to standard error.
    }
}

}  // namespace

int DockerEngine::main(const std::vector<std::string>& arguments) {
    std::signal(SIGPIPE, SIG_IGN);
    // Stop signals reach the dispatch sources: block them before any thread starts.
    dispatch::blockSignalsForSources({SIGTERM, SIGINT});
    raiseOpenFileLimit();

    bool service = std::find(arguments.begin(), arguments.end(), "--service") != arguments.end();
    fs::path root = argumentValue(arguments, "--root")
                        ? fs::absolute(*argumentValue(arguments, "--root")).lexically_normal()
                        : ContainerPaths::defaultRoot();
    ContainerPaths paths{root};
    if (service) {
        auto log = argumentValue(arguments, "--log");
        startEngineLog(log ? fs::absolute(*log) : paths.logFile());
    }
    Overrides overrides{decimalValue(argumentValue(arguments, "--memory")),
                        decimalValue(argumentValue(arguments, "--cpus"))};

    std::unique_ptr<DockerEngine> engine;
    std::shared_ptr<DockerHTTPServer> server;
    std::string socketPath, buildKitPath;
    try {
        prepareFolders(root);
        takeLock(root);
        auto given = argumentValue(arguments, "--socket");
        fs::path socket = given ? fs::absolute(*given) : paths.socket();
        if (!given) preparePrivateSocketFolder(socket.parent_path());
        socketPath = socket.string();
        buildKitPath = (socket.parent_path() / buildKitSocketName(socket.filename().string())).string();
        for (const auto& path : {socketPath, buildKitPath})
            if (path.size() > 103)
                throw StartFailure{ContainerEngineFailure::Code::socketPathTooLong,
                                   "The container engine's socket path is too long (sockets take 103 bytes at most): " + path};
        if (DockerHTTPServer::isAnswering(socketPath))
            throw StartFailure{ContainerEngineFailure::Code::socketInUse,
                               "Another container engine already runs on " + socketPath +
                                   ". Quit it, or turn off Containers in its Brisel."};
        engine = std::make_unique<DockerEngine>(paths, overrides);
        DockerEngine* served = engine.get();
        try {
            server = std::make_shared<DockerHTTPServer>(
                socketPath, [served](std::shared_ptr<HTTPConnection> connection) { served->serve(connection); });
        } catch (const DockerHTTPServer::ListenError& error) {
            throw StartFailure{ContainerEngineFailure::Code::cantListen,
                               "The container engine can't listen on " + socketPath + ": " + error.what()};
        }
        engine->setServer(server);
        engine->setSocketPath(socketPath);
        server->start();
    } catch (const StartFailure& failure) {
        reportFailure(root, failure);
        return service ? 0 : 1;
    } catch (const std::exception& error) {
        reportFailure(root, {ContainerEngineFailure::Code::setup, error.what()});
        return service ? 0 : 1;
    }

    std::error_code ignored;
    fs::remove(root / "engine-status.json", ignored);
    engine->installStopSignals();
    std::printf("Brisel's container engine %s, pid %d: DOCKER_HOST=unix://%s\n", BRISEL_BUILD_VERSION, int(::getpid()),
                socketPath.c_str());
    std::printf("Builds: docker buildx create --name brisel --driver remote --driver-opt default-load=true unix://%s\n",
                buildKitPath.c_str());
    std::fflush(stdout);
    engine->restartContainersAtStart();
    dispatch::runMain();
    return 0;
}

}  // namespace brisel::containers
