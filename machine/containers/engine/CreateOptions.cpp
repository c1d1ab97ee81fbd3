#include "machine/containers/engine/CreateOptions.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/IPv4.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/EngineText.h"
#include "machine/containers/engine/SharedFolders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace brisel::containers {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

}  // namespace

void CreateOptions::validateHostConfig(const json& host, const std::function<bool(const std::string&)>& isEngineSocket) {
    if (!host.is_object()) return;
    static const char* logDrivers[] = {"json-file", "local", "none",    "syslog", "journald",  "gelf",
                                       "fluentd",   "awslogs", "splunk", "gcplogs", "logentries"};
    if (auto log = host.find("LogConfig"); log != host.end() && log->is_object()) {
        std::string type = textOf(*log, "Type");
        if (!type.empty() && std::find(std::begin(logDrivers), std::end(logDrivers), type) == std::end(logDrivers))
            throw ContainerError(400, "logger: no log driver named '" + type + "' is registered");
    }
    std::string runtime = textOf(host, "Runtime");
    if (!runtime.empty() && runtime != "runc" && runtime != "crun")
        throw ContainerError(400, "unknown or invalid runtime name: " + runtime);
    struct Source {
        std::string path;
        bool fromBinds;
    };
    std::vector<Source> sources;
    if (auto binds = host.find("Binds"); binds != host.end() && binds->is_array() &&
                                         std::all_of(binds->begin(), binds->end(), [](const json& b) { return b.is_string(); }))
        for (const auto& bind : *binds) {
            std::string text = bind.get<std::string>();
            auto parts = splitNonEmpty(text, ':');
            if (parts.size() < 2) throw ContainerError(400, "invalid bind or volume: '" + text + "'");
            if (parts[0].starts_with("/")) sources.push_back({parts[0], true});
        }
    if (auto mounts = host.find("Mounts"); mounts != host.end() && mounts->is_array())
        for (const auto& mount : *mounts) {
            if (!mount.is_object() || mount.empty() || textOf(mount, "Type") != "bind") continue;
            std::string source = textOf(mount, "Source");
            if (!source.starts_with("/"))
                throw ContainerError(400, "invalid mount config for type \"bind\": field Source must not be empty");
            sources.push_back({source, false});
        }
    for (const auto& source : sources) {
        if (source.path == "/var/run/docker.sock" || source.path == "/run/docker.sock") continue;
        if (isEngineSocket && isEngineSocket(source.path)) continue;
        auto [resolved, shared] = SharedFolders::sharedPath(source.path);
        if (!shared)
            throw ContainerError(400, "Mounts denied: the path " + source.path +
                                          " isn't shared with Brisel's container VM. Containers can use folders in your home "
                                          "folder, /tmp and your temporary folder: move the files to one of them, or bind a "
                                          "folder there.");
        std::error_code error;
        if (fs::exists(fs::symlink_status(resolved, error))) continue;
        if (!source.fromBinds)
            throw ContainerError(400, "invalid mount config for type \"bind\": bind source path does not exist: " + source.path);
        fs::create_directories(resolved);  // its filesystem_error ends the request
    }
}

bool CreateOptions::isValidMACAddress(const std::string& text) {
    if (text.empty()) return true;
    auto parts = splitNonEmpty(text, ':');
    if (parts.size() != 6) return false;
    for (const auto& part : parts)
        if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
            !std::isxdigit(static_cast<unsigned char>(part[1])))
            return false;
    return (std::stoi(parts[0], nullptr, 16) & 1) == 0;
}

void CreateOptions::validateMACAddress(const std::string& text) {
    if (!isValidMACAddress(text)) throw ContainerError(400, "invalid MAC address: " + text);
}

void CreateOptions::validateEndpointSettings(const json& settings, const DockerNetwork& network) {
    if (!settings.is_object()) return;
    validateMACAddress(textOf(settings, "MacAddress"));
    if (auto aliases = settings.find("Aliases");
        network.isPredefined && aliases != settings.end() && aliases->is_array() && !aliases->empty())
        throw ContainerError(400, "network-scoped alias is supported only for containers in user defined networks");
    auto ipam = settings.find("IPAMConfig");
    if (ipam == settings.end() || !ipam->is_object()) return;
    std::string address = textOf(*ipam, "IPv4Address");
    if (address.empty()) return;
    if (network.isPredefined)
        throw ContainerError(400, "invalid endpoint settings:\nuser specified IP address is supported on user defined networks only");
    bool configured = false;
    if (auto options = network.options.find("IPAM"); options != network.options.end() && options->is_object())
        if (auto config = options->find("Config"); config != options->end() && config->is_array())
            configured = std::any_of(config->begin(), config->end(), [](const json& entry) { return !textOf(entry, "Subnet").empty(); });
    if (!configured)
        throw ContainerError(400, "invalid endpoint settings:\nuser specified IP address is supported only when connecting to "
                                  "networks with user configured subnets");
    auto parsed = IPv4::parse(address);
    if (!parsed || !network.subnet || !network.subnet->contains(*parsed))
        throw ContainerError(400, "invalid endpoint settings:\nno configured subnet or ip-range contain the IP address " + address);
}

std::string CreateOptions::randomContainerName() {
    static const std::array<const char*, 20> adjectives = {"brave", "calm",  "eager", "fancy", "gentle", "happy", "jolly",
                                                           "keen",  "lively", "merry", "nice", "proud",  "quiet", "sharp",
                                                           "swift", "tender", "vivid", "witty", "zen",   "bold"};
    static const std::array<const char*, 20> surnames = {"curie",   "lovelace", "turing",  "hopper",  "noether",
                                                         "euler",   "gauss",    "darwin",  "newton",  "kepler",
                                                         "galileo", "faraday",  "maxwell", "hamilton", "ritchie",
                                                         "thompson", "knuth",   "dijkstra", "shannon", "babbage"};
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, 19);
    return std::string(adjectives[pick(device)]) + "_" + surnames[pick(device)];
}

bool CreateOptions::isValidName(const std::string& name) {
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0])) || static_cast<unsigned char>(name[0]) > 127) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 128 && (std::isalnum(u) || c == '_' || c == '.' || c == '-');
    });
}

}  // namespace brisel::containers
