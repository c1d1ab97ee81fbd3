#pragma once
#include "app/containers/ContainerPaths.h"
#include "platform/dispatch/Clock.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

class DockerHTTPServer;
class HTTPBody;
class HTTPConnection;
struct HTTPRequest;
class ImageStore;
class EventBus;
class DockerContainer;
class DockerExec;
class ContainerAgent;
class ContainerVM;
class NetworkFabric;
struct DockerVolume;
struct DockerNetwork;

// The one engine object of a container engine process: it serves every API connection, routes
// requests, answers the engine's own routes and keeps the request accounting that idle restarts use.
class DockerEngine {
public:
    // The --memory and --cpus values, when given as decimal integers.
    struct Overrides {
        std::optional<int64_t> memoryMB;
        std::optional<int64_t> cpus;
    };

    DockerEngine(ContainerPaths paths, Overrides overrides);
    ~DockerEngine();
    DockerEngine(const DockerEngine&) = delete;
    DockerEngine& operator=(const DockerEngine&) = delete;

    // The process entry of "--containers": returns only after a failed start (0 in service mode,
    // 1 otherwise).
    static int main(const std::vector<std::string>& arguments);
    // The value after the first exact occurrence of `option`; none when absent or last.
    static std::optional<std::string> argumentValue(const std::vector<std::string>& arguments,
                                                    const std::string& option);
    // (memoryMB, cpus) for the VM: the overrides, else settings.json when sound, else 4096 MiB and
    // half the processors (2 with fewer than 4).
    static std::pair<int64_t, int64_t> vmResources(const std::filesystem::path& folder, Overrides overrides);

    // Serves one connection until the client leaves, asks to close, or a handler takes it over.
    void serve(const std::shared_ptr<HTTPConnection>& connection);
    // True when a handler took the connection over.
    bool route(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection);

    nlohmann::json version() const;
    nlohmann::json info() const;
    nlohmann::json status() const;
    // GET /system/df.
    nlohmann::json systemDiskUsage(const HTTPRequest& request);
    // Logs the request in unsupported.log and answers 404 "page not found".
    void notFound(const HTTPRequest& request, HTTPConnection& connection);
    void logUnsupported(const HTTPRequest& request);

    // The state file: volumes (and the container and network lists, kept as they were read) and
    // whether the last engine quit for a restart.
    void loadState();
    void saveState();
    bool startsContainers() const;

    // Networks: the predefined three, then user networks oldest first.
    bool handleNetworks(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection);
    std::vector<std::shared_ptr<DockerNetwork>> networkCandidates() const;
    std::shared_ptr<DockerNetwork> networkMatching(const std::string& reference) const;
    void removeNetwork(const std::shared_ptr<DockerNetwork>& network);

    // Containers: the routes, and the lookup by id, name (one leading "/" dropped) or id prefix of
    // three or more characters. lookUpContainer takes the reference as it stands.
    bool handleContainers(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection);
    std::string createContainer(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection);
    std::shared_ptr<DockerContainer> container(const std::string& reference) const;
    std::shared_ptr<DockerContainer> lookUpContainer(const std::string& reference) const;
    std::vector<std::shared_ptr<DockerContainer>> containers() const;
    void renameContainer(DockerContainer& container, const std::string& name);
    // GET /containers/<id>/logs: the log, its tail, and with "follow" what comes while it runs.
    void containerLogs(DockerContainer& container, const HTTPRequest& request, HTTPConnection& connection);
    void forgetContainer(const std::string& id);
    // GET /containers/<id>/stats: one sample, or one a second while the container runs.
    nlohmann::json containerStats(const DockerContainer& container);
    void statsRoute(const DockerContainer& container, const HTTPRequest& request, HTTPConnection& connection);
    // GET /containers/<id>/top: the processes of the container's cgroup.
    nlohmann::json containerTop(const DockerContainer& container);
    void publishContainerEvent(const DockerContainer& container, const std::string& action);
    // The update route's keys, copied into a stored host configuration.
    static void applyHostConfigUpdate(nlohmann::json& host, const nlohmann::json& changes);
    // Drops the legacy links whose alias is `alias`; true when one was dropped.
    static bool removeLinks(const std::string& alias, nlohmann::json& host);
    // The engine's own socket, which binds reach as the VM's Docker socket.
    void setSocketPath(const std::string& path);
    bool isEngineSocket(const std::string& path) const;
    // Removes a path inside the container VM (with `script`, else rm -rf), or records it for the VM's
    // next start while it is off. Nothing is reported.
    void removeInVM(const std::string& path, const std::optional<std::string>& script = std::nullopt);
    ContainerVM& vm() { return *m_vm; }
    NetworkFabric& fabric() const { return *m_fabric; }
    // Makes the machine of the container VM; the platform's machine layer sets it.
    static std::function<std::unique_ptr<class LinuxGuest>()>& linuxGuestMaker();
    std::shared_ptr<const ContainerAgent> agent() const { return m_agent; }

    // Exec instances: the table, the routes under /exec and /_brisel/exec, and the create route's work.
    std::shared_ptr<DockerExec> exec(const std::string& id) const;
    // An exec's process: the container's own process settings with the options' command, environment,
    // working directory, user and terminal.
    static nlohmann::json execProcess(DockerContainer& container, const nlohmann::json& options);
    std::string createExec(const std::shared_ptr<DockerContainer>& container, HTTPBody& body);
    void runExec(const std::shared_ptr<DockerExec>& exec, const nlohmann::json& startOptions,
                 const std::shared_ptr<HTTPConnection>& connection, bool upgrade);
    bool handleExecs(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection);

    // Volumes.
    bool handleVolumes(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection);
    std::shared_ptr<DockerVolume> ensureVolume(const std::string& name, const std::map<std::string, std::string>& labels,
                                               bool anonymous);
    void removeVolume(const std::string& name);
    bool hasAnonymousVolume(const std::string& name) const;
    std::vector<std::string> containersUsingVolume(const std::string& name) const;

    // The request log line: "<time> <action>, asked by <client> (<user agent>)".
    void logRequest(const std::string& action, const HTTPRequest& request, HTTPConnection& connection);

    // Request accounting for idleness.
    void requestEnded(bool counted, bool changes);
    bool isBusy() const;
    // Stops serving; true when this call did the stop (the caller then exits with `reason`).
    bool shutdown(int reason);
    bool isShuttingDown() const { return m_shutdownStarted.load(); }
    // The engine's start pass: exited containers whose restart policy says so start again.
    void restartContainersAtStart();
    // One look of the restart poll: restarts (exit 75) once nothing has happened for 10 s.
    void restartWhenIdle();
    void installStopSignals();

    void setServer(std::shared_ptr<DockerHTTPServer> server);
    const ContainerPaths& paths() const { return m_paths; }
    ImageStore& images() { return *m_images; }
    EventBus& events() { return *m_events; }
    // How the process ends after a stop; tests replace it.
    std::function<void(int)> exitProcess;

private:
    void answerRestart(HTTPConnection& connection);
    void scheduleRestartCheck();

    ContainerPaths m_paths;
    Overrides m_overrides;
    std::unique_ptr<EventBus> m_events;
    std::unique_ptr<ImageStore> m_images;
    mutable std::recursive_mutex m_lock;
    std::chrono::system_clock::time_point m_started;
    std::map<std::string, std::shared_ptr<DockerVolume>> m_volumes;
    std::map<std::string, std::shared_ptr<DockerContainer>> m_containers;
    std::map<std::string, std::shared_ptr<DockerExec>> m_execs;
    std::unique_ptr<ContainerVM> m_vm;
    std::unique_ptr<NetworkFabric> m_fabric;
    std::shared_ptr<const ContainerAgent> m_agent;
    std::string m_socketPath;
    std::map<std::string, std::shared_ptr<DockerNetwork>> m_networks;
    bool m_startsContainers = true;
    std::mutex m_saveLock;
    bool m_restartPending = false;
    std::atomic<bool> m_shutdownStarted{false};
    bool m_quitsForRestart = false;
    int64_t m_activeRequests = 0;
    dispatch::Time m_lastRequest;
    std::shared_ptr<DockerHTTPServer> m_server;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace brisel::containers
