#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/NamespaceLinuxGuest.h"
#include "foundation/PrivateFolder.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerHTTPServer.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/ContainerVM.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/NetworkFabric.h"
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/EventBus.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/ImageStore.h"
#include "machine/containers/images/Registry.h"
#include "machine/containers/api/DockerTime.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {

namespace {

// The engine reports the host's own architecture: its containers run on this machine's processor.
const char* hostMachineName() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::string lower(std::string text) {
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

DockerEngine::DockerEngine(ContainerPaths paths, Overrides overrides)
    : m_paths(std::move(paths)), m_overrides(overrides), m_started(std::chrono::system_clock::now()),
      m_lastRequest(dispatch::now()) {
    m_events = std::make_unique<EventBus>();
    m_images = std::make_unique<ImageStore>(m_paths.root);
    m_images->onEvent = [this](const std::string& action, const std::string& id, const std::string& name) {
        m_events->publish({"image", action, id, {{"name", name}}});
    };
    m_images->logUnsupported = [this](const HTTPRequest& request) { logUnsupported(request); };
    m_images->containerUses = [this] {
        std::vector<ImageStore::ContainerUse> uses;
        for (const auto& container : containers()) uses.push_back({container->id(), container->imageID(), container->isActive()});
        return uses;
    };
    // The VM runs on the virtualization layer's Linux machine unless a maker was set (tests set theirs);
    // its ports live in the private folder, whose short path keeps socket paths in bounds.
    ContainerVM::GuestMaker maker = linuxGuestMaker();
    if (!maker)
        maker = [ports = privateFolder() / ("vm-" + m_paths.rootHash())] {
            return std::unique_ptr<LinuxGuest>(std::make_unique<NamespaceLinuxGuest>(ports));
        };
    m_vm = std::make_unique<ContainerVM>(
        m_paths, [root = m_paths.root, overrides = m_overrides] { return vmResources(root, overrides); }, maker);
    m_vm->isBusy = [this] { return isBusy(); };
    m_fabric = std::make_unique<NetworkFabric>([this](const std::string& id) {
        std::lock_guard guard(m_lock);
        return m_networks.count(id) > 0;
    });
    m_vm->onStop = [this] { m_fabric->vmStopped(); };
    m_agent = std::make_shared<const ContainerAgent>(
        [vm = m_vm.get()] {
            vm->waitUntilRunning();
            return vm->connect(ContainerVM::agentPort, true, std::chrono::seconds(10));
        },
        [vm = m_vm.get()](int descriptor) { vm->closeTracked(descriptor); });
    loadState();
    exitProcess = [](int status) {
        std::fflush(stdout);
        std::_Exit(status);
    };
}

DockerEngine::~DockerEngine() {
    *m_alive = false;
}

ContainerVM::GuestMaker& DockerEngine::linuxGuestMaker() {
    static ContainerVM::GuestMaker maker;
    return maker;
}

void DockerEngine::setServer(std::shared_ptr<DockerHTTPServer> server) {
    std::lock_guard guard(m_lock);
    m_server = std::move(server);
}

std::optional<std::string> DockerEngine::argumentValue(const std::vector<std::string>& arguments,
                                                       const std::string& option) {
    auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end() || found + 1 == arguments.end()) return std::nullopt;
    return *(found + 1);
}

std::pair<int64_t, int64_t> DockerEngine::vmResources(const std::filesystem::path& folder, Overrides overrides) {
    auto stored = ContainerSettings::read(folder / "settings.json");
    if (stored && stored->memoryMB > 511 && stored->cpus > 0)
        return {overrides.memoryMB.value_or(stored->memoryMB), overrides.cpus.value_or(stored->cpus)};
    int64_t processors = int64_t(std::max(1u, std::thread::hardware_concurrency()));
    return {overrides.memoryMB.value_or(4096), overrides.cpus.value_or(processors > 3 ? processors / 2 : 2)};
}

void DockerEngine::serve(const std::shared_ptr<HTTPConnection>& connection) {
    for (;;) {
        auto request = HTTPRequest::read(*connection);
        if (!request) {
            connection->close();
            return;
        }
        const auto& components = request->components;
        bool counted = !(request->method == "GET" && !components.empty() && components[0] == "events") &&
                       !(request->method == "POST" && components.size() == 3 && components[2] == "wait");
        bool changes = request->method != "GET" && request->method != "HEAD";
        if (counted) {
            std::lock_guard guard(m_lock);
            ++m_activeRequests;
        }
        HTTPBody body(*connection, request->headers);
        try {
            if (route(*request, body, connection)) {
                requestEnded(counted, changes);
                return;
            }
        } catch (const ContainerError& error) {
            body.drain();
            connection->respondJSON(error.status(), {{"message", error.message()}});
        } catch (const std::exception& error) {
            body.drain();
            connection->respondJSON(500, {{"message", error.what()}});
        }
        body.drain();
        auto close = request->header("connection");
        requestEnded(counted, changes);
        if (close && lower(*close) == "close") {
            connection->close();
            return;
        }
    }
}

bool DockerEngine::route(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    const std::string first = c.empty() ? "" : c[0];
    auto count = c.size();
    bool getOrHead = method == "GET" || method == "HEAD";

    if (getOrHead && first == "_ping") {
        connection->respond(200, "OK", "text/plain; charset=utf-8",
                            {"Builder-Version: 2", "Cache-Control: no-cache, no-store, must-revalidate",
                             "Pragma: no-cache", "Swarm: inactive"});
        return false;
    }
    if (method == "GET" && count == 1 && first == "_brisel") {
        connection->respond(200, status().dump(), "application/json");
        return false;
    }
    if (method == "POST" && count == 2 && first == "_brisel" && c[1] == "restart") {
        answerRestart(*connection);
        return false;
    }
    if (first == "_brisel" && count >= 2 && c[1] == "sandboxes") {
        // Sandboxes are served by a store this engine doesn't have yet.
        logUnsupported(request);
        throw ContainerError(404, "Brisel's container engine: sandboxes aren't available in this build.");
    }
    if (method == "GET" && first == "version") {
        connection->respondJSON(200, version());
        return false;
    }
    if (method == "GET" && first == "events") {
        auto time = [&](const char* key) {
            auto value = request.queryValue(key);
            return value ? parseDockerTime(*value) : std::nullopt;
        };
        m_events->stream(*connection, time("since"), time("until"), request.filters());
        return false;
    }
    if (method == "GET" && count == 2 && first == "system" && c[1] == "df") {
        connection->respondJSON(200, systemDiskUsage(request));
        return false;
    }
    if (method == "GET" && first == "info") {
        connection->respondJSON(200, info());
        return false;
    }
    static const char* swarmRoutes[] = {"swarm", "nodes", "services", "tasks", "secrets", "configs"};
    if (std::find(std::begin(swarmRoutes), std::end(swarmRoutes), first) != std::end(swarmRoutes)) {
        std::string text = count >= 2 && c[1] == "leave"
                               ? "This node is not part of a swarm"
                               : "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" "
                                 "to connect this node to swarm and try again.";
        connection->respondJSON(503, {{"message", text}});
        return false;
    }
    if (method == "POST" && first == "auth") {
        connection->respondJSON(200, checkRegistryLogin(body.readJSONObject()));
        return false;
    }
    if (first == "images" || (method == "GET" && first == "distribution")) return m_images->handle(request, body, connection);
    if (first == "containers") return handleContainers(request, body, connection);
    if (first == "volumes") return handleVolumes(request, body, *connection);
    if (first == "networks") return handleNetworks(request, body, *connection);
    notFound(request, *connection);
    return false;
}

void DockerEngine::answerRestart(HTTPConnection& connection) {
    bool wasPending;
    {
        std::lock_guard guard(m_lock);
        wasPending = m_restartPending;
        m_restartPending = true;
    }
    if (!wasPending) {
        std::printf("Brisel's container engine: a restart was asked for, once nothing runs\n");
        std::fflush(stdout);
    }
    connection.respond(204, "", "");
    if (!wasPending) scheduleRestartCheck();
}

void DockerEngine::scheduleRestartCheck() {
    std::weak_ptr<bool> alive = m_alive;
    dispatch::global().asyncAfter(std::chrono::seconds(2), [this, alive] {
        if (auto held = alive.lock(); held && *held) restartWhenIdle();
    });
}

void DockerEngine::restartWhenIdle() {
    {
        std::lock_guard guard(m_lock);
        if (!m_restartPending || m_shutdownStarted.load(std::memory_order_acquire)) return;
        if (m_activeRequests == 0 && dispatch::now() - m_lastRequest > std::chrono::seconds(10) && !isBusy()) {
            if (shutdown(75)) exitProcess(75);
            return;
        }
    }
    scheduleRestartCheck();
}

bool DockerEngine::isBusy() const {
    // Containers, builds and sandboxes make the engine busy; none of them run in this engine yet.
    return false;
}

void DockerEngine::requestEnded(bool counted, bool changes) {
    if (!counted) return;
    std::lock_guard guard(m_lock);
    --m_activeRequests;
    if (changes) m_lastRequest = dispatch::now();
}

bool DockerEngine::shutdown(int reason) {
    bool expected = false;
    if (!m_shutdownStarted.compare_exchange_strong(expected, true)) return false;
    std::shared_ptr<DockerHTTPServer> server;
    {
        std::lock_guard guard(m_lock);
        m_quitsForRestart = reason == 75;
        server = m_server;
    }
    std::printf("Brisel's container engine: stopping (%s)\n", reason == 75 ? "a restart" : "asked to");
    std::fflush(stdout);
    if (server) server->stop();
    saveState();
    // The VM belongs to this process: it goes with it.
    m_vm->stop();
    return true;
}

void DockerEngine::installStopSignals() {
    // The sources live as long as the process.
    static std::vector<dispatch::SignalSource> sources;
    std::weak_ptr<bool> alive = m_alive;
    for (int signal : {SIGTERM, SIGINT}) {
        std::signal(signal, SIG_IGN);
        dispatch::SignalSource source(signal, dispatch::global());
        source.setEventHandler([this, alive] {
            auto held = alive.lock();
            if (held && *held && shutdown(0)) exitProcess(0);
        });
        source.resume();
        sources.push_back(std::move(source));
    }
}

nlohmann::json DockerEngine::version() const {
    nlohmann::json details = {{"ApiVersion", "1.52"},  {"MinAPIVersion", "1.24"},
                              {"Os", "linux"},         {"Arch", hostArchitecture()},
                              {"KernelVersion", "7.3.0-brisel"}, {"Experimental", "false"}};
    return {{"Platform", {{"Name", "Brisel"}}},
            {"Components", nlohmann::json::array({{{"Name", "Engine"}, {"Version", "29.0.0-brisel"}, {"Details", details}}})},
            {"Version", "29.0.0-brisel"},
            {"ApiVersion", "1.52"},
            {"MinAPIVersion", "1.24"},
            {"GitCommit", "brisel"},
            {"GoVersion", "n/a (C++)"},
            {"Os", "linux"},
            {"Arch", hostArchitecture()},
            {"KernelVersion", "7.3.0-brisel"},
            {"BuildTime", dockerTime(m_started)},
            {"Experimental", false}};
}

nlohmann::json DockerEngine::info() const {
    auto [memoryMB, cpus] = vmResources(m_paths.root, m_overrides);
    using json = nlohmann::json;
    int64_t total = 0, running = 0, paused = 0;
    for (const auto& container : containers()) {
        ++total;
        auto state = container->stateSnapshot().state;
        running += state == DockerContainer::State::running;
        paused += state == DockerContainer::State::paused;
    }
    return {
        {"ID", "brisel"},
        {"Name", "brisel"},
        {"Containers", total},
        {"ContainersRunning", running},
        {"ContainersPaused", paused},
        {"ContainersStopped", total - running - paused},
        {"Images", m_images->count()},
        {"Driver", "overlayfs"},
        {"DriverStatus", json::array()},
        {"DockerRootDir", "/data"},
        {"Plugins",
         {{"Volume", {"local"}}, {"Network", {"bridge", "host", "null"}}, {"Authorization", nullptr}, {"Log", {"json-file"}}}},
        {"MemoryLimit", true},
        {"SwapLimit", true},
        {"CpuCfsPeriod", true},
        {"CpuCfsQuota", true},
        {"CPUShares", true},
        {"CPUSet", true},
        {"PidsLimit", true},
        {"IPv4Forwarding", true},
        {"Debug", false},
        {"NFd", 0},
        {"NGoroutines", 0},
        {"SystemTime", dockerTime(std::chrono::system_clock::now())},
        {"LoggingDriver", "json-file"},
        {"CgroupDriver", "cgroupfs"},
        {"CgroupVersion", "2"},
        {"NEventsListener", m_events->listeners()},
        {"KernelVersion", "7.3.0-brisel"},
        {"OperatingSystem", "Brisel"},
        {"OSVersion", "1"},
        {"OSType", "linux"},
        {"Architecture", hostMachineName()},
        {"IndexServerAddress", "https://index.docker.io/v1/"},
        {"RegistryConfig", {{"IndexConfigs", json::object()}, {"InsecureRegistryCIDRs", {"127.0.0.0/8"}}, {"Mirrors", json::array()}}},
        {"NCPU", cpus},
        {"MemTotal", memoryMB * 1048576},
        {"HttpProxy", ""},
        {"HttpsProxy", ""},
        {"NoProxy", ""},
        {"Labels", json::array()},
        {"ExperimentalBuild", false},
        {"ServerVersion", "29.0.0-brisel"},
        {"Runtimes", {{"runc", {{"path", "crun"}}}, {"crun", {{"path", "crun"}}}}},
        {"DefaultRuntime", "runc"},
        {"Swarm",
         {{"NodeID", ""}, {"NodeAddr", ""}, {"LocalNodeState", "inactive"}, {"ControlAvailable", false}, {"Error", ""},
          {"RemoteManagers", nullptr}}},
        {"LiveRestoreEnabled", false},
        {"Isolation", ""},
        {"InitBinary", ""},
        {"SecurityOptions", {"name=seccomp,profile=builtin", "name=cgroupns"}},
        {"Warnings", json::array()},
    };
}

nlohmann::json DockerEngine::status() const {
    std::string executable;
    char path[4096];
    if (ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1); length > 0) executable.assign(path, size_t(length));
    int64_t vmFiles = 0;
    std::string version = m_paths.linuxFiles().filename().string();
    std::from_chars(version.data(), version.data() + version.size(), vmFiles);
    std::lock_guard guard(m_lock);
    return {{"build", BRISEL_BUILD_VERSION},
            {"executable", executable},
            {"pid", int(::getpid())},
            {"vm", ContainerVM::stateName(m_vm->state())},
            {"vmFiles", vmFiles},
            {"containersRunning", 0},
            {"restartPending", m_restartPending}};
}

void DockerEngine::logUnsupported(const HTTPRequest& request) {
    std::string line = dockerTime(std::chrono::system_clock::now()) + " " + request.method + " /" + request.path + "\n";
    int descriptor = ::open((m_paths.root / "unsupported.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return;
    (void)!::write(descriptor, line.data(), line.size());
    ::close(descriptor);
}

void DockerEngine::notFound(const HTTPRequest& request, HTTPConnection& connection) {
    logUnsupported(request);
    connection.respondJSON(404, {{"message", "page not found"}});
}

}  // namespace brisel::containers
