#pragma once
#include "machine/containers/engine/ContainerEndpoint.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brisel::containers {

class AgentStream;
class ContainerLog;
class DockerEngine;
class HTTPConnection;
struct DockerImage;
struct DockerNetwork;

// One container of the engine: what the client asked for at creation, its run state and the small
// operations the container routes share. The engine's table owns it; requests hold further references
// while they work on it.
class DockerContainer : public std::enable_shared_from_this<DockerContainer> {
public:
    enum class State : uint8_t { created, running, paused, restarting, removing, exited, dead };
    static const char* stateName(State state);
    static std::optional<State> stateNamed(const std::string& name);

    // One mount of the container: its source in the container VM and where it appears inside.
    struct Mount {
        std::string kind;  // "bind", "volume", "image" or "tmpfs"
        std::string source;
        std::string target;
        bool readOnly = false;
        std::optional<std::string> name;  // volumes only
        std::vector<std::string> options;  // tmpfs only
        std::optional<std::string> given;  // the source as the client wrote it
        std::optional<std::string> subpath;
        // The entry inspect and the container list show.
        nlohmann::json inspectEntry() const;
    };

    // One binding of a published port: the address asked for (empty: every address) and the port bound.
    struct HostPort {
        std::string ip;
        int port = 0;
    };

    // What a request reads of the run state in one step.
    struct StateSnapshot {
        State state = State::created;
        int exitCode = 0;
        int32_t pid = 0;
        std::optional<std::chrono::system_clock::time_point> startedAt, finishedAt;
        std::string errorMessage;
        int restartCount = 0;
        std::vector<std::string> execIDs;
    };

    // A new container from a create request's body (already checked by the create route).
    DockerContainer(DockerEngine& engine, std::string id, std::string name, std::string image, std::string imageID,
                    nlohmann::json body);
    // A container from its state-file entry; none without text "Id", "Name", "Image" and "ImageID".
    static std::shared_ptr<DockerContainer> restore(const nlohmann::json& record, DockerEngine& engine);

    const std::string& id() const { return m_id; }
    std::string name() const;
    void setName(const std::string& name);
    std::chrono::system_clock::time_point created() const { return m_created; }
    const std::string& image() const { return m_image; }
    const std::string& imageID() const { return m_imageID; }
    const nlohmann::json& config() const { return m_config; }
    // The configuration of the container's image; empty when the image is gone.
    nlohmann::json imageConfig() const;
    nlohmann::json hostConfig() const;
    // Changes the stored host configuration under its lock.
    void changeHostConfig(const std::function<void(nlohmann::json&)>& change);

    bool isActive() const;
    StateSnapshot stateSnapshot() const;
    bool tty() const;
    std::pair<int, int> consoleSize() const;
    std::string hostname() const;
    std::filesystem::path bundleFolder() const;
    std::filesystem::path logFile() const;
    ContainerLog& log() const { return *m_log; }
    std::map<std::string, std::vector<std::string>> networks() const;
    // The name a NetworkMode value denotes: "default" is "bridge", else the matching network's name.
    std::string networkModeName(const std::string& mode) const;
    std::map<std::string, std::string> eventAttributes() const;
    // "name (123456789abc, image)": how log lines name the container.
    std::string logLabel() const;
    nlohmann::json stateEntry() const;

    // The process: entrypoint and command as the container and its image set them.
    std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>> entrypointAndCmd(
        const nlohmann::json& imageConfig) const;
    std::vector<std::string> processArguments(const nlohmann::json& imageConfig) const;
    std::vector<std::string> processEnvironment(const nlohmann::json& imageConfig,
                                                const std::vector<std::string>& extra) const;
    std::string workingDirectory(const nlohmann::json& imageConfig) const;

    // Capabilities: the default set, or all when privileged, with CapAdd and CapDrop applied; sorted.
    std::vector<std::string> capabilities() const;
    // The process id of a running container in the VM (from crun's state); none when it doesn't run.
    using PidOf = std::function<std::optional<int32_t>(const DockerContainer&)>;
    // "host" drops the namespace of `type`; "container:<name>" takes that container's by path.
    void applyNamespaceMode(const std::string& type, const std::optional<std::string>& mode, nlohmann::json& namespaces,
                            const PidOf& pidOf) const;
    // The network namespace a start gives the container.
    struct NetworkPlan {
        enum class Mode { own, host, joined } mode = Mode::own;
        std::optional<std::string> namespaceName;  // own only
        std::shared_ptr<DockerContainer> owner;     // joined only
    };
    struct RuntimeUser {
        uint32_t uid = 0, gid = 0;
        std::vector<uint32_t> additionalGids;
    };
    // The seccomp section for the security options, privilege and capabilities; none for no filter.
    // ContainerError 400 for a profile that can't be used.
    using SeccompMaker = std::function<std::optional<nlohmann::json>(const std::vector<std::string>& options, bool privileged,
                                                                      const std::vector<std::string>& capabilities)>;
    // The OCI runtime configuration (config.json) of a start.
    nlohmann::json makeRuntimeSpec(const nlohmann::json& imageConfig, const RuntimeUser& user,
                                   const std::map<std::string, std::string>& resolvedSources, const NetworkPlan& plan,
                                   const std::vector<std::string>& linkEnvironment, const SeccompMaker& seccomp,
                                   const PidOf& pidOf) const;
    // The name of the container's own network namespace in the VM while it runs.
    std::optional<std::string> runName() const;

    // Mounts: anonymous volumes get their names once, at creation, and keep them.
    void assignAnonymousVolumes();
    std::string anonymousVolumeName(const std::string& key) const;
    // `imageConfig`: the image's configuration when the caller has it already.
    std::vector<Mount> makeMounts(bool includeVolumesFrom = true, const nlohmann::json* imageConfig = nullptr) const;
    // Volume names of the mounts with the labels their Mounts entries give, and whether each is anonymous.
    struct VolumeUse {
        std::string name;
        std::map<std::string, std::string> labels;
        bool anonymous = false;
    };
    std::vector<VolumeUse> volumeUses() const;

    // The documents of GET /containers/json and GET /containers/<id>/json.
    nlohmann::json listItem() const;
    nlohmann::json inspectDocument() const;
    nlohmann::json networksDocument() const;
    std::string statusText() const;
    bool matches(const std::map<std::string, std::vector<std::string>>& filters) const;

    // Published ports: what PortBindings and PublishAllPorts ask for.
    struct PortRequest {
        std::string key;  // "80/tcp"
        std::optional<std::string> hostIP;
        int low = 0, high = 0;  // host ports; 0 is any
    };
    std::vector<PortRequest> portRequests(const nlohmann::json& imageConfig) const;
    // "80/tcp" → (80, false); none for a key without a number or with a protocol other than tcp and udp.
    static std::optional<std::pair<int, bool>> parsePortKey(const std::string& key);
    // (protocol, host port, container port) for the VM's port rules; TCP 1236 is the build mirror's.
    static std::vector<std::tuple<std::string, int, int>> hostAliasForwards(const std::string& key,
                                                                            const std::vector<HostPort>& hostPorts);

    // Endpoints: an address leased from the network, the MAC, the interface name ("eth" + index unless
    // the settings name one) and the VM-side names. `useConfiguredMAC`: the first network of a start.
    ContainerEndpoint makeEndpoint(const DockerNetwork& network, const nlohmann::json& settings, int index, bool useConfiguredMAC) const;
    // The primary network first, then the others by name.
    static std::vector<std::string> networkOrder(const std::string& primary, std::vector<std::string> names);
    // The address this machine reaches the container at; none when it has none.
    std::optional<std::string> reachableAddress() const;
    bool usesNetwork(const std::string& networkID) const;
    std::vector<ContainerEndpoint> endpoints() const;

    // Name files. A legacy link: the alias, the linked container and its address on "bridge".
    struct LegacyLink {
        std::string alias;
        std::shared_ptr<DockerContainer> target;
        IPv4 address;
    };
    // Links of a container on the default bridge; `strict`: a link that can't be made is a 409.
    std::vector<LegacyLink> legacyLinks(const std::vector<ContainerEndpoint>& endpoints, bool strict) const;
    // /etc/hosts: the fixed lines, links, extra hosts, the host's gateway names and the container's own.
    std::string hostsText(const std::vector<ContainerEndpoint>& endpoints, bool strict, IPv4 gateway) const;
    // The variables a linking container gets for each of its links (none when a link can't be made).
    std::vector<std::string> legacyLinkEnvironment(const std::vector<ContainerEndpoint>& endpoints) const;
    // A shell fragment that writes $d/resolv.conf.
    std::string resolvConfScript(bool userNetwork) const;

    // Network membership. Nothing runs in this engine, so a change is only recorded; the start builds
    // endpoints from the record. connect answers whether the container was connected live.
    bool connect(const DockerNetwork& network, const nlohmann::json& endpointConfig);
    void disconnect(const DockerNetwork& network);

    // Running. A client start: the image unpacked in the VM, the container's root and name files
    // prepared there, the runtime configuration written to the bundle folder, the process started
    // through the agent; a thread then watches its output and its end. ContainerError on failure.
    void start();
    // Waits for a condition ("not-running", "next-exit", "removed") and answers the exit code.
    int wait(const std::string& condition);
    // Stops the process: `signal` (the container's StopSignal, else TERM), then KILL after `timeout`
    // seconds (10 when none); false when it wasn't running.
    bool stop(std::optional<int> timeout, std::optional<std::string> signal);
    // Sends a signal to the running process; ContainerError 409 when it doesn't run.
    void kill(const std::string& signal);
    // Sends the container's output to `connection` from now on, until the process ends; with
    // `stdinWanted`, what the client sends goes to the process's input.
    void attach(const std::shared_ptr<HTTPConnection>& connection, bool stdinWanted, bool stdoutWanted, bool stderrWanted);

    // Removal: claims the container, marks it removing, and at the end removed.
    void destroy(bool force, bool removeVolumes);
    bool isRemoved() const;

    static std::string humanDuration(std::chrono::system_clock::time_point since,
                                     std::chrono::system_clock::time_point now);

private:
    DockerContainer(DockerEngine& engine, std::string id, std::string name, std::string image, std::string imageID);
    std::optional<DockerImage> findImage() const;
    void addNetworksFromBody(const nlohmann::json& body);

    DockerEngine& m_engine;
    const std::string m_id;
    mutable std::mutex m_nameLock;
    std::string m_storedName;
    std::chrono::system_clock::time_point m_created;
    const std::string m_image;
    const std::string m_imageID;
    nlohmann::json m_config = nlohmann::json::object();
    mutable std::mutex m_hostConfigLock;
    nlohmann::json m_storedHostConfig = nlohmann::json::object();

    // Guarded by m_condition's mutex.
    mutable std::mutex m_stateLock;
    std::condition_variable m_condition;
    std::map<std::string, std::vector<std::string>> m_networks;
    std::map<std::string, nlohmann::json> m_endpointConfigs;
    bool m_starting = false;
    std::optional<std::string> m_run;
    std::vector<ContainerEndpoint> m_endpoints;
    State m_state = State::created;
    int m_exitCode = 0;
    int32_t m_pid = 0;
    std::optional<std::chrono::system_clock::time_point> m_startedAt, m_finishedAt;
    std::string m_errorMessage;
    int m_restartCount = 0;
    bool m_isRemoved = false;
    bool m_stoppedByClient = false;
    bool m_removalClaimed = false;
    std::map<std::string, std::vector<HostPort>> m_ports;
    std::vector<std::string> m_execIDs;
    std::shared_ptr<ContainerLog> m_log;

    struct Attachment {
        std::shared_ptr<HTTPConnection> connection;
        bool stdoutWanted = true, stderrWanted = true;
        std::mutex lock;
        bool ended = false;
        void close();
    };
    void watchMainStream(std::shared_ptr<AgentStream> stream);
    void deliver(const std::string& bytes, uint8_t stream);
    void processEnded(int exitCode);
    void failStart(const std::string& message);
    RuntimeUser prepareInVM(const DockerImage& image);
    std::shared_ptr<AgentStream> m_stream;
    std::vector<std::shared_ptr<Attachment>> m_attachments;
    bool m_stdinEnded = false;
    int64_t m_exits = 0;
};

// The 8-byte header of Docker's multiplexed streams (stream, three zeros, big-endian length) and the payload.
std::string streamFrame(std::string_view payload, uint8_t stream);

}  // namespace brisel::containers
