// The container routes: list, create, inspect, rename, update, remove and prune, and the lookup of
// containers by the references clients give.
#include "machine/containers/engine/DockerEngine.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/ContainerLog.h"
#include "machine/containers/engine/ContainerVM.h"
#include "machine/containers/engine/CreateOptions.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/EngineText.h"
#include "machine/containers/engine/EventBus.h"
#include "machine/containers/engine/LogStream.h"
#include "machine/containers/engine/SharedFolders.h"
#include "machine/containers/images/DockerDiskUsage.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/ImageStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

std::string nameConflict(const std::string& name, const std::string& id) {
    return "Conflict. The container name \"/" + name + "\" is already in use by container \"" + id +
           "\". You have to remove (or rename) that container to be able to reuse that name.";
}

}  // namespace

std::shared_ptr<DockerContainer> DockerEngine::lookUpContainer(const std::string& reference) const {
    std::lock_guard guard(m_lock);
    if (auto found = m_containers.find(reference); found != m_containers.end()) return found->second;
    for (const auto& [id, container] : m_containers)
        if (container->name() == reference) return container;
    if (reference.size() >= 3)
        for (const auto& [id, container] : m_containers)
            if (id.starts_with(reference)) return container;
    return nullptr;
}

std::shared_ptr<DockerContainer> DockerEngine::container(const std::string& reference) const {
    return lookUpContainer(reference.starts_with("/") ? reference.substr(1) : reference);
}

std::vector<std::shared_ptr<DockerContainer>> DockerEngine::containers() const {
    std::lock_guard guard(m_lock);
    std::vector<std::shared_ptr<DockerContainer>> list;
    for (const auto& [id, container] : m_containers) list.push_back(container);
    return list;
}

void DockerEngine::setSocketPath(const std::string& path) {
    std::lock_guard guard(m_lock);
    m_socketPath = SharedFolders::resolvePath(path).string();
}

bool DockerEngine::isEngineSocket(const std::string& path) const {
    std::string own;
    {
        std::lock_guard guard(m_lock);
        own = m_socketPath;
    }
    return !own.empty() && SharedFolders::resolvePath(path).string() == own;
}

void DockerEngine::removeInVM(const std::string& path, const std::optional<std::string>& script) {
    {
        std::lock_guard pending(m_vm->pendingLock());
        if (m_vm->recordPendingRemoval(path)) return;
    }
    std::string command = script ? *script : "rm -rf '" + [&] {
        std::string quoted;
        for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted;
    }() + "'";
    try {
        if (m_agent->output(command).second == 0) {
            m_vm->wantTrim();
            return;
        }
    } catch (const ContainerError&) {
    }
    // The VM may have stopped meanwhile: then the next start removes it.
    std::lock_guard pending(m_vm->pendingLock());
    m_vm->recordPendingRemoval(path);
}

void DockerEngine::forgetContainer(const std::string& id) {
    std::lock_guard guard(m_lock);
    m_containers.erase(id);
}

void DockerEngine::publishContainerEvent(const DockerContainer& container, const std::string& action) {
    m_events->publish({"container", action, container.id(), container.eventAttributes()});
}

std::string DockerEngine::createContainer(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection) {
    json document = body.readJSONObject();
    std::string imageText = textOf(document, "Image");
    if (imageText.empty()) throw ContainerError(400, "config cannot be empty in order to create a container");
    validateImageReference(imageText);
    auto image = m_images->find(imageText);
    if (!image) throw ContainerError(404, "No such image: " + ImageName::parse(imageText).reference());
    auto platformText = request.queryValue("platform");
    bool platformGiven = platformText && !platformText->empty();
    if (platformGiven) {
        auto platform = Platform::parse(*platformText);
        if (platform.architecture != image->architecture)
            throw ContainerError(404, "image with reference " + imageText + " was found but its platform (" + image->os + "/" +
                                          image->architecture + ") does not match the specified platform (" +
                                          platform.description() + ")");
    }
    std::optional<std::string> givenName;
    if (auto name = request.queryValue("name"); name && !name->empty()) {
        std::string stripped = name->starts_with("/") ? name->substr(1) : *name;
        if (!CreateOptions::isValidName(stripped))
            throw ContainerError(400, "Invalid container name (" + stripped + "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
        if (auto holder = lookUpContainer(stripped); holder && holder->name() == stripped)
            throw ContainerError(409, nameConflict(stripped, holder->id()));
        givenName = stripped;
    }
    static const std::set<std::string> builtInNetworks = {"default", "bridge", "host", "none"};
    auto host = document.find("HostConfig");
    bool hasHost = host != document.end() && host->is_object();
    if (hasHost) {
        CreateOptions::validateHostConfig(*host, [this](const std::string& path) { return isEngineSocket(path); });
        std::string mode = textOf(*host, "NetworkMode");
        if (!mode.empty() && !builtInNetworks.count(mode) && !mode.starts_with("container:") && !networkMatching(mode))
            throw ContainerError(404, "network " + mode + " not found");
    }
    json endpoints = json::object();
    if (auto networking = document.find("NetworkingConfig"); networking != document.end() && networking->is_object())
        if (auto found = networking->find("EndpointsConfig"); found != networking->end() && found->is_object()) endpoints = *found;
    for (const auto& [key, settings] : endpoints.items())
        if (key != "default" && !networkMatching(key)) throw ContainerError(404, "network " + key + " not found");
    if (hasHost) {
        for (const char* key : {"IpcMode", "PidMode", "NetworkMode"}) {
            std::string mode = textOf(*host, key);
            if (!mode.starts_with("container:")) continue;
            std::string rest = mode.substr(10);
            auto other = container(rest);
            if (!other) throw ContainerError(404, "No such container: " + rest);
            (*host)[key] = "container:" + other->id();
        }
        if (textOf(*host, "NetworkMode").starts_with("container:")) {
            auto nonEmptyList = [&](const char* key) {
                auto found = host->find(key);
                return found != host->end() && found->is_array() && !found->empty();
            };
            auto bindings = host->find("PortBindings");
            bool publishes = (bindings != host->end() && bindings->is_object() && !bindings->empty()) ||
                             (host->contains("PublishAllPorts") && (*host)["PublishAllPorts"].is_boolean() &&
                              (*host)["PublishAllPorts"].get<bool>());
            if (publishes) throw ContainerError(400, "conflicting options: port publishing and the container type network mode");
            if (!textOf(document, "Hostname").empty()) throw ContainerError(400, "conflicting options: hostname and the network mode");
            if (nonEmptyList("Dns")) throw ContainerError(400, "conflicting options: dns and the network mode");
            if (nonEmptyList("ExtraHosts"))
                throw ContainerError(400, "conflicting options: custom host-to-IP mapping and the network mode");
            if (!textOf(document, "MacAddress").empty())
                throw ContainerError(400, "conflicting options: mac-address and the network mode");
            if (nonEmptyList("Links"))
                throw ContainerError(400, "conflicting options: container type network can't be used with links. This would "
                                          "result in undefined behavior");
        }
        CreateOptions::validateMACAddress(textOf(document, "MacAddress"));
        for (const auto& [key, settings] : endpoints.items()) {
            if (!settings.is_object()) continue;
            if (key == "default") {
                CreateOptions::validateEndpointSettings(settings, DockerNetwork::predefined().front());
            } else if (auto network = networkMatching(key)) {
                CreateOptions::validateEndpointSettings(settings, *network);
            } else {
                CreateOptions::validateMACAddress(textOf(settings, "MacAddress"));
            }
        }
    }

    std::string id = makeDockerID();
    std::string name;
    if (givenName) {
        name = *givenName;
    } else {
        // A generated name in use would make the new container unreachable by that name: pick another.
        std::lock_guard guard(m_lock);
        auto taken = [&](const std::string& candidate) {
            return std::any_of(m_containers.begin(), m_containers.end(),
                               [&](const auto& entry) { return entry.second->name() == candidate; });
        };
        name = CreateOptions::randomContainerName();
        for (int attempt = 0; attempt < 400 && taken(name); ++attempt) name = CreateOptions::randomContainerName();
        for (int number = 2; taken(name); ++number) name = CreateOptions::randomContainerName() + std::to_string(number);
    }
    auto created = std::make_shared<DockerContainer>(*this, id, name, imageText, image->id, document);
    created->assignAnonymousVolumes();
    for (const auto& mount : created->makeMounts())
        if (mount.kind == "volume" && mount.name && !isLocalVolumeName(*mount.name))
            throw ContainerError(400, "create " + *mount.name + ": \"" + *mount.name +
                                          "\" includes invalid characters for a local volume name, only "
                                          "\"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are allowed. If you intended to pass a host "
                                          "directory, use absolute path");
    {
        std::lock_guard guard(m_lock);
        if (givenName)
            for (const auto& [otherID, other] : m_containers)
                if (other->name() == name) throw ContainerError(409, nameConflict(name, otherID));
        m_containers[id] = created;
    }
    for (const auto& use : created->volumeUses()) ensureVolume(use.name, use.labels, use.anonymous);
    saveState();
    publishContainerEvent(*created, "create");
    logRequest("container " + created->logLabel() + " made", request, connection);
    json warnings = json::array();
    if (image->architecture != hostArchitecture() && !platformGiven)
        warnings.push_back("The requested image's platform (" + image->os + "/" + image->architecture +
                           ") does not match the detected host platform (" + Platform::parse(std::nullopt).description() +
                           ") and no specific platform was requested");
    connection.respondJSON(201, {{"Id", id}, {"Warnings", warnings}});
    return id;
}

bool DockerEngine::handleContainers(HTTPRequest& request, HTTPBody& body, const std::shared_ptr<HTTPConnection>& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    size_t count = c.size();
    if (method == "GET" && count == 2 && c[1] == "json") {
        auto filters = request.filters();
        bool all = request.queryFlag("all") || filters.count("status") || filters.count("exited");
        std::vector<std::shared_ptr<DockerContainer>> chosen;
        for (const auto& candidate : containers()) {
            if (!all && !candidate->isActive()) continue;
            if (candidate->matches(filters)) chosen.push_back(candidate);
        }
        std::stable_sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a->created() > b->created(); });
        if (auto limit = request.queryInt("limit"); limit && *limit > 0 && size_t(*limit) < chosen.size())
            chosen.resize(size_t(*limit));
        bool sizes = request.queryFlag("size");
        json list = json::array();
        for (const auto& container : chosen) {
            json item = container->listItem();
            // Writable layers live in the VM, which this engine doesn't run: none has grown yet.
            if (sizes) {
                auto image = m_images->find(container->imageID());
                item["SizeRw"] = 0;
                item["SizeRootFs"] = image ? image->size : 0;
            }
            list.push_back(std::move(item));
        }
        connection->respondJSON(200, list);
        return false;
    }
    if (method == "POST" && count == 2 && c[1] == "create") {
        createContainer(request, body, *connection);
        return false;
    }
    if (method == "POST" && count == 2 && c[1] == "prune") {
        auto filters = request.filters();
        for (const auto& [key, values] : filters)
            if (key != "until" && key != "label" && key != "label!") throw ContainerError(400, "invalid filter '" + key + "'");
        // An "until" that doesn't read as a time doesn't restrict the prune.
        std::optional<std::chrono::system_clock::time_point> until;
        if (auto found = filters.find("until"); found != filters.end() && !found->second.empty() && !found->second.front().empty())
            until = untilDate(found->second.front(), std::chrono::system_clock::now());
        std::vector<std::shared_ptr<DockerContainer>> candidates;
        for (const auto& candidate : containers()) {
            if (candidate->isActive()) continue;
            if (until && candidate->created() >= *until) continue;
            std::map<std::string, std::string> labels;
            if (auto given = candidate->config().find("Labels"); given != candidate->config().end() && given->is_object())
                for (const auto& [key, value] : given->items())
                    if (value.is_string()) labels[key] = value.get<std::string>();
            if (auto wanted = filters.find("label"); wanted != filters.end() && !matchesLabelFilter(labels, wanted->second)) continue;
            if (auto unwanted = filters.find("label!"); unwanted != filters.end() && !unwanted->second.empty() &&
                                                        matchesLabelFilter(labels, unwanted->second))
                continue;
            candidates.push_back(candidate);
        }
        std::vector<std::string> removed, names;
        for (const auto& candidate : candidates) {
            try {
                candidate->destroy(false, false);
                removed.push_back(candidate->id());
                names.push_back(candidate->name());
            } catch (const ContainerError&) {
            }
        }
        if (!removed.empty()) {
            std::string joined;
            for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
            logRequest("containers pruned: " + joined, request, *connection);
        }
        connection->respondJSON(200, {{"ContainersDeleted", removed}, {"SpaceReclaimed", 0}});
        return false;
    }
    if (count < 2) throw ContainerError(404, "No such container: ");
    auto found = container(c[1]);
    if (!found) throw ContainerError(404, "No such container: " + c[1]);
    std::string action = count >= 3 ? c[2] : "";

    if (method == "GET" && count == 3 && action == "json") {
        json document = found->inspectDocument();
        if (request.queryFlag("size")) {
            auto image = m_images->find(found->imageID());
            document["SizeRw"] = 0;
            document["SizeRootFs"] = image ? image->size : 0;
        }
        connection->respondJSON(200, document);
        return false;
    }
    if (method == "GET" && count == 3 && action == "logs") {
        containerLogs(*found, request, *connection);
        return false;
    }
    if (method == "DELETE" && count == 2) {
        found->destroy(request.queryFlag("force"), request.queryFlag("v"));
        logRequest("container " + found->logLabel() + " removed", request, *connection);
        connection->respond(204, "", "");
        return false;
    }
    if (method == "DELETE" && count == 3 && request.queryFlag("link")) {
        bool removed = false;
        found->changeHostConfig([&](json& host) { removed = removeLinks(c[2], host); });
        if (!removed) throw ContainerError(404, "Could not find container link " + found->name() + "/" + c[2]);
        saveState();
        connection->respond(204, "", "");
        return false;
    }
    if (method == "POST" && count == 3 && action == "rename") {
        auto name = request.queryValue("name");
        if (!name || name->empty()) throw ContainerError(400, "name is required");
        if (auto holder = container(*name); holder && holder != found) throw ContainerError(409, nameConflict(*name, holder->id()));
        renameContainer(*found, *name);
        connection->respond(204, "", "");
        return false;
    }
    if (method == "POST" && count == 3 && action == "update") {
        json changes = body.readJSONObject();
        found->changeHostConfig([&](json& host) { applyHostConfigUpdate(host, changes); });
        saveState();
        connection->respondJSON(200, {{"Warnings", json::array()}});
        return false;
    }
    if (method == "POST" && count == 3 && action == "resize") {
        // Only a running container with a terminal is resized; nothing runs in this engine.
        connection->respond(200, "", "application/json");
        return false;
    }
    if (method == "POST" && count == 3 && action == "start") {
        found->start();
        logRequest("container " + found->logLabel() + " started", request, *connection);
        connection->respond(204, "", "");
        return false;
    }
    if (method == "POST" && count == 3 && (action == "stop" || action == "restart")) {
        std::optional<int> timeout;
        if (auto value = request.queryInt("t")) timeout = int(std::clamp<int64_t>(*value, -1, 86400));
        bool stopped = found->stop(timeout, request.queryValue("signal"));
        if (action == "stop") {
            if (!stopped) {
                connection->respond(304, "", "");
                return false;
            }
            publishContainerEvent(*found, "stop");
            logRequest("container " + found->logLabel() + " stopped", request, *connection);
            connection->respond(204, "", "");
            return false;
        }
        found->start();
        publishContainerEvent(*found, "restart");
        connection->respond(204, "", "");
        return false;
    }
    if (method == "POST" && count == 3 && action == "kill") {
        found->kill(request.queryValue("signal").value_or("KILL"));
        publishContainerEvent(*found, "kill");
        connection->respond(204, "", "");
        return false;
    }
    if (method == "POST" && count == 3 && action == "wait") {
        std::string condition = request.queryValue("condition").value_or("not-running");
        if (condition.empty()) condition = "not-running";
        if (condition != "not-running" && condition != "next-exit" && condition != "removed")
            throw ContainerError(400, "invalid condition: \"" + condition + "\"");
        // The head goes at once: clients wait for it before they start the container.
        connection->beginChunkedAnswer(200, "application/json");
        int code = found->wait(condition);
        connection->writeChunk(json({{"StatusCode", code}, {"Error", nullptr}}).dump() + "\n");
        connection->endChunkedAnswer();
        return false;
    }
    if (method == "POST" && count == 3 && action == "attach") {
        if (!request.queryFlag("stream")) throw ContainerError(400, "attach needs stream=1 in this engine");
        bool upgrade = request.header("upgrade").has_value();
        connection->writeStreamHead(upgrade, found->tty() ? "application/vnd.docker.raw-stream"
                                                          : "application/vnd.docker.multiplexed-stream");
        found->attach(connection, request.queryFlag("stdin"), request.queryFlag("stdout"), request.queryFlag("stderr"));
        return true;
    }
    if (method == "POST" && count == 3 && (action == "pause" || action == "unpause" || action == "exec"))
        throw ContainerError(409, "Container " + found->id() + " is not running");
    if (method == "GET" && count == 3 && action == "top") throw ContainerError(409, "Container " + found->id() + " is not running");
    notFound(request, *connection);
    return false;
}

void DockerEngine::containerLogs(DockerContainer& container, const HTTPRequest& request, HTTPConnection& connection) {
    LogStream::Options options;
    options.stdoutWanted = request.queryFlag("stdout");
    options.stderrWanted = request.queryFlag("stderr");
    options.timestamps = request.queryFlag("timestamps");
    options.tty = container.tty();
    bool follow = request.queryFlag("follow");
    // A bound that doesn't read is refused: taken as no bound, it would send the whole log as if asked.
    auto bound = [&](const char* key) -> std::optional<std::chrono::system_clock::time_point> {
        auto value = request.queryValue(key);
        if (!value || *value == "0") return std::nullopt;
        auto time = parseDockerTime(*value);
        if (!time) throw ContainerError(400, std::string("invalid value for \"") + key + "\": " + *value);
        return time;
    };
    options.since = bound("since");
    options.until = bound("until");
    connection.beginChunkedAnswer(200, options.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream");
    ContainerLog& log = container.log();
    auto readFrom = [&](uint64_t offset) -> std::optional<uint64_t> {
        bool failed = false;
        auto [end, stopped] = log.read(offset, 1 << 20, [&](const std::vector<ContainerLog::Record>& records) {
            failed = !LogStream::write(records, options, connection);
            return !failed;
        });
        if (failed) return std::nullopt;
        return end;
    };
    std::optional<uint64_t> position;
    auto tail = request.queryValue("tail");
    int64_t lines = -1;
    if (tail && *tail != "all") {
        auto parsed = request.queryInt("tail");
        if (parsed) lines = *parsed;
    }
    if (lines >= 0) {
        auto [records, end] = log.tail(lines);
        if (!LogStream::write(LogStream::tailLines(records, lines), options, connection)) return;
        position = end;
    } else {
        position = readFrom(0);
        if (!position) return;
    }
    if (follow) {
        for (;;) {
            if (!container.isActive()) {
                position = readFrom(*position);
                if (!position) return;
                break;
            }
            log.waitForGrowth(*position, std::chrono::seconds(1));
            if (connection.peerHasClosed()) return;
            position = readFrom(*position);
            if (!position) return;
        }
    }
    connection.endChunkedAnswer();
}

void DockerEngine::renameContainer(DockerContainer& container, const std::string& given) {
    std::string name = given.starts_with("/") ? given.substr(1) : given;
    if (!CreateOptions::isValidName(name))
        throw ContainerError(400, "Invalid container name (" + name + "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed");
    std::string old;
    {
        std::lock_guard guard(m_lock);
        // Checked again under the lock: another rename or create may have taken the name meanwhile.
        for (const auto& [id, other] : m_containers)
            if (other.get() != &container && other->name() == name) throw ContainerError(409, nameConflict(name, id));
        old = container.name();
        container.setName(name);
    }
    saveState();
    auto attributes = container.eventAttributes();
    attributes["oldName"] = "/" + old;
    m_events->publish({"container", "rename", container.id(), attributes});
}

void DockerEngine::applyHostConfigUpdate(json& host, const json& changes) {
    static const char* keys[] = {"Memory",   "MemorySwap", "NanoCpus",      "CpuShares", "CpuQuota",
                                 "CpuPeriod", "PidsLimit", "RestartPolicy", "CpusetCpus"};
    for (const char* key : keys)
        if (auto found = changes.find(key); found != changes.end()) host[key] = *found;
}

bool DockerEngine::removeLinks(const std::string& alias, json& host) {
    auto links = host.find("Links");
    if (links == host.end() || !links->is_array()) return false;
    json kept = json::array();
    for (const auto& entry : *links) {
        if (!entry.is_string()) continue;
        std::string text = entry.get<std::string>();
        std::string last;
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) last = text.substr(start, end - start);
            start = end + 1;
        }
        if (last.empty()) {
            kept.push_back(entry);
            continue;
        }
        std::string name;
        for (size_t start = 0; start <= last.size();) {
            size_t end = last.find('/', start);
            if (end == std::string::npos) end = last.size();
            if (end > start) name = last.substr(start, end - start);
            start = end + 1;
        }
        if ((name.empty() ? last : name) != alias) kept.push_back(entry);
    }
    if (kept.size() >= links->size()) return false;
    host["Links"] = kept;
    return true;
}

json DockerEngine::systemDiskUsage(const HTTPRequest& request) {
    std::optional<std::vector<std::string>> types;
    if (auto found = request.query.find("type"); found != request.query.end()) types = found->second;
    auto kinds = DockerDiskUsage::kinds(types, request.apiVersion);
    auto all = containers();
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->created() > b->created(); });
    std::vector<std::shared_ptr<DockerVolume>> volumes;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [name, volume] : m_volumes) volumes.push_back(volume);
    }
    std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a->created < b->created; });
    // Sizes on the data disk are measured inside the VM only; this engine has no measurement to give,
    // so the sizes it would need count as unknown rather than as zero.
    bool measuring = (kinds.containers && !all.empty()) || (kinds.volumes && !volumes.empty()) || kinds.buildCache;
    bool complete = !measuring;
    std::map<std::string, int64_t> counts;
    for (const auto& container : all) ++counts[container->imageID()];
    std::optional<json> images, containerRecords, volumeRecords, buildCache;
    int64_t layersSize = 0;
    std::optional<int64_t> reclaimable;
    if (kinds.images) {
        auto [records, total, free] = m_images->diskUsageImages(counts);
        images = std::move(records);
        layersSize = total;
        reclaimable = free;
    }
    if (kinds.containers) {
        containerRecords = json::array();
        for (const auto& container : all) {
            json item = container->listItem();
            if (complete) {
                auto image = m_images->find(container->imageID());
                item["SizeRw"] = 0;
                item["SizeRootFs"] = image ? image->size : 0;
            }
            containerRecords->push_back(std::move(item));
        }
    }
    if (kinds.volumes) {
        volumeRecords = json::array();
        for (const auto& volume : volumes)
            volumeRecords->push_back(volume->document(complete ? 0 : -1, int64_t(containersUsingVolume(volume->name).size())));
    }
    if (kinds.buildCache) buildCache = json::array();
    auto pointer = [](const std::optional<json>& value) { return value ? &*value : nullptr; };
    return DockerDiskUsage::document(pointer(images), layersSize, reclaimable, pointer(containerRecords), pointer(volumeRecords),
                                     pointer(buildCache), std::nullopt, request.apiVersion, request.queryFlag("verbose"));
}

std::vector<std::string> DockerEngine::containersUsingVolume(const std::string& name) const {
    std::vector<std::string> users;
    for (const auto& container : containers())
        for (const auto& use : container->volumeUses())
            if (use.name == name) {
                users.push_back(container->id());
                break;
            }
    return users;
}

}  // namespace brisel::containers
