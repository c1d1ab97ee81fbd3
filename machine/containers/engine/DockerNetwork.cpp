#include "machine/containers/engine/DockerNetwork.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/DockerVolume.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <charconv>
#include <cstdio>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace brisel::containers {

namespace {

std::string textOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return "";
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

std::optional<bool> booleanOf(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

nlohmann::json ipamConfig(const nlohmann::json& options) {
    auto ipam = options.find("IPAM");
    if (ipam == options.end() || !ipam->is_object()) return nlohmann::json::array();
    auto config = ipam->find("Config");
    if (config == ipam->end() || !config->is_array()) return nlohmann::json::array();
    return *config;
}

}  // namespace

const std::vector<DockerNetwork>& DockerNetwork::predefined() {
    static const std::vector<DockerNetwork> networks = [] {
        std::vector<DockerNetwork> list;
        for (auto [name, driver] : {std::pair{"bridge", "bridge"}, {"host", "host"}, {"none", "null"}}) {
            DockerNetwork network;
            network.id = std::string(64, name[0]);
            network.name = name;
            network.driver = driver;
            network.created = std::chrono::system_clock::time_point{};
            network.isPredefined = true;
            if (network.name == "bridge") {
                network.subnet = Subnet::parse("172.17.0.0/16");
                network.gateway = IPv4::parse("172.17.0.1");
            }
            list.push_back(network);
        }
        return list;
    }();
    return networks;
}

DockerNetwork DockerNetwork::fromRequest(const std::string& name, const nlohmann::json& body) {
    DockerNetwork network;
    network.id = makeDockerID();
    network.name = name;
    std::string driver = textOf(body, "Driver");
    network.driver = driver.empty() ? "bridge" : driver;
    if (auto labels = body.find("Labels"); labels != body.end() && labels->is_object() &&
                                           std::all_of(labels->begin(), labels->end(), [](const auto& v) { return v.is_string(); }))
        for (const auto& [key, value] : labels->items()) network.labels[key] = value.get<std::string>();
    network.options = body;
    return network;
}

std::optional<DockerNetwork> DockerNetwork::fromRecord(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto id = record.find("Id"), name = record.find("Name");
    if (id == record.end() || !id->is_string() || name == record.end() || !name->is_string()) return std::nullopt;
    DockerNetwork network;
    network.id = id->get<std::string>();
    network.name = name->get<std::string>();
    std::string driver = textOf(record, "Driver");
    network.driver = driver.empty() ? "bridge" : driver;
    if (auto labels = record.find("Labels"); labels != record.end() && labels->is_object())
        for (const auto& [key, value] : labels->items())
            if (value.is_string()) network.labels[key] = value.get<std::string>();
    if (auto options = record.find("Options"); options != record.end() && options->is_object()) network.options = *options;
    network.created = parseDockerTime(textOf(record, "Created")).value_or(std::chrono::system_clock::now());
    network.subnet = Subnet::parse(textOf(record, "Subnet"));
    network.gateway = IPv4::parse(textOf(record, "Gateway"));
    network.ipRange = Subnet::parse(textOf(record, "IPRange"));
    return network;
}

nlohmann::json DockerNetwork::storedRecord() const {
    nlohmann::json out = {{"Id", id},           {"Name", name},       {"Driver", driver},
                          {"Labels", labels},   {"Created", dockerTime(created)}, {"Options", options}};
    if (subnet) out["Subnet"] = subnet->description();
    if (gateway) out["Gateway"] = gateway->description();
    if (ipRange) out["IPRange"] = ipRange->description();
    return out;
}

std::map<std::string, std::string> DockerNetwork::driverOptions() const {
    std::map<std::string, std::string> out;
    auto found = options.find("Options");
    if (found == options.end() || !found->is_object()) return out;
    for (const auto& [key, value] : found->items()) {
        if (!value.is_string()) return {};
        out[key] = value.get<std::string>();
    }
    return out;
}

int DockerNetwork::mtu() const {
    auto all = driverOptions();
    auto found = all.find("com.docker.network.driver.mtu");
    if (found == all.end() || found->second.empty()) return 1500;
    std::string_view text = found->second;
    if (text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 1500;
    return int(std::clamp<long long>(value, 576, 9000));
}

bool DockerNetwork::masquerades() const {
    auto all = driverOptions();
    auto found = all.find("com.docker.network.bridge.enable_ip_masquerade");
    return found == all.end() || found->second != "false";
}

bool DockerNetwork::isInternal() const {
    return booleanOf(options, "Internal").value_or(false) || driver == "macvlan" || driver == "ipvlan";
}

std::vector<IPv4> DockerNetwork::auxiliaryAddresses() const {
    std::vector<IPv4> out;
    for (const auto& entry : ipamConfig(options)) {
        if (!entry.is_object()) continue;
        auto aux = entry.find("AuxiliaryAddresses");
        if (aux == entry.end() || !aux->is_object()) continue;
        for (const auto& [key, value] : aux->items())
            if (value.is_string())
                if (auto address = IPv4::parse(value.get<std::string>())) out.push_back(*address);
    }
    return out;
}

std::string DockerNetwork::creationWarning() const {
    if (driver == "macvlan" || driver == "ipvlan")
        return "Brisel's containers can't join the Mac's own network: on this " + driver +
               " network they reach each other only. To reach them from the Mac, use a bridge network and publish ports (-p).";
    if (booleanOf(options, "EnableIPv6").value_or(false))
        return "Brisel's container networks have IPv4 only for now: this network has no IPv6 addresses.";
    return "";
}

std::optional<std::string> DockerNetwork::bridgeLine() const {
    if (!subnet || !gateway) return std::nullopt;
    std::string address = driver == "macvlan" || driver == "ipvlan" ? "192.0.0.8/32"
                                                                    : gateway->description() + "/" + std::to_string(subnet->prefix);
    std::string mac = gateway->macAddress();
    return "bridge br-" + id.substr(0, 12) + " " + address + " " + subnet->description() + " " + mac + " " +
           (isInternal() ? "1" : "0") + " " + (masquerades() ? "1" : "0") + " " + std::to_string(mtu());
}

nlohmann::json DockerNetwork::document() const {
    nlohmann::json config = nlohmann::json::array();
    std::vector<nlohmann::json> v4, v6;
    for (const auto& entry : ipamConfig(options)) {
        std::string subnetText = textOf(entry, "Subnet");
        if (subnetText.empty()) continue;
        nlohmann::json item = nlohmann::json::object();
        for (const char* key : {"Subnet", "IPRange", "Gateway"})
            if (!textOf(entry, key).empty()) item[key] = textOf(entry, key);
        if (auto aux = entry.find("AuxiliaryAddresses"); aux != entry.end() && aux->is_object() && !aux->empty() &&
                                                          std::all_of(aux->begin(), aux->end(), [](const auto& v) { return v.is_string(); }))
            item["AuxiliaryAddresses"] = *aux;
        (subnetText.find(':') == std::string::npos ? v4 : v6).push_back(item);
    }
    for (auto& item : v4) config.push_back(item);
    for (auto& item : v6) config.push_back(item);
    if (v4.empty() && subnet && gateway) config.push_back({{"Subnet", subnet->description()}, {"Gateway", gateway->description()}});
    nlohmann::json ipam = {{"Driver", "default"}, {"Options", nullptr}, {"Config", config}};
    if (auto found = options.find("IPAM"); found != options.end() && found->is_object()) {
        if (!textOf(*found, "Driver").empty()) ipam["Driver"] = textOf(*found, "Driver");
        if (found->contains("Options")) ipam["Options"] = (*found)["Options"];
    }
    auto driverOpts = options.find("Options");
    return {{"Name", name},
            {"Id", id},
            {"Created", dockerTime(created)},
            {"Scope", "local"},
            {"Driver", driver},
            {"EnableIPv4", booleanOf(options, "EnableIPv4").value_or(true)},
            {"EnableIPv6", booleanOf(options, "EnableIPv6").value_or(false)},
            {"IPAM", ipam},
            {"Internal", booleanOf(options, "Internal").value_or(false)},
            {"Attachable", booleanOf(options, "Attachable").value_or(false)},
            {"Ingress", false},
            {"ConfigFrom", {{"Network", ""}}},
            {"ConfigOnly", false},
            // No container of this engine holds an endpoint yet.
            {"Containers", nlohmann::json::object()},
            {"Options", driverOpts != options.end() && driverOpts->is_object() ? *driverOpts : nlohmann::json::object()},
            {"Labels", labels}};
}

bool DockerNetwork::matches(const std::map<std::string, std::vector<std::string>>& filters) const {
    auto any = [](const std::vector<std::string>& values, const auto& test) { return std::any_of(values.begin(), values.end(), test); };
    if (auto f = filters.find("name"); f != filters.end() && !any(f->second, [&](const auto& v) { return name.find(v) != std::string::npos; }))
        return false;
    if (auto f = filters.find("id"); f != filters.end() && !any(f->second, [&](const auto& v) { return id.starts_with(v); })) return false;
    if (auto f = filters.find("driver"); f != filters.end() && !any(f->second, [&](const auto& v) { return v == driver; })) return false;
    if (auto f = filters.find("type"); f != filters.end()) {
        bool custom = any(f->second, [](const auto& v) { return v == "custom"; });
        bool builtin = any(f->second, [](const auto& v) { return v == "builtin"; });
        if (custom && builtin) return false;
        if (!((custom && !isPredefined) || (builtin && isPredefined))) return false;
    }
    if (auto f = filters.find("label"); f != filters.end() && !matchesLabelFilter(labels, f->second)) return false;
    return true;
}

void assignSubnet(DockerNetwork& network, const std::vector<Subnet>& taken, const std::vector<Subnet>& reserved,
                  std::optional<Subnet> vmNetwork) {
    if (network.subnet || network.isPredefined) return;
    std::optional<nlohmann::json> chosen;
    for (const auto& entry : ipamConfig(network.options)) {
        if (!entry.is_object()) continue;
        std::string text = textOf(entry, "Subnet");
        if (entry.empty() || text.empty() || text.find(':') == std::string::npos) {
            chosen = entry;
            break;
        }
    }
    std::string subnetText = chosen ? textOf(*chosen, "Subnet") : "";
    if (!subnetText.empty()) {
        auto subnet = Subnet::parse(subnetText);
        if (!subnet) throw ContainerError(400, "invalid subnet " + subnetText + ": use a.b.c.d/n, n from 1 to 30");
        for (const auto& other : taken)
            if (subnet->overlaps(other))
                throw ContainerError(403, "invalid pool request: Pool overlaps with other one on this address space (" +
                                              other.description() + ")");
        IPv4 gateway{subnet->base + 1};
        if (std::string text = textOf(*chosen, "Gateway"); !text.empty()) {
            auto given = IPv4::parse(text);
            if (!given || !subnet->contains(*given)) throw ContainerError(400, "no matching subnet for gateway " + text);
            gateway = *given;
        }
        if (std::string text = textOf(*chosen, "IPRange"); !text.empty()) {
            auto range = Subnet::parse(text);
            if (!range || !subnet->contains(IPv4{range->base}) || range->prefix < subnet->prefix)
                throw ContainerError(400, "invalid ip range " + text + ": it must be inside the subnet " + subnet->description());
            network.ipRange = range;
        }
        if (vmNetwork && subnet->overlaps(*vmNetwork) && network.driver != "macvlan" && network.driver != "ipvlan" &&
            (subnet->prefix >= vmNetwork->prefix || vmNetwork->contains(gateway)))
            throw ContainerError(403, "invalid pool request: " + subnet->description() + " overlaps " + vmNetwork->description() +
                                          ", the container VM's own network: choose another subnet");
        network.subnet = subnet;
        network.gateway = gateway;
        return;
    }
    for (const auto& pool : Subnet::defaultPool()) {
        bool free = std::none_of(taken.begin(), taken.end(), [&](const Subnet& s) { return pool.overlaps(s); }) &&
                    std::none_of(reserved.begin(), reserved.end(), [&](const Subnet& s) { return pool.overlaps(s); });
        if (free) {
            network.subnet = pool;
            network.gateway = IPv4{pool.base + 1};
            return;
        }
    }
    throw ContainerError(403, "could not find an available, non-overlapping IPv4 address pool among the defaults to assign to the "
                              "network: remove networks you don't use (docker network prune)");
}

std::vector<Subnet> hostSubnets() {
    std::vector<Subnet> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
        uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        if (mask == 0 || mask == 0xFFFFFFFFu || (address >> 24) == 127) continue;
        out.push_back({address & mask, std::popcount(mask)});
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace brisel::containers
