// The container's name files (hosts, hostname, resolv.conf) and its legacy links.
#include "machine/containers/engine/DockerContainer.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/EngineText.h"

#include <functional>
#include <set>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

std::vector<std::string> texts(const json& object, const char* key) {
    std::vector<std::string> list;
    if (auto found = object.find(key); object.is_object() && found != object.end() && found->is_array())
        for (const auto& item : *found)
            if (item.is_string() && !item.get<std::string>().empty()) list.push_back(item.get<std::string>());
    return list;
}

std::string lastComponent(const std::string& part) {
    size_t slash = part.rfind('/');
    return slash == std::string::npos ? part : part.substr(slash + 1);
}

}  // namespace

std::vector<DockerContainer::LegacyLink> DockerContainer::legacyLinks(const std::vector<ContainerEndpoint>& endpoints, bool strict) const {
    json host = hostConfig();
    std::string mode = host.contains("NetworkMode") && host["NetworkMode"].is_string() ? host["NetworkMode"].get<std::string>() : "";
    if (!(mode.empty() || mode == "default" || mode == "bridge")) return {};
    if (std::none_of(endpoints.begin(), endpoints.end(), [](const ContainerEndpoint& e) { return e.networkName == "bridge"; })) return {};
    std::vector<LegacyLink> links;
    for (const auto& entry : texts(host, "Links")) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= entry.size()) {
            size_t end = entry.find(':', start);
            if (end == std::string::npos) end = entry.size();
            if (end > start) {
                std::string part = lastComponent(entry.substr(start, end - start));
                if (!part.empty()) parts.push_back(part);
            }
            start = end + 1;
        }
        if (parts.empty()) continue;
        std::string targetName = parts[0], alias = parts.size() > 1 ? parts[1] : parts[0];
        auto target = m_engine.lookUpContainer(targetName);
        if (!target || !target->isActive()) {
            if (strict)
                throw ContainerError(409, "Cannot link to a non running container: /" + targetName + " AS /" + name() + "/" + alias);
            continue;
        }
        auto theirs = target->endpoints();
        auto bridge = std::find_if(theirs.begin(), theirs.end(), [](const ContainerEndpoint& e) { return e.networkName == "bridge"; });
        if (bridge == theirs.end()) {
            if (strict) throw ContainerError(409, "Cannot link to /" + target->name() + ", as it does not belong to the default network");
            continue;
        }
        links.push_back({alias, target, bridge->address});
    }
    return links;
}

std::vector<std::string> DockerContainer::legacyLinkEnvironment(const std::vector<ContainerEndpoint>& endpoints) const {
    std::vector<LegacyLink> links;
    try {
        links = legacyLinks(endpoints, true);
    } catch (const ContainerError&) {
        return {};  // a link that can't be made gives no variables at all
    }
    std::vector<std::string> variables;
    for (const auto& link : links) {
        std::string prefix = link.alias;
        for (auto& c : prefix) c = c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
        json image = link.target->imageConfig();
        std::set<std::pair<int, std::string>, std::function<bool(const std::pair<int, std::string>&, const std::pair<int, std::string>&)>>
            ports([](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first < b.first;
                if ((a.second == "tcp") != (b.second == "tcp")) return a.second == "tcp";
                return a.second < b.second;
            });
        for (const json* source : {&link.target->config(), static_cast<const json*>(&image)})
            if (auto exposed = source->find("ExposedPorts"); source->is_object() && exposed != source->end() && exposed->is_object())
                for (const auto& [key, value] : exposed->items()) {
                    std::vector<std::string> parts;
                    size_t start = 0;
                    while (start <= key.size()) {
                        size_t end = key.find('/', start);
                        if (end == std::string::npos) end = key.size();
                        if (end > start) parts.push_back(key.substr(start, end - start));
                        start = end + 1;
                    }
                    if (parts.empty() || parts[0].size() > 5 ||
                        !std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
                        continue;
                    std::string protocol = parts.size() > 1 ? parts[1] : "tcp";
                    std::transform(protocol.begin(), protocol.end(), protocol.begin(), [](unsigned char c) { return char(std::tolower(c)); });
                    ports.insert({std::stoi(parts[0]), protocol});
                }
        std::string address = link.address.description();
        if (!ports.empty())
            variables.push_back(prefix + "_PORT=" + ports.begin()->second + "://" + address + ":" + std::to_string(ports.begin()->first));
        for (const auto& [port, protocol] : ports) {
            std::string upper = protocol;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
            std::string base = prefix + "_PORT_" + std::to_string(port) + "_" + upper;
            variables.push_back(base + "=" + protocol + "://" + address + ":" + std::to_string(port));
            variables.push_back(base + "_ADDR=" + address);
            variables.push_back(base + "_PORT=" + std::to_string(port));
            variables.push_back(base + "_PROTO=" + protocol);
        }
        variables.push_back(prefix + "_NAME=/" + name() + "/" + link.alias);
        std::vector<std::string> environment = texts(image, "Env");
        auto own = texts(link.target->config(), "Env");
        environment.insert(environment.end(), own.begin(), own.end());
        for (const auto& entry : environment) {
            size_t start = entry.find_first_not_of('=');
            if (start == std::string::npos) continue;
            size_t equals = entry.find('=', start);
            if (equals == std::string::npos || equals + 1 >= entry.size()) continue;
            std::string key = entry.substr(start, equals - start);
            if (key == "HOME" || key == "PATH") continue;
            variables.push_back(prefix + "_ENV_" + key + "=" + entry.substr(equals + 1));
        }
    }
    return variables;
}

std::string DockerContainer::hostsText(const std::vector<ContainerEndpoint>& endpoints, bool strict, IPv4 gateway) const {
    std::vector<std::string> lines = {"127.0.0.1\tlocalhost",  "::1\tlocalhost ip6-localhost ip6-loopback", "fe00::\tip6-localnet",
                                      "ff00::\tip6-mcastprefix", "ff02::1\tip6-allnodes",                      "ff02::2\tip6-allrouters"};
    for (const auto& link : legacyLinks(endpoints, strict))
        lines.push_back(link.address.description() + "\t" + link.alias + " " + link.target->id().substr(0, 12) + " " + link.target->name());
    for (const auto& entry : texts(hostConfig(), "ExtraHosts")) {
        size_t begin = entry.find_first_not_of(':');
        if (begin == std::string::npos) continue;
        size_t colon = entry.find(':', begin);
        if (colon == std::string::npos || colon + 1 >= entry.size()) continue;
        std::string host = entry.substr(begin, colon - begin), address = entry.substr(colon + 1);
        if (address == "host-gateway") address = gateway.description();
        lines.push_back(address + "\t" + host);
    }
    lines.push_back(gateway.description() + "\thost.docker.internal gateway.docker.internal");
    std::string full = hostname();
    if (auto domain = m_config.find("Domainname"); domain != m_config.end() && domain->is_string() && !domain->get<std::string>().empty())
        full += "." + domain->get<std::string>();
    std::string names = full;
    std::string shortName = full.substr(0, full.find('.'));
    if (!shortName.empty() && shortName != full) names += " " + shortName;
    if (endpoints.empty()) lines.push_back("127.0.0.1\t" + names);
    for (const auto& endpoint : endpoints) lines.push_back(endpoint.address.description() + "\t" + names);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

std::string DockerContainer::resolvConfScript(bool userNetwork) const {
    json host = hostConfig();
    auto servers = texts(host, "Dns"), search = texts(host, "DnsSearch"), options = texts(host, "DnsOptions");
    if (userNetwork && std::none_of(options.begin(), options.end(), [](const std::string& o) { return o.starts_with("ndots:"); }))
        options.push_back("ndots:0");
    std::string nameservers;
    if (userNetwork) {
        nameservers = "echo 'nameserver 127.0.0.11'";
    } else if (!servers.empty()) {
        nameservers = "printf 'nameserver %s\\n'";
        for (const auto& server : servers) nameservers += " " + shellQuoted(server);
    } else {
        nameservers = "grep '^nameserver' /etc/resolv.conf 2>/dev/null || echo 'nameserver 192.168.64.1'";
    }
    auto joined = [](const std::string& head, const std::vector<std::string>& words) {
        std::string text = head;
        for (size_t index = 0; index < words.size(); ++index) text += (index ? " " : "") + words[index];
        return text;
    };
    std::string searchPart = search.empty() ? "grep -m1 '^search ' /etc/resolv.conf 2>/dev/null || true" : "echo " + shellQuoted(joined("search ", search));
    std::string optionsPart = options.empty() ? "true" : "echo " + shellQuoted(joined("options ", options));
    // The VM's own resolv.conf is read only once its network is up (or after five seconds).
    bool readsVM = search.empty() || (!userNetwork && servers.empty());
    std::string wait = readsVM ? "for i in $(seq 100); do [ -e /run/brisel/net.ready ] && break; sleep 0.05; done; " : "";
    return wait + "{ " + nameservers + "; " + searchPart + "; " + optionsPart + "; } > $d/resolv.conf";
}

}  // namespace brisel::containers
