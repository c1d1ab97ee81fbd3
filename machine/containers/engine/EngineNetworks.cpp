// The engine's networks and their routes.
#include "machine/containers/engine/DockerEngine.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/api/HTTPAnswer.h"
#include "machine/containers/api/HTTPBody.h"
#include "machine/containers/api/HTTPConnection.h"
#include "machine/containers/api/HTTPRequest.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/NetworkFabric.h"
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/EventBus.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel::containers {

namespace {

// The container VM's own network while it is off.
const Subnet vmDefaultNetwork = *Subnet::parse("192.168.64.0/24");

}  // namespace

std::vector<std::shared_ptr<DockerNetwork>> DockerEngine::networkCandidates() const {
    std::vector<std::shared_ptr<DockerNetwork>> list;
    static const std::vector<std::shared_ptr<DockerNetwork>> predefined = [] {
        std::vector<std::shared_ptr<DockerNetwork>> out;
        for (const auto& network : DockerNetwork::predefined()) out.push_back(std::make_shared<DockerNetwork>(network));
        return out;
    }();
    list = predefined;
    std::lock_guard guard(m_lock);
    std::vector<std::shared_ptr<DockerNetwork>> users;
    for (const auto& [id, network] : m_networks) users.push_back(network);
    std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a->created < b->created; });
    list.insert(list.end(), users.begin(), users.end());
    return list;
}

std::shared_ptr<DockerNetwork> DockerEngine::networkMatching(const std::string& reference) const {
    auto candidates = networkCandidates();
    for (const auto& network : candidates)
        if (network->name == reference || network->id == reference) return network;
    if (reference.size() >= 3)
        for (const auto& network : candidates)
            if (network->id.starts_with(reference)) return network;
    return nullptr;
}

void DockerEngine::removeNetwork(const std::shared_ptr<DockerNetwork>& network) {
    if (network->isPredefined) throw ContainerError(403, network->name + " is a pre-defined network and cannot be removed");
    {
        std::lock_guard guard(m_lock);
        bool used = false;
        for (const auto& [id, container] : m_containers)
            if (container->networks().count(network->name) && container->usesNetwork(network->id)) used = true;
        if (used || m_fabric->hasLeases(network->id))
            throw ContainerError(403, "error while removing network: network " + network->name + " id " + network->id +
                                          " has active endpoints");
        m_networks.erase(network->id);
    }
    saveState();
    m_events->publish({"network", "destroy", network->id, {{"name", network->name}, {"type", network->driver}}});
}

bool DockerEngine::handleNetworks(HTTPRequest& request, HTTPBody& body, HTTPConnection& connection) {
    const auto& c = request.components;
    const std::string& method = request.method;
    if (c.size() == 1) {
        if (method != "GET") throw ContainerError(404, "network  not found");
        auto filters = request.filters();
        nlohmann::json list = nlohmann::json::array();
        for (const auto& network : networkCandidates())
            if (network->matches(filters)) list.push_back(network->document());
        connection.respondJSON(200, list);
        return false;
    }
    if (c.size() == 2 && method == "POST" && c[1] == "create") {
        auto document = body.readJSONObject();
        auto name = document.find("Name");
        if (name == document.end() || !name->is_string() || name->get<std::string>().empty())
            throw ContainerError(400, "network name is required");
        auto network = std::make_shared<DockerNetwork>(DockerNetwork::fromRequest(name->get<std::string>(), document));
        if (network->driver == "host" || network->driver == "null")
            throw ContainerError(403, std::string("only one instance of \"") + (network->driver == "host" ? "host" : "none") +
                                          "\" network is allowed");
        if (network->driver == "overlay")
            throw ContainerError(503, "This node is not a swarm manager. Use \"docker swarm init\" or \"docker swarm join\" to connect "
                                      "this node to swarm and try again.");
        if (network->driver != "bridge" && network->driver != "macvlan" && network->driver != "ipvlan")
            throw ContainerError(404, "could not find plugin " + network->driver + " in v1 plugin registry: plugin not found");
        std::vector<Subnet> reserved = {vmDefaultNetwork};
        for (const auto& own : hostSubnets()) reserved.push_back(own);
        {
            std::lock_guard guard(m_lock);
            auto candidates = networkCandidates();
            for (const auto& candidate : candidates) {
                if (candidate->name != network->name) continue;
                auto check = document.find("CheckDuplicate");
                if (check != document.end() && check->is_boolean() && !check->get<bool>()) {
                    connection.respondJSON(201, {{"Id", candidate->id}, {"Warning", ""}});
                    return false;
                }
                throw ContainerError(409, "network with name " + network->name + " already exists");
            }
            std::vector<Subnet> taken;
            for (const auto& candidate : candidates)
                if (candidate->subnet) taken.push_back(*candidate->subnet);
            assignSubnet(*network, taken, reserved, vmDefaultNetwork);
            m_networks[network->id] = network;
        }
        saveState();
        m_events->publish({"network", "create", network->id, {{"name", network->name}, {"type", network->driver}}});
        logRequest("network " + network->name + " (" + network->id.substr(0, 12) + ") made", request, connection);
        connection.respondJSON(201, {{"Id", network->id}, {"Warning", network->creationWarning()}});
        return false;
    }
    if (c.size() == 2 && method == "POST" && c[1] == "prune") {
        auto filters = request.filters();
        for (const auto& [key, values] : filters)
            if (key != "until" && key != "label" && key != "label!") throw ContainerError(400, "invalid filter '" + key + "'");
        auto valuesOf = [&](const char* key) { return filters.count(key) ? filters[key] : std::vector<std::string>(); };
        auto labels = valuesOf("label"), notLabels = valuesOf("label!"), until = valuesOf("until");
        std::optional<std::chrono::system_clock::time_point> untilTime;
        if (!until.empty() && !until.front().empty()) untilTime = untilDate(until.front(), std::chrono::system_clock::now());
        std::vector<std::shared_ptr<DockerNetwork>> chosen;
        {
            std::lock_guard guard(m_lock);
            for (const auto& [id, network] : m_networks) {
                if (!matchesLabelFilter(network->labels, labels)) continue;
                if (!notLabels.empty() && matchesLabelFilter(network->labels, notLabels)) continue;
                if (untilTime && !(network->created < *untilTime)) continue;
                chosen.push_back(network);
            }
        }
        std::vector<std::string> removed;
        for (const auto& network : chosen) {
            try {
                removeNetwork(network);
                removed.push_back(network->name);
            } catch (const ContainerError&) {
            }
        }
        if (!removed.empty()) {
            std::string names;
            for (const auto& name : removed) names += (names.empty() ? "" : ", ") + name;
            logRequest("networks pruned: " + names, request, connection);
        }
        connection.respondJSON(200, {{"NetworksDeleted", removed}});
        return false;
    }
    auto network = networkMatching(c[1]);
    if (!network) throw ContainerError(404, "network " + c[1] + " not found");
    if (c.size() == 2 && method == "GET") {
        connection.respondJSON(200, network->document());
        return false;
    }
    if (c.size() == 2 && method == "DELETE") {
        removeNetwork(network);
        logRequest("network " + network->name + " (" + network->id.substr(0, 12) + ") removed", request, connection);
        connection.respond(204, "", "");
        return false;
    }
    if (c.size() == 3 && method == "POST" && (c[2] == "connect" || c[2] == "disconnect")) {
        auto document = body.readJSONObject();
        auto given = document.find("Container");
        std::string text = given != document.end() && given->is_string() ? given->get<std::string>() : "";
        auto found = given != document.end() && given->is_string() ? container(text) : nullptr;
        if (!found) throw ContainerError(404, "No such container: " + text);
        bool changed = true;
        if (c[2] == "connect") {
            auto settings = document.find("EndpointConfig");
            changed = found->connect(*network, settings != document.end() && settings->is_object() ? *settings
                                                                                                   : nlohmann::json::object());
        } else {
            found->disconnect(*network);
        }
        saveState();
        if (changed)
            m_events->publish({"network", c[2], network->id, {{"container", found->id()}, {"name", network->name}, {"type", network->driver}}});
        connection.respond(200, "", "application/json");
        return false;
    }
    notFound(request, connection);
    return false;
}

}  // namespace brisel::containers
