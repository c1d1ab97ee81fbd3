// The engine's state file and its volumes.
#include "machine/containers/engine/DockerEngine.h"

#include "foundation/AtomicFile.h"
#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/api/JSONText.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/EventBus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace brisel::containers {

namespace fs = std::filesystem;

void DockerEngine::loadState() {
    fs::path file = m_paths.root / "state.json";
    std::error_code error;
    if (!fs::exists(file, error)) return;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(readFileContents(file, 256u << 20), nullptr, false);
    } catch (const std::exception&) {
        document = nlohmann::json(nlohmann::json::value_t::discarded);
    }
    if (document.is_discarded() || !document.is_object()) {
        // A state file we can't read is kept for a person to look at, never written over.
        fs::path aside = m_paths.root / ("state.json.unreadable-" + makeDockerID().substr(0, 8));
        fs::rename(file, aside, error);
        std::fprintf(stderr, "Brisel's container engine: state.json couldn't be read; it was set aside as %s and the engine "
                             "starts without containers, networks or volumes.\n", aside.c_str());
        return;
    }
    std::lock_guard guard(m_lock);
    if (auto volumes = document.find("volumes"); volumes != document.end() && volumes->is_array())
        for (const auto& record : *volumes)
            if (auto volume = DockerVolume::fromRecord(record)) m_volumes[volume->name] = std::make_shared<DockerVolume>(*volume);
    if (auto containers = document.find("containers"); containers != document.end() && containers->is_array())
        for (const auto& record : *containers)
            if (auto container = DockerContainer::restore(record, *this)) m_containers[container->id()] = container;
    if (auto networks = document.find("networks"); networks != document.end() && networks->is_array())
        for (const auto& record : *networks)
            if (auto network = DockerNetwork::fromRecord(record)) m_networks[network->id] = std::make_shared<DockerNetwork>(*network);
    // Networks stored without a subnet get one now, oldest first, clear of every other network.
    std::vector<std::shared_ptr<DockerNetwork>> byAge;
    for (const auto& [id, network] : m_networks) byAge.push_back(network);
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a->created < b->created; });
    for (const auto& network : byAge) {
        if (network->subnet) continue;
        std::vector<Subnet> taken;
        for (const auto& candidate : networkCandidates())
            if (candidate->subnet) taken.push_back(*candidate->subnet);
        try {
            assignSubnet(*network, taken, {}, std::nullopt);
        } catch (const ContainerError&) {
        }
    }
    if (auto quiet = document.find("QuietRestart"); quiet != document.end() && quiet->is_boolean())
        m_startsContainers = !quiet->get<bool>();
}

void DockerEngine::saveState() {
    std::lock_guard saving(m_saveLock);
    nlohmann::json document;
    {
        std::lock_guard guard(m_lock);
        nlohmann::json volumes = nlohmann::json::array();
        for (const auto& [name, volume] : m_volumes) volumes.push_back(volume->storedRecord());
        nlohmann::json networks = nlohmann::json::array();
        for (const auto& [id, network] : m_networks) networks.push_back(network->storedRecord());
        nlohmann::json containers = nlohmann::json::array();
        for (const auto& [id, container] : m_containers) containers.push_back(container->stateEntry());
        document = {{"containers", containers},
                    {"networks", networks},
                    {"volumes", volumes},
                    {"QuietRestart", m_quitsForRestart}};
    }
    try {
        writeFileAtomically(m_paths.root / "state.json", encodeJSONObject(document), 0644);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Brisel's container engine: state.json couldn't be saved: %s\n", error.what());
    }
}

bool DockerEngine::startsContainers() const {
    std::lock_guard guard(m_lock);
    return m_startsContainers;
}

void DockerEngine::logRequest(const std::string& action, const HTTPRequest& request, HTTPConnection& connection) {
    std::string line = dockerTime(std::chrono::system_clock::now()) + " " + action + ", asked by " + connection.clientName();
    if (auto agent = request.header("user-agent")) line += " (" + *agent + ")";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<DockerVolume> DockerEngine::ensureVolume(const std::string& name, const std::map<std::string, std::string>& labels,
                                                         bool anonymous) {
    std::shared_ptr<DockerVolume> volume;
    {
        std::lock_guard guard(m_lock);
        if (auto found = m_volumes.find(name); found != m_volumes.end()) return found->second;
        volume = std::make_shared<DockerVolume>(DockerVolume{name, labels, std::chrono::system_clock::now(), anonymous});
        m_volumes[name] = volume;
    }
    saveState();
    m_events->publish({"volume", "create", name, {{"driver", "local"}}});
    return volume;
}

bool DockerEngine::hasAnonymousVolume(const std::string& name) const {
    std::lock_guard guard(m_lock);
    auto found = m_volumes.find(name);
    return found != m_volumes.end() && found->second->anonymous;
}

void DockerEngine::removeVolume(const std::string& name) {
    removeInVM("/data/volumes/" + name);
    {
        std::lock_guard guard(m_lock);
        m_volumes.erase(name);
    }
    saveState();
    m_events->publish({"volume", "destroy", name, {{"driver", "local"}}});
}

bool DockerEngine::handleVolumes(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    if (c.size() == 1 && method == "GET") {
        auto filters = request.filters();
        std::vector<std::shared_ptr<DockerVolume>> volumes;
        {
            std::lock_guard guard(m_lock);
            for (const auto& [name, volume] : m_volumes) volumes.push_back(volume);
        }
        std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a->created < b->created; });
        nlohmann::json list = nlohmann::json::array();
        for (const auto& volume : volumes)
            if (volume->matches(filters, !containersUsingVolume(volume->name).empty())) list.push_back(volume->document());
        connection.respondJSON(200, {{"Volumes", list}, {"Warnings", nlohmann::json::array()}});
        return false;
    }
    if (c.size() == 2 && method == "POST" && c[1] == "create") {
        auto document = body.readJSONObject();
        auto text = [&](const char* key) {
            auto found = document.find(key);
            return found != document.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        std::string driver = text("Driver");
        if (!driver.empty() && driver != "local")
            throw ContainerError(404, "error looking up volume plugin " + driver + ": plugin \"" + driver + "\" not found");
        std::string name = text("Name");
        bool anonymous = name.empty();
        bool existed = false;
        if (anonymous) {
            name = makeDockerID();
        } else {
            checkLocalVolumeName(name);
            std::lock_guard guard(m_lock);
            existed = m_volumes.count(name) > 0;
        }
        std::map<std::string, std::string> labels;
        if (auto found = document.find("Labels"); found != document.end() && found->is_object()) {
            bool allText = std::all_of(found->begin(), found->end(), [](const auto& value) { return value.is_string(); });
            if (allText)
                for (const auto& [key, value] : found->items()) labels[key] = value.get<std::string>();
        }
        auto volume = ensureVolume(name, labels, anonymous);
        if (!existed) logRequest("volume " + name + " made", request, connection);
        connection.respondJSON(201, volume->document());
        return false;
    }
    if (c.size() == 2 && method == "POST" && c[1] == "prune") {
        auto filters = request.filters();
        for (const auto& [key, values] : filters)
            if (key != "label" && key != "label!" && key != "all") throw ContainerError(400, "invalid filter '" + key + "'");
        bool all = false;
        if (auto found = filters.find("all"); found != filters.end())
            all = std::find(found->second.begin(), found->second.end(), "true") != found->second.end() ||
                  std::find(found->second.begin(), found->second.end(), "1") != found->second.end();
        std::vector<std::string> chosen;
        {
            std::lock_guard guard(m_lock);
            auto notLabels = filters.count("label!") ? filters["label!"] : std::vector<std::string>();
            for (const auto& [name, volume] : m_volumes) {
                if (!containersUsingVolume(name).empty() || (!all && !volume->anonymous)) continue;
                if (!volume->matches(filters, false)) continue;
                if (!notLabels.empty() && matchesLabelFilter(volume->labels, notLabels)) continue;
                chosen.push_back(name);
            }
        }
        for (const auto& name : chosen) removeVolume(name);
        if (!chosen.empty()) {
            std::string names;
            for (const auto& name : chosen) names += (names.empty() ? "" : ", ") + name;
            logRequest("volumes pruned: " + names, request, connection);
        }
        // Sizes come from measuring in the VM, which this engine doesn't run: nothing is counted.
        connection.respondJSON(200, {{"VolumesDeleted", chosen}, {"SpaceReclaimed", 0}});
        return false;
    }
    if (c.size() == 2) {
        std::shared_ptr<DockerVolume> volume;
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_volumes.find(c[1]); found != m_volumes.end()) volume = found->second;
        }
        if (method == "DELETE" && !volume) {
            if (request.queryFlag("force")) {
                connection.respond(204, "", "");
                return false;
            }
            throw ContainerError(404, "get " + c[1] + ": no such volume");
        }
        if (!volume && (method == "GET")) throw ContainerError(404, "get " + c[1] + ": no such volume");
        if (volume && method == "GET") {
            connection.respondJSON(200, volume->document());
            return false;
        }
        if (volume && method == "DELETE") {
            auto users = containersUsingVolume(volume->name);
            if (!users.empty()) {
                std::string ids;
                for (const auto& id : users) ids += (ids.empty() ? "" : " ") + id;
                throw ContainerError(409, "remove " + volume->name + ": volume is in use - [" + ids + "]");
            }
            removeVolume(volume->name);
            logRequest("volume " + volume->name + " removed", request, connection);
            connection.respond(204, "", "");
            return false;
        }
    }
    notFound(request, connection);
    return false;
}

}  // namespace brisel::containers
