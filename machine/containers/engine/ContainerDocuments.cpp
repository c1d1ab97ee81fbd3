// What the container routes show of a container: its mounts, the list item, the inspect document,
// the status text and the list filters.
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/HealthState.h"

#include "machine/containers/api/DockerTime.h"
#include "machine/containers/engine/DockerEngine.h"
#include "machine/containers/engine/DockerNetwork.h"
#include "machine/containers/engine/DockerVolume.h"
#include "machine/containers/engine/EngineText.h"
#include "machine/containers/engine/SharedFolders.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageStore.h"

#include <algorithm>
#include <regex>
#include <set>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

constexpr const char* unsetTime = "0001-01-01T00:00:00Z";

const json* objectOf(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

bool isDockerSocket(const std::string& path) {
    return path == "/var/run/docker.sock" || path == "/run/docker.sock";
}

// "80/tcp" → (80, "tcp"); a port that doesn't read is 0.
std::pair<int, std::string> portKey(const std::string& key) {
    auto parts = splitNonEmpty(key, '/');
    int port = 0;
    if (!parts.empty()) {
        try {
            size_t used = 0;
            port = std::stoi(parts[0], &used);
            if (used != parts[0].size()) port = 0;
        } catch (const std::exception&) {
            port = 0;
        }
    }
    return {port, parts.size() > 1 ? parts[1] : "tcp"};
}

}  // namespace

json DockerContainer::Mount::inspectEntry() const {
    json entry = {{"Type", kind},
                  {"Source", given ? *given : source},
                  {"Destination", target},
                  {"Mode", readOnly ? "ro" : ""},
                  {"RW", !readOnly},
                  {"Propagation", kind == "bind" ? "rprivate" : ""}};
    if (name) {
        entry["Name"] = *name;
        entry["Driver"] = "local";
    }
    return entry;
}

std::vector<DockerContainer::Mount> DockerContainer::makeMounts(bool includeVolumesFrom, const json* knownImageConfig) const {
    auto host = hostConfig();
    std::vector<Mount> mounts;
    std::set<std::string> targets;
    auto add = [&](Mount mount) {
        if (targets.insert(mount.target).second) mounts.push_back(std::move(mount));
    };
    auto bindSource = [&](const std::string& given) {
        if (isDockerSocket(given) || m_engine.isEngineSocket(given)) return std::string("/run/docker.sock");
        return SharedFolders::resolvePath(given).string();
    };
    auto volumeSource = [](const std::string& name, const std::optional<std::string>& subpath) {
        return "/data/volumes/" + name + "/_data" + (subpath ? "/" + *subpath : "");
    };
    if (auto binds = host.find("Binds"); binds != host.end() && binds->is_array())
        for (const auto& bind : *binds) {
            if (!bind.is_string()) continue;
            auto parts = splitNonEmpty(bind.get<std::string>(), ':');
            std::string options;
            if (parts.size() >= 3) options = parts.back();
            if (parts.size() < 2) continue;
            auto flags = splitNonEmpty(options, ',');
            bool readOnly = std::find(flags.begin(), flags.end(), "ro") != flags.end();
            if (parts[0].starts_with("/"))
                add({"bind", bindSource(parts[0]), parts[1], readOnly, std::nullopt, {}, parts[0], std::nullopt});
            else
                add({"volume", volumeSource(parts[0], std::nullopt), parts[1], readOnly, parts[0], {}, std::nullopt, std::nullopt});
        }
    if (auto list = host.find("Mounts"); list != host.end() && list->is_array())
        for (size_t index = 0; index < list->size(); ++index) {
            const auto& entry = (*list)[index];
            if (!entry.is_object() || !entry.contains("Target") || !entry["Target"].is_string()) continue;
            std::string target = entry["Target"].get<std::string>();
            bool readOnly = entry.contains("ReadOnly") && entry["ReadOnly"].is_boolean() && entry["ReadOnly"].get<bool>();
            std::string type = textOf(entry, "Type");
            std::string source = textOf(entry, "Source");
            if (type == "bind") {
                add({"bind", bindSource(source), target, readOnly, std::nullopt, {}, source, std::nullopt});
            } else if (type == "volume") {
                std::string name = source.empty() ? anonymousVolumeName("mount" + std::to_string(index) + ":" + target) : source;
                std::optional<std::string> subpath;
                if (auto options = objectOf(entry, "VolumeOptions"); options && !textOf(*options, "Subpath").empty())
                    subpath = textOf(*options, "Subpath");
                add({"volume", volumeSource(name, subpath), target, readOnly, name, {}, std::nullopt, subpath});
            } else if (type == "image") {
                if (!entry.contains("Source") || !entry["Source"].is_string()) continue;
                auto image = m_engine.images().find(source);
                if (!image) continue;
                std::optional<std::string> subpath;
                if (auto options = objectOf(entry, "ImageOptions"); options && !textOf(*options, "Subpath").empty())
                    subpath = textOf(*options, "Subpath");
                add({"image", "/data/images/" + image->imageKey() + "/rootfs" + (subpath ? "/" + *subpath : ""), target, true,
                     std::nullopt, {}, source, subpath});
            } else if (type == "tmpfs") {
                std::vector<std::string> options = {"nosuid", "nodev", "mode=1777"};
                if (auto tmpfs = objectOf(entry, "TmpfsOptions"); tmpfs && tmpfs->contains("SizeBytes") &&
                                                                  (*tmpfs)["SizeBytes"].is_number_integer())
                    options.push_back("size=" + std::to_string((*tmpfs)["SizeBytes"].get<int64_t>()));
                add({"tmpfs", "tmpfs", target, readOnly, std::nullopt, options, std::nullopt, std::nullopt});
            }
        }
    if (auto tmpfs = objectOf(host, "Tmpfs"))
        for (const auto& [target, value] : tmpfs->items()) {
            std::vector<std::string> options = {"nosuid", "nodev", "tmpcopyup"};
            if (value.is_string())
                for (const auto& option : splitNonEmpty(value.get<std::string>(), ','))
                    if (option != "rw") options.push_back(option);
            add({"tmpfs", "tmpfs", target, false, std::nullopt, options, std::nullopt, std::nullopt});
        }
    if (includeVolumesFrom)
        if (auto from = host.find("VolumesFrom"); from != host.end() && from->is_array())
            for (const auto& item : *from) {
                if (!item.is_string()) continue;
                auto parts = splitNonEmpty(item.get<std::string>(), ':');
                if (parts.empty()) continue;
                std::string reference = parts[0].starts_with("/") ? parts[0].substr(1) : parts[0];
                auto other = m_engine.lookUpContainer(reference);
                if (!other || other.get() == this) continue;
                bool readOnly = parts.size() > 1 && parts[1] == "ro";
                for (auto mount : other->makeMounts(false))
                    if (mount.kind == "volume" || mount.kind == "bind") {
                        mount.readOnly = mount.readOnly || readOnly;
                        add(mount);
                    }
            }
    json found = knownImageConfig ? json() : imageConfig();
    const json& image = knownImageConfig ? *knownImageConfig : found;
    std::vector<std::string> declared;
    for (const json* source : {&m_config, &image})
        if (auto volumes = objectOf(*source, "Volumes"))
            for (const auto& [path, value] : volumes->items()) declared.push_back(path);
    std::sort(declared.begin(), declared.end());
    for (const auto& path : declared)
        if (!targets.count(path)) {
            std::string name = anonymousVolumeName(path);
            add({"volume", volumeSource(name, std::nullopt), path, false, name, {}, std::nullopt, std::nullopt});
        }
    return mounts;
}

std::vector<DockerContainer::VolumeUse> DockerContainer::volumeUses() const {
    auto host = hostConfig();
    std::set<std::string> anonymous;
    if (auto map = objectOf(host, "BriselAnonymousVolumes"))
        for (const auto& [key, value] : map->items())
            if (value.is_string()) anonymous.insert(value.get<std::string>());
    std::map<std::string, std::map<std::string, std::string>> labels;
    if (auto list = host.find("Mounts"); list != host.end() && list->is_array())
        for (const auto& entry : *list) {
            if (textOf(entry, "Type") != "volume" || textOf(entry, "Source").empty()) continue;
            auto options = objectOf(entry, "VolumeOptions");
            auto given = options ? objectOf(*options, "Labels") : nullptr;
            if (!given || !std::all_of(given->begin(), given->end(), [](const json& v) { return v.is_string(); })) continue;
            for (const auto& [key, value] : given->items()) labels[textOf(entry, "Source")][key] = value.get<std::string>();
        }
    std::vector<VolumeUse> uses;
    for (const auto& mount : makeMounts())
        if (mount.kind == "volume" && mount.name)
            uses.push_back({*mount.name, labels[*mount.name], anonymous.count(*mount.name) > 0});
    return uses;
}

std::string DockerContainer::humanDuration(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    if (seconds < 1) return "Less than a second";
    if (seconds == 1) return "1 second";
    if (seconds < 60) return std::to_string(seconds) + " seconds";
    if (seconds < 120) return "About a minute";
    if (seconds < 3600) return std::to_string(seconds / 60) + " minutes";
    if (seconds < 7200) return "About an hour";
    if (seconds < 86400) return std::to_string(seconds / 3600) + " hours";
    return std::to_string(seconds / 86400) + " days";
}

std::string DockerContainer::statusText() const {
    auto snapshot = stateSnapshot();
    auto now = std::chrono::system_clock::now();
    auto since = [&](const std::optional<std::chrono::system_clock::time_point>& time) {
        return humanDuration(time.value_or(now), now);
    };
    switch (snapshot.state) {
    case State::created: return "Created";
    case State::running: {
        std::string health;
        {
            std::lock_guard guard(m_health->lock);
            if (m_health->current == "starting") health = " (health: starting)";
            else if (!m_health->current.empty()) health = " (" + m_health->current + ")";
        }
        return "Up " + since(snapshot.startedAt) + health;
    }
    case State::paused: return "Up " + since(snapshot.startedAt) + " (Paused)";
    case State::restarting:
        return "Restarting (" + std::to_string(snapshot.exitCode) + ") " + since(snapshot.finishedAt) + " ago";
    case State::removing: return "Removal In Progress";
    case State::exited:
    case State::dead: break;
    }
    return "Exited (" + std::to_string(snapshot.exitCode) + ") " + since(snapshot.finishedAt) + " ago";
}

json DockerContainer::networksDocument() const {
    std::map<std::string, std::vector<std::string>> networks;
    std::map<std::string, json> settings;
    {
        std::lock_guard guard(m_stateLock);
        networks = m_networks;
        settings = m_endpointConfigs;
    }
    std::string ownName = name();
    json document = json::object();
    for (const auto& [networkName, aliases] : networks) {
        json given = settings.count(networkName) ? settings[networkName] : json::object();
        auto value = [&](const char* key) { return given.contains(key) ? given[key] : json(nullptr); };
        auto network = m_engine.networkMatching(networkName);
        json dnsNames = nullptr;
        if (network && !network->isPredefined) {
            std::vector<std::string> names;
            for (const auto& candidate : std::vector<std::vector<std::string>>{{ownName}, aliases, {m_id.substr(0, 12), hostname()}})
                for (const auto& text : candidate)
                    if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
            if (!names.empty()) dnsNames = names;
        }
        document[networkName] = {
            {"IPAMConfig", value("IPAMConfig")},
            {"Links", value("Links")},
            {"Aliases", aliases.empty() ? json(nullptr) : json(aliases)},
            {"MacAddress", textOf(given, "MacAddress")},
            {"DriverOpts", value("DriverOpts")},
            {"GwPriority", given.contains("GwPriority") && given["GwPriority"].is_number_integer() ? given["GwPriority"] : json(0)},
            {"NetworkID", network ? network->id : networkName},
            {"EndpointID", ""},
            {"Gateway", ""},
            {"IPAddress", ""},
            {"IPPrefixLen", 0},
            {"IPv6Gateway", ""},
            {"GlobalIPv6Address", ""},
            {"GlobalIPv6PrefixLen", 0},
            {"DNSNames", dnsNames},
        };
    }
    return document;
}

json DockerContainer::listItem() const {
    auto image = findImage();
    json imageConfig = image ? image->config() : json::object();
    std::string command;
    if (image)
        for (const auto& argument : processArguments(imageConfig)) command += (command.empty() ? "" : " ") + argument;
    auto snapshot = stateSnapshot();
    json ports = json::array();
    {
        std::lock_guard guard(m_stateLock);
        for (const auto& [key, bindings] : m_ports) {
            auto [privatePort, type] = portKey(key);
            for (const auto& binding : bindings)
                for (const char* ip : binding.ip.empty() ? std::vector<const char*>{"0.0.0.0", "::"}
                                                         : std::vector<const char*>{binding.ip.c_str()})
                    ports.push_back({{"IP", ip}, {"PrivatePort", privatePort}, {"PublicPort", binding.port}, {"Type", type}});
        }
        if (m_state == State::running || m_state == State::paused) {
            std::set<std::string> exposed;
            for (const json* source : {&m_config, static_cast<const json*>(&imageConfig)})
                if (auto keys = objectOf(*source, "ExposedPorts"))
                    for (const auto& [key, value] : keys->items())
                        if (!m_ports.count(key)) exposed.insert(key);
            for (const auto& key : exposed) {
                auto [privatePort, type] = portKey(key);
                ports.push_back({{"PrivatePort", privatePort}, {"Type", type}});
            }
        }
    }
    json mounts = json::array();
    for (const auto& mount : makeMounts(true, &imageConfig)) mounts.push_back(mount.inspectEntry());
    json host = hostConfig();
    std::string mode = host.contains("NetworkMode") && host["NetworkMode"].is_string() ? host["NetworkMode"].get<std::string>()
                                                                                      : "bridge";
    auto labels = objectOf(m_config, "Labels");
    return {{"Id", m_id},
            {"Names", {"/" + name()}},
            {"Image", m_image},
            {"ImageID", m_imageID},
            {"Command", command},
            {"Created", std::chrono::duration_cast<std::chrono::seconds>(m_created.time_since_epoch()).count()},
            {"Ports", ports},
            {"Labels", labels ? *labels : json::object()},
            {"State", stateName(snapshot.state)},
            {"Status", statusText()},
            {"HostConfig", {{"NetworkMode", mode}}},
            {"NetworkSettings", {{"Networks", networksDocument()}}},
            {"Mounts", mounts}};
}

json DockerContainer::inspectDocument() const {
    auto image = findImage();
    json imageConfig = image ? image->config() : json::object();
    auto arguments = image ? processArguments(imageConfig) : std::vector<std::string>();
    auto snapshot = stateSnapshot();
    auto time = [](const std::optional<std::chrono::system_clock::time_point>& value) {
        return value ? dockerTime(*value) : std::string(unsetTime);
    };
    json state = {{"Status", stateName(snapshot.state)},
                  {"Running", snapshot.state == State::running || snapshot.state == State::paused},
                  {"Paused", snapshot.state == State::paused},
                  {"Restarting", snapshot.state == State::restarting},
                  {"OOMKilled", false},
                  {"Dead", snapshot.state == State::dead},
                  {"Pid", snapshot.pid},
                  {"ExitCode", snapshot.exitCode},
                  {"Error", snapshot.errorMessage},
                  {"StartedAt", time(snapshot.startedAt)},
                  {"FinishedAt", time(snapshot.finishedAt)}};
    {
        std::lock_guard guard(m_health->lock);
        if (auto health = m_health->document()) state["Health"] = *health;
    }

    json config = m_config;
    if (image) {
        auto [entrypoint, command] = entrypointAndCmd(imageConfig);
        config["Env"] = processEnvironment(imageConfig, {});
        config["Cmd"] = command ? json(*command) : json(nullptr);
        config["Entrypoint"] = entrypoint ? json(*entrypoint) : json(nullptr);
        std::string directory = workingDirectory(imageConfig);
        config["WorkingDir"] = directory == "/" ? textOf(imageConfig, "WorkingDir") : directory;
        json labels = json::object();
        for (const auto& [key, value] : image->labels()) labels[key] = value;
        if (auto own = objectOf(m_config, "Labels"))
            for (const auto& [key, value] : own->items()) labels[key] = value;
        config["Labels"] = labels;
        std::string user = textOf(m_config, "User");
        config["User"] = !user.empty() ? json(user) : (imageConfig.contains("User") ? imageConfig["User"] : json(""));
        for (const char* key : {"ExposedPorts", "Volumes"}) {
            json merged = json::object();
            for (const json* source : {static_cast<const json*>(&imageConfig), &m_config})
                if (auto object = objectOf(*source, key))
                    for (const auto& [name, value] : object->items()) merged[name] = value;
            config[key] = merged;
        }
        for (const char* key : {"StopSignal", "Healthcheck"})
            if (!m_config.contains(key) && imageConfig.contains(key)) config[key] = imageConfig[key];
    }
    for (const char* key : {"Hostname", "Domainname", "User", "WorkingDir"})
        if (!config.contains(key)) config[key] = "";
    for (const char* key : {"AttachStdin", "AttachStdout", "AttachStderr", "Tty", "OpenStdin", "StdinOnce"})
        if (!config.contains(key)) config[key] = false;
    config["Hostname"] = hostname();
    config["Image"] = m_image;

    json host = hostConfig();
    host.erase("BriselAnonymousVolumes");
    json logConfig = objectOf(host, "LogConfig") ? host["LogConfig"] : json::object();
    if (textOf(logConfig, "Type").empty()) logConfig["Type"] = "json-file";
    if (!logConfig.contains("Config") || logConfig["Config"].is_null()) logConfig["Config"] = json::object();
    host["LogConfig"] = logConfig;
    if (textOf(host, "Runtime").empty()) host["Runtime"] = "runc";
    if (!host.contains("NetworkMode")) host["NetworkMode"] = "bridge";
    if (!host.contains("RestartPolicy")) host["RestartPolicy"] = {{"Name", "no"}, {"MaximumRetryCount", 0}};
    for (const char* key : {"Memory", "MemorySwap", "NanoCpus", "CpuShares", "CpuQuota", "CpuPeriod", "ShmSize"})
        if (!host.contains(key)) host[key] = 0;
    for (const char* key : {"Privileged", "PublishAllPorts", "ReadonlyRootfs", "AutoRemove"})
        if (!host.contains(key)) host[key] = false;
    if (!host.contains("PortBindings")) host["PortBindings"] = json::object();

    json mounts = json::array();
    for (const auto& mount : makeMounts(true, &imageConfig)) mounts.push_back(mount.inspectEntry());
    std::string folder = "/data/containers/" + m_id;
    json networkSettings = {{"Bridge", ""},
                            {"SandboxID", ""},
                            {"SandboxKey", ""},
                            {"Ports", json::object()},
                            {"HairpinMode", false},
                            {"LinkLocalIPv6Address", ""},
                            {"LinkLocalIPv6PrefixLen", 0},
                            {"SecondaryIPAddresses", nullptr},
                            {"SecondaryIPv6Addresses", nullptr},
                            {"EndpointID", ""},
                            {"Gateway", ""},
                            {"GlobalIPv6Address", ""},
                            {"GlobalIPv6PrefixLen", 0},
                            {"IPAddress", ""},
                            {"IPPrefixLen", 0},
                            {"IPv6Gateway", ""},
                            {"MacAddress", ""},
                            {"Networks", networksDocument()}};
    return {{"Id", m_id},
            {"Created", dockerTime(m_created)},
            {"Path", arguments.empty() ? "" : arguments.front()},
            {"Args", arguments.empty() ? json::array() : json(std::vector<std::string>(arguments.begin() + 1, arguments.end()))},
            {"State", state},
            {"Image", m_imageID},
            {"ResolvConfPath", folder + "/resolv.conf"},
            {"HostnamePath", folder + "/hostname"},
            {"HostsPath", folder + "/hosts"},
            {"LogPath", logFile().string()},
            {"Name", "/" + name()},
            {"RestartCount", snapshot.restartCount},
            {"Driver", "overlayfs"},
            {"Platform", "linux"},
            {"MountLabel", ""},
            {"ProcessLabel", ""},
            {"AppArmorProfile", ""},
            {"ExecIDs", snapshot.execIDs.empty() ? json(nullptr) : json(snapshot.execIDs)},
            {"HostConfig", host},
            {"GraphDriver",
             {{"Name", "overlayfs"},
              {"Data", {{"UpperDir", folder + "/upper"}, {"WorkDir", folder + "/work"}, {"MergedDir", folder + "/rootfs"}}}}},
            {"Mounts", mounts},
            {"Config", config},
            {"NetworkSettings", networkSettings}};
}

bool DockerContainer::matches(const std::map<std::string, std::vector<std::string>>& filters) const {
    if (filters.empty()) return true;
    auto snapshot = stateSnapshot();
    auto any = [&](const char* filter, const std::function<bool(const std::string&)>& test) {
        auto found = filters.find(filter);
        return found == filters.end() || std::any_of(found->second.begin(), found->second.end(), test);
    };
    std::string ownName = name();
    auto networks = this->networks();
    if (!any("id", [&](const std::string& value) { return m_id.starts_with(value); })) return false;
    if (!any("name", [&](const std::string& value) {
            std::string pattern = value.starts_with("/") ? value.substr(1) : value;
            try {
                return std::regex_search(ownName, std::regex(pattern, std::regex::ECMAScript));
            } catch (const std::regex_error&) {
                return false;
            }
        }))
        return false;
    if (!any("status", [&](const std::string& value) { return value == stateName(snapshot.state); })) return false;
    if (!any("exited", [&](const std::string& value) {
            return snapshot.state == State::exited && value == std::to_string(snapshot.exitCode);
        }))
        return false;
    if (!any("ancestor", [&](const std::string& value) {
            if (value == m_image) return true;
            auto image = m_engine.images().find(value);
            return image && image->id == m_imageID;
        }))
        return false;
    if (!any("network", [&](const std::string& value) { return networks.count(value) > 0; })) return false;
    if (filters.count("volume")) {
        auto mounts = makeMounts();
        if (!any("volume", [&](const std::string& value) {
                return std::any_of(mounts.begin(), mounts.end(), [&](const Mount& mount) {
                    return (mount.kind == "volume" && mount.name == value) || mount.target == value;
                });
            }))
            return false;
    }
    // No health checks run in this engine: every container's health reads "none".
    if (!any("health", [&](const std::string& value) { return value == "none"; })) return false;
    if (auto labels = filters.find("label"); labels != filters.end()) {
        std::map<std::string, std::string> merged;
        if (auto image = findImage()) merged = image->labels();
        if (auto own = objectOf(m_config, "Labels"))
            for (const auto& [key, value] : own->items())
                if (value.is_string()) merged[key] = value.get<std::string>();
        if (!matchesLabelFilter(merged, labels->second)) return false;
    }
    return true;
}

}  // namespace brisel::containers
