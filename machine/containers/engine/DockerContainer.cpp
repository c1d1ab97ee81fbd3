// The container record: creation from a request, the state file's entry, and the settings other
// operations derive from its configuration.
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/ContainerAgent.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/ContainerLog.h"
#include "machine/containers/engine/CreateOptions.h"
#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/EngineText.h"
#include "machine/containers/engine/NetworkFabric.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageStore.h"

#include <algorithm>
#include <set>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

constexpr const char* stateNames[] = {"created", "running", "paused", "restarting", "removing", "exited", "dead"};

// A list of texts, or a single text taken as a one-element list; anything else is absent.
std::optional<std::vector<std::string>> textList(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_string()) return std::vector<std::string>{found->get<std::string>()};
    if (!found->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *found) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::optional<std::chrono::system_clock::time_point> timeOf(const json& record, const char* key) {
    auto text = textOf(record, key);
    return text.empty() ? std::nullopt : parseDockerTime(text);
}

}  // namespace

const char* DockerContainer::stateName(State state) {
    return stateNames[static_cast<int>(state)];
}

std::optional<DockerContainer::State> DockerContainer::stateNamed(const std::string& name) {
    for (int index = 0; index < 7; ++index)
        if (name == stateNames[index]) return static_cast<State>(index);
    return std::nullopt;
}

DockerContainer::DockerContainer(DockerEngine& engine, std::string id, std::string name, std::string image,
                                 std::string imageID)
    : m_engine(engine), m_id(std::move(id)), m_storedName(std::move(name)), m_created(std::chrono::system_clock::now()),
      m_image(std::move(image)), m_imageID(std::move(imageID)) {
    m_log = std::make_shared<ContainerLog>(logFile());
}

DockerContainer::DockerContainer(DockerEngine& engine, std::string id, std::string name, std::string image,
                                 std::string imageID, json body)
    : DockerContainer(engine, std::move(id), std::move(name), std::move(image), std::move(imageID)) {
    if (!body.is_object()) body = json::object();
    if (auto host = body.find("HostConfig"); host != body.end() && host->is_object()) m_storedHostConfig = *host;
    addNetworksFromBody(body);
    body.erase("HostConfig");
    body.erase("NetworkingConfig");
    m_config = std::move(body);
}

void DockerContainer::addNetworksFromBody(const json& body) {
    auto nameOf = [&](const std::string& reference) {
        if (reference == "default") return std::string("bridge");
        auto network = m_engine.networkMatching(reference);
        return network ? network->name : reference;
    };
    if (auto networking = body.find("NetworkingConfig"); networking != body.end() && networking->is_object())
        if (auto endpoints = networking->find("EndpointsConfig"); endpoints != networking->end() && endpoints->is_object())
            for (const auto& [reference, settings] : endpoints->items()) {
                std::string name = nameOf(reference);
                m_networks[name] = textList(settings, "Aliases").value_or(std::vector<std::string>());
                if (settings.is_object() && settings.contains("Aliases") && settings["Aliases"].is_string())
                    m_networks[name].clear();  // a single text isn't an alias list
                m_endpointConfigs[name] = settings.is_object() ? settings : json::object();
            }
    std::string mode = textOf(m_storedHostConfig, "NetworkMode");
    if (mode.empty() || mode == "default") mode = "bridge";
    if (mode == "host" || mode == "none") {
        m_networks = {{mode, {}}};
    } else if (!mode.starts_with("container:")) {
        m_networks.try_emplace(nameOf(mode));
    }
}

std::shared_ptr<DockerContainer> DockerContainer::restore(const json& record, DockerEngine& engine) {
    if (!record.is_object()) return nullptr;
    for (const char* key : {"Id", "Name", "Image", "ImageID"}) {
        auto found = record.find(key);
        if (found == record.end() || !found->is_string()) return nullptr;
    }
    std::shared_ptr<DockerContainer> container(new DockerContainer(engine, record["Id"].get<std::string>(),
                                                                   record["Name"].get<std::string>(),
                                                                   record["Image"].get<std::string>(),
                                                                   record["ImageID"].get<std::string>()));
    if (auto created = timeOf(record, "Created")) container->m_created = *created;
    if (auto config = record.find("Config"); config != record.end() && config->is_object()) container->m_config = *config;
    if (auto host = record.find("HostConfig"); host != record.end() && host->is_object()) container->m_storedHostConfig = *host;
    if (auto networks = record.find("Networks"); networks != record.end() && networks->is_object()) {
        std::map<std::string, std::vector<std::string>> read;
        bool sound = true;
        for (const auto& [name, aliases] : networks->items()) {
            if (!aliases.is_array() || !std::all_of(aliases.begin(), aliases.end(), [](const json& a) { return a.is_string(); })) {
                sound = false;
                break;
            }
            read[name] = aliases.get<std::vector<std::string>>();
        }
        if (sound) container->m_networks = std::move(read);
    }
    if (auto endpoints = record.find("Endpoints"); endpoints != record.end() && endpoints->is_object() &&
                                                   std::all_of(endpoints->begin(), endpoints->end(),
                                                               [](const json& e) { return e.is_object(); }))
        for (const auto& [name, settings] : endpoints->items()) container->m_endpointConfigs[name] = settings;
    auto state = stateNamed(textOf(record, "State"));
    // A container that was running when the engine stopped has ended with it.
    container->m_state = state == State::created ? State::created : State::exited;
    auto exitCode = record.find("ExitCode");
    if (state == State::running || state == State::paused)
        container->m_exitCode = 255;
    else if (exitCode != record.end() && exitCode->is_number_integer())
        container->m_exitCode = exitCode->get<int>();
    container->m_startedAt = timeOf(record, "StartedAt");
    container->m_finishedAt = timeOf(record, "FinishedAt");
    if (auto count = record.find("RestartCount"); count != record.end() && count->is_number_integer())
        container->m_restartCount = count->get<int>();
    if (auto stopped = record.find("StoppedByClient"); stopped != record.end() && stopped->is_boolean())
        container->m_stoppedByClient = stopped->get<bool>();
    return container;
}

std::string DockerContainer::name() const {
    std::lock_guard guard(m_nameLock);
    return m_storedName;
}

void DockerContainer::setName(const std::string& name) {
    std::lock_guard guard(m_nameLock);
    m_storedName = name;
}

json DockerContainer::hostConfig() const {
    std::lock_guard guard(m_hostConfigLock);
    return m_storedHostConfig;
}

void DockerContainer::changeHostConfig(const std::function<void(json&)>& change) {
    std::lock_guard guard(m_hostConfigLock);
    change(m_storedHostConfig);
}

bool DockerContainer::isActive() const {
    std::lock_guard guard(m_stateLock);
    return m_state == State::running || m_state == State::paused || m_state == State::restarting;
}

std::optional<std::string> DockerContainer::runName() const {
    std::lock_guard guard(m_stateLock);
    return m_run;
}

bool DockerContainer::isRemoved() const {
    std::lock_guard guard(m_stateLock);
    return m_isRemoved;
}

DockerContainer::StateSnapshot DockerContainer::stateSnapshot() const {
    std::lock_guard guard(m_stateLock);
    return {m_state, m_exitCode, m_pid, m_startedAt, m_finishedAt, m_errorMessage, m_restartCount, m_execIDs};
}

bool DockerContainer::tty() const {
    auto found = m_config.find("Tty");
    return found != m_config.end() && found->is_boolean() && found->get<bool>();
}

std::pair<int, int> DockerContainer::consoleSize() const {
    std::lock_guard guard(m_hostConfigLock);
    auto found = m_storedHostConfig.find("ConsoleSize");
    if (found != m_storedHostConfig.end() && found->is_array() && found->size() == 2 && (*found)[0].is_number_integer() &&
        (*found)[1].is_number_integer()) {
        auto rows = (*found)[0].get<int64_t>(), columns = (*found)[1].get<int64_t>();
        if (rows > 0 && columns > 0 && rows <= 65535 && columns <= 65535) return {int(rows), int(columns)};
    }
    return {24, 80};
}

std::string DockerContainer::hostname() const {
    std::string given = textOf(m_config, "Hostname");
    return given.empty() ? m_id.substr(0, 12) : given;
}

std::filesystem::path DockerContainer::bundleFolder() const {
    return m_engine.paths().root / "Bundles" / m_id;
}

std::filesystem::path DockerContainer::logFile() const {
    return m_engine.paths().root / "Logs" / (m_id + ".log");
}

std::map<std::string, std::vector<std::string>> DockerContainer::networks() const {
    std::lock_guard guard(m_stateLock);
    return m_networks;
}

std::string DockerContainer::networkModeName(const std::string& mode) const {
    if (mode == "default") return "bridge";
    auto network = m_engine.networkMatching(mode);
    return network ? network->name : mode;
}

std::optional<DockerImage> DockerContainer::findImage() const {
    return m_engine.images().find(m_imageID);
}

json DockerContainer::imageConfig() const {
    auto image = findImage();
    return image ? image->config() : json::object();
}

std::map<std::string, std::string> DockerContainer::eventAttributes() const {
    std::map<std::string, std::string> attributes;
    if (auto image = findImage()) attributes = image->labels();
    if (auto labels = m_config.find("Labels"); labels != m_config.end() && labels->is_object())
        for (const auto& [key, value] : labels->items())
            if (value.is_string()) attributes[key] = value.get<std::string>();
    attributes["image"] = m_image;
    attributes["name"] = name();
    return attributes;
}

std::string DockerContainer::logLabel() const {
    return name() + " (" + m_id.substr(0, 12) + ", " + m_image + ")";
}

json DockerContainer::stateEntry() const {
    json entry = {{"Id", m_id},           {"Name", name()},         {"Image", m_image},
                  {"ImageID", m_imageID}, {"Created", dockerTime(m_created)}, {"Config", m_config},
                  {"HostConfig", hostConfig()}};
    std::lock_guard guard(m_stateLock);
    entry["Networks"] = m_networks;
    json endpoints = json::object();
    for (const auto& [network, settings] : m_endpointConfigs) endpoints[network] = settings;
    entry["Endpoints"] = endpoints;
    entry["State"] = stateName(m_state);
    entry["ExitCode"] = m_exitCode;
    entry["RestartCount"] = m_restartCount;
    entry["StoppedByClient"] = m_stoppedByClient;
    if (m_startedAt) entry["StartedAt"] = dockerTime(*m_startedAt);
    if (m_finishedAt) entry["FinishedAt"] = dockerTime(*m_finishedAt);
    return entry;
}

std::pair<std::optional<std::vector<std::string>>, std::optional<std::vector<std::string>>>
DockerContainer::entrypointAndCmd(const json& image) const {
    auto entrypoint = textList(m_config, "Entrypoint");
    auto command = textList(m_config, "Cmd");
    if (command && command->empty()) command.reset();
    if (!(entrypoint && !entrypoint->empty())) {
        if (!command) command = textList(image, "Cmd");
        if (!entrypoint) entrypoint = textList(image, "Entrypoint");
    }
    // An entrypoint of one empty text asks for none at all.
    if (entrypoint && entrypoint->size() == 1 && entrypoint->front().empty()) entrypoint.reset();
    return {entrypoint, command};
}

std::vector<std::string> DockerContainer::processArguments(const json& image) const {
    auto [entrypoint, command] = entrypointAndCmd(image);
    std::vector<std::string> arguments;
    bool init;
    {
        std::lock_guard guard(m_hostConfigLock);
        auto found = m_storedHostConfig.find("Init");
        init = found != m_storedHostConfig.end() && found->is_boolean() && found->get<bool>();
    }
    if (init) arguments = {"/sbin/docker-init", "--"};
    if (entrypoint) arguments.insert(arguments.end(), entrypoint->begin(), entrypoint->end());
    if (command) arguments.insert(arguments.end(), command->begin(), command->end());
    return arguments;
}

std::vector<std::string> DockerContainer::processEnvironment(const json& image, const std::vector<std::string>& extra) const {
    std::vector<std::string> order;
    std::map<std::string, std::string> kept;
    auto add = [&](const std::string& entry) {
        size_t start = entry.find_first_not_of('=');
        if (start == std::string::npos) return;
        std::string key = entry.substr(start, entry.find('=', start) - start);
        if (!kept.count(key)) order.push_back(key);
        kept[key] = entry;
    };
    for (const auto& entry : extra) add(entry);
    for (const auto& entry : textList(image, "Env").value_or(std::vector<std::string>())) add(entry);
    for (const auto& entry : textList(m_config, "Env").value_or(std::vector<std::string>())) add(entry);
    if (!kept.count("PATH")) {
        order.insert(order.begin(), "PATH");
        kept["PATH"] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    }
    if (!kept.count("HOSTNAME")) {
        order.insert(order.begin() + 1, "HOSTNAME");
        kept["HOSTNAME"] = "HOSTNAME=" + hostname();
    }
    std::vector<std::string> environment;
    for (const auto& key : order) environment.push_back(kept[key]);
    return environment;
}

std::string DockerContainer::workingDirectory(const json& image) const {
    std::string own = textOf(m_config, "WorkingDir");
    if (!own.empty()) return own;
    std::string fromImage = textOf(image, "WorkingDir");
    return fromImage.empty() ? "/" : fromImage;
}

void DockerContainer::assignAnonymousVolumes() {
    auto image = imageConfig();
    std::lock_guard guard(m_hostConfigLock);
    json map = m_storedHostConfig.contains("BriselAnonymousVolumes") && m_storedHostConfig["BriselAnonymousVolumes"].is_object()
                   ? m_storedHostConfig["BriselAnonymousVolumes"]
                   : json::object();
    std::vector<std::string> declared;
    for (const json* source : {static_cast<const json*>(&m_config), static_cast<const json*>(&image)})
        if (auto volumes = source->find("Volumes"); volumes != source->end() && volumes->is_object())
            for (const auto& [path, value] : volumes->items()) declared.push_back(path);
    auto binds = textList(m_storedHostConfig, "Binds").value_or(std::vector<std::string>());
    json mounts = m_storedHostConfig.contains("Mounts") && m_storedHostConfig["Mounts"].is_array() ? m_storedHostConfig["Mounts"]
                                                                                                   : json::array();
    for (const auto& target : declared) {
        if (map.contains(target)) continue;
        bool covered = std::any_of(binds.begin(), binds.end(), [&](const std::string& bind) {
            auto parts = splitNonEmpty(bind, ':');
            return parts.size() >= 2 && parts[1] == target;
        });
        covered = covered || std::any_of(mounts.begin(), mounts.end(), [&](const json& mount) { return textOf(mount, "Target") == target; });
        if (!covered) map[target] = makeDockerID();
    }
    for (size_t index = 0; index < mounts.size(); ++index) {
        const auto& mount = mounts[index];
        if (textOf(mount, "Type") != "volume" || !textOf(mount, "Source").empty()) continue;
        std::string key = "mount" + std::to_string(index) + ":" + textOf(mount, "Target");
        if (!map.contains(key)) map[key] = makeDockerID();
    }
    m_storedHostConfig["BriselAnonymousVolumes"] = map;
}

std::string DockerContainer::anonymousVolumeName(const std::string& key) const {
    std::lock_guard guard(m_hostConfigLock);
    if (auto map = m_storedHostConfig.find("BriselAnonymousVolumes"); map != m_storedHostConfig.end() && map->is_object())
        if (auto found = map->find(key); found != map->end() && found->is_string()) return found->get<std::string>();
    return makeDockerID();
}

namespace {

// A decimal port number of at most 65535; none otherwise.
std::optional<int> portNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = std::stoi(text);
    return value <= 65535 ? std::optional<int>(value) : std::nullopt;
}

std::vector<std::string> portPieces(const std::string& text, char separator) {
    auto all = splitNonEmpty(text, separator);
    if (all.size() > 2) {
        // At most two pieces: the second keeps the rest.
        std::string rest = text.substr(text.find(all[1], text.find(all[0]) + all[0].size()));
        all = {all[0], rest};
    }
    return all;
}

}  // namespace

std::optional<std::pair<int, bool>> DockerContainer::parsePortKey(const std::string& key) {
    auto parts = portPieces(key, '/');
    if (parts.empty()) return std::nullopt;
    auto port = portNumber(parts[0]);
    if (!port) return std::nullopt;
    if (parts.size() > 1 && parts[1] != "udp" && parts[1] != "tcp") return std::nullopt;
    return std::pair{*port, parts.size() > 1 && parts[1] == "udp"};
}

std::vector<DockerContainer::PortRequest> DockerContainer::portRequests(const json& image) const {
    auto host = hostConfig();
    std::vector<PortRequest> requests;
    if (auto bindings = host.find("PortBindings"); bindings != host.end() && bindings->is_object())
        for (const auto& [key, value] : bindings->items()) {
            bool objects = value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_object(); });
            json list = objects ? value : json::array({json::object()});
            for (const auto& binding : list) {
                std::string text = textOf(binding, "HostPort");
                size_t start = text.find_first_not_of(" \t\r\n"), end = text.find_last_not_of(" \t\r\n");
                text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
                auto parts = portPieces(text, '-');
                // Ports outside 0…65535 never reach a socket: they read as any port.
                auto read = [](const std::string& piece) { return portNumber(piece).value_or(0); };
                PortRequest request{key, std::nullopt, 0, 0};
                if (parts.size() == 1) request.low = request.high = read(parts[0]);
                if (parts.size() == 2) {
                    request.low = read(parts[0]);
                    request.high = request.low < 1 ? request.low : std::max(request.low, read(parts[1]));
                }
                if (binding.contains("HostIp") && binding["HostIp"].is_string()) request.hostIP = binding["HostIp"].get<std::string>();
                requests.push_back(request);
            }
        }
    if (auto all = host.find("PublishAllPorts"); all != host.end() && all->is_boolean() && all->get<bool>()) {
        std::set<std::string> exposed;
        for (const json* source : {&m_config, &image})
            if (auto ports = source->find("ExposedPorts"); source->is_object() && ports != source->end() && ports->is_object())
                for (const auto& [key, value] : ports->items()) exposed.insert(key);
        for (const auto& key : exposed)
            if (std::none_of(requests.begin(), requests.end(), [&](const PortRequest& r) { return r.key == key; }))
                requests.push_back({key, std::nullopt, 0, 0});
    }
    return requests;
}

std::vector<std::tuple<std::string, int, int>> DockerContainer::hostAliasForwards(const std::string& key,
                                                                                  const std::vector<HostPort>& hostPorts) {
    auto parts = portPieces(key, '/');
    if (parts.empty()) return {};
    auto containerPort = portNumber(parts[0]);
    if (!containerPort) return {};
    std::string protocol = parts.size() > 1 ? parts[1] : "tcp";
    std::set<int> ports;
    for (const auto& hostPort : hostPorts) ports.insert(hostPort.port);
    if (protocol == "tcp") ports.erase(1236);
    std::vector<std::tuple<std::string, int, int>> forwards;
    for (int port : ports) forwards.emplace_back(protocol, port, *containerPort);
    return forwards;
}

ContainerEndpoint DockerContainer::makeEndpoint(const DockerNetwork& network, const json& settings, int index,
                                                bool useConfiguredMAC) const {
    if (!network.subnet || !network.gateway) throw ContainerError(404, "network " + network.name + " not found");
    std::optional<IPv4> requested;
    if (auto ipam = settings.is_object() ? settings.find("IPAMConfig") : settings.end(); settings.is_object() && ipam != settings.end()) {
        std::string text = textOf(*ipam, "IPv4Address");
        if (!text.empty()) {
            requested = IPv4::parse(text);
            if (!requested) throw ContainerError(400, "invalid endpoint settings: invalid IPv4 address: " + text);
        }
    }
    ContainerEndpoint endpoint;
    endpoint.address = m_engine.fabric().allocateAddress(network, m_id, requested);
    std::string mac = textOf(settings, "MacAddress");
    if (mac.empty() && useConfiguredMAC) mac = textOf(m_config, "MacAddress");
    if (mac.empty()) mac = endpoint.address.macAddress();
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::string interface;
    if (auto options = settings.is_object() ? settings.find("DriverOpts") : settings.end(); settings.is_object() && options != settings.end())
        interface = textOf(*options, "com.docker.network.endpoint.ifname");
    endpoint.id = makeDockerID();
    endpoint.networkID = network.id;
    endpoint.networkName = network.name;
    endpoint.bridge = "br-" + network.id.substr(0, 12);
    endpoint.subnet = network.subnet;
    endpoint.gateway = network.gateway;
    endpoint.mac = mac;
    endpoint.interface = interface.empty() ? "eth" + std::to_string(index) : interface;
    endpoint.hostVeth = "vh" + makeDockerID().substr(0, 13);
    endpoint.mtu = network.mtu();
    endpoint.isInternal = network.isInternal();
    if (auto priority = settings.is_object() ? settings.find("GwPriority") : settings.end();
        settings.is_object() && priority != settings.end() && priority->is_number_integer())
        endpoint.gatewayPriority = priority->get<int>();
    return endpoint;
}

std::vector<std::string> DockerContainer::networkOrder(const std::string& primary, std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        if ((a == primary) != (b == primary)) return a == primary;
        return a < b;
    });
    return names;
}

std::vector<ContainerEndpoint> DockerContainer::endpoints() const {
    std::lock_guard guard(m_stateLock);
    return m_endpoints;
}

bool DockerContainer::usesNetwork(const std::string& networkID) const {
    std::lock_guard guard(m_stateLock);
    if (m_starting || m_state == State::restarting) return true;
    return std::any_of(m_endpoints.begin(), m_endpoints.end(), [&](const ContainerEndpoint& e) { return e.networkID == networkID; });
}

std::optional<std::string> DockerContainer::reachableAddress() const {
    std::string mode = textOf(hostConfig(), "NetworkMode");
    if (mode == "host") return "127.0.0.1";
    if (mode.starts_with("container:")) {
        // The namespace's owner, followed through containers that share another's.
        std::set<std::string> visited;
        std::shared_ptr<DockerContainer> owner;
        std::string reference = mode.substr(10);
        for (;;) {
            if (reference.starts_with("/")) reference.erase(0, 1);
            auto next = m_engine.lookUpContainer(reference);
            if (!next || next.get() == this || !visited.insert(next->id()).second) break;
            owner = next;
            std::string ownerMode = textOf(owner->hostConfig(), "NetworkMode");
            if (!ownerMode.starts_with("container:")) break;
            reference = ownerMode.substr(10);
        }
        return owner && owner.get() != this ? owner->reachableAddress() : std::nullopt;
    }
    auto list = endpoints();
    if (auto gateway = NetworkFabric::gatewayEndpoint(list)) return gateway->address.description();
    if (list.empty()) return std::nullopt;
    auto network = m_engine.networkMatching(list.front().networkID);
    if (network && (network->driver == "macvlan" || network->driver == "ipvlan")) return std::nullopt;
    return list.front().address.description();
}

bool DockerContainer::connect(const DockerNetwork& network, const json& endpointConfig) {
    std::string mode = textOf(hostConfig(), "NetworkMode");
    if (mode == "none")
        throw ContainerError(400, "container cannot be connected to multiple networks with one of the networks in private (none) mode");
    if (mode == "host" || mode.starts_with("container:"))
        throw ContainerError(403, "container sharing network namespace with another container or host cannot be connected to any "
                                  "other network");
    if (!network.subnet) throw ContainerError(403, "container cannot be disconnected from host network or connected to host network");
    CreateOptions::validateEndpointSettings(endpointConfig, network);
    std::lock_guard guard(m_stateLock);
    auto aliases = endpointConfig.find("Aliases");
    bool textList = aliases != endpointConfig.end() && aliases->is_array() &&
                    std::all_of(aliases->begin(), aliases->end(), [](const json& alias) { return alias.is_string(); });
    m_networks[network.name] = textList ? aliases->get<std::vector<std::string>>() : std::vector<std::string>();
    m_endpointConfigs[network.name] = endpointConfig.is_object() ? endpointConfig : json::object();
    // A container that isn't live takes the network at its next start.
    return false;
}

void DockerContainer::disconnect(const DockerNetwork& network) {
    std::string mode = textOf(hostConfig(), "NetworkMode");
    if (mode == "host" || mode.starts_with("container:") || !network.subnet)
        throw ContainerError(403, "container cannot be disconnected from host network or connected to host network");
    std::lock_guard guard(m_stateLock);
    if (!m_networks.count(network.name))
        throw ContainerError(403, "container " + m_id + " is not connected to network " + network.name);
    m_networks.erase(network.name);
    m_endpointConfigs.erase(network.name);
}

void DockerContainer::destroy(bool force, bool removeVolumes) {
    {
        std::lock_guard guard(m_stateLock);
        if (m_isRemoved) return;
        if (m_removalClaimed) throw ContainerError(409, "removal of container " + m_id + " is already in progress");
        bool active = m_state == State::running || m_state == State::paused || m_state == State::restarting;
        if (active && !force)
            throw ContainerError(409, "cannot remove container \"/" + name() +
                                          "\": container is running: stop the container before removing or force remove");
        m_removalClaimed = true;
        m_state = State::removing;
    }
    m_condition.notify_all();
    // A forced removal of a running container ends its process first.
    bool running;
    {
        std::lock_guard guard(m_stateLock);
        running = m_stream != nullptr || m_starting;
    }
    if (running) {
        (void)m_engine.agent()->output("crun resume " + m_id + " 2>/dev/null; crun kill " + m_id + " KILL 2>/dev/null");
        std::unique_lock guard(m_stateLock);
        m_condition.wait_for(guard, std::chrono::seconds(30), [&] { return m_stream == nullptr && !m_starting; });
    }
    std::vector<std::string> anonymous;
    for (const auto& use : volumeUses())
        if (use.anonymous && m_engine.hasAnonymousVolume(use.name)) anonymous.push_back(use.name);
    std::string folder = "/data/containers/" + m_id;
    m_engine.removeInVM(folder, "crun delete -f " + m_id + " 2>/dev/null; umount " + folder + "/rootfs 2>/dev/null; rm -rf " + folder);
    std::error_code error;
    std::filesystem::remove_all(bundleFolder(), error);
    m_log->remove();
    m_engine.forgetContainer(m_id);
    if (removeVolumes)
        for (const auto& volume : anonymous)
            if (m_engine.containersUsingVolume(volume).empty()) m_engine.removeVolume(volume);
    {
        std::lock_guard guard(m_stateLock);
        m_isRemoved = true;
    }
    m_condition.notify_all();
    m_engine.saveState();
    m_engine.publishContainerEvent(*this, "destroy");
}

std::string streamFrame(std::string_view payload, uint8_t stream) {
    std::string frame(8, '\0');
    frame[0] = char(stream);
    uint32_t length = uint32_t(payload.size());
    for (int index = 0; index < 4; ++index) frame[4 + index] = char((length >> (24 - 8 * index)) & 0xff);
    frame.append(payload);
    return frame;
}

}  // namespace brisel::containers
