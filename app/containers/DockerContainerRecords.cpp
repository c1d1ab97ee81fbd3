#include "app/containers/DockerContainerRecords.h"

#include "app/containers/DockerRecordCoding.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

namespace brisel {

using namespace dockercoding;

namespace {

DockerContainerSummary::Port decodePort(const JSONRecord& r) {
    return {r.optionalString("IP"), r.optionalInteger("PrivatePort"), r.optionalInteger("PublicPort"),
            r.optionalString("Type")};
}

DockerContainerSummary::Mount decodeMount(const JSONRecord& r) {
    return {r.optionalString("Type"), r.optionalString("Name"), r.optionalString("Source"),
            r.optionalString("Destination"), r.optionalBoolean("RW")};
}

DockerContainerSummary::HostConfig decodeHostConfig(const JSONRecord& r) {
    DockerContainerSummary::HostConfig config;
    config.networkMode = r.optionalString("NetworkMode");
    config.restartPolicy = optionalRecord(r, "RestartPolicy", [](const JSONRecord& policy) {
        return DockerContainerSummary::HostConfig::RestartPolicy{policy.optionalString("Name"),
                                                                 policy.optionalInteger("MaximumRetryCount")};
    });
    config.autoRemove = r.optionalBoolean("AutoRemove");
    return config;
}

DockerContainerSummary::Network decodeNetwork(const JSONRecord& r) {
    return {r.optionalString("NetworkID"), r.optionalString("IPAddress"), r.optionalString("Gateway"),
            r.optionalString("MacAddress")};
}

nlohmann::json encodePort(const DockerContainerSummary::Port& port) {
    nlohmann::json out = nlohmann::json::object();
    put(out, "IP", port.ip);
    put(out, "PrivatePort", port.privatePort);
    put(out, "PublicPort", port.publicPort);
    put(out, "Type", port.type);
    return out;
}

nlohmann::json encodeMount(const DockerContainerSummary::Mount& mount) {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Type", mount.type);
    put(out, "Name", mount.name);
    put(out, "Source", mount.source);
    put(out, "Destination", mount.destination);
    put(out, "RW", mount.rw);
    return out;
}

nlohmann::json encodeHostConfig(const DockerContainerSummary::HostConfig& config) {
    nlohmann::json out = nlohmann::json::object();
    put(out, "NetworkMode", config.networkMode);
    if (config.restartPolicy) {
        nlohmann::json policy = nlohmann::json::object();
        put(policy, "Name", config.restartPolicy->name);
        put(policy, "MaximumRetryCount", config.restartPolicy->maximumRetryCount);
        out["RestartPolicy"] = policy;
    }
    put(out, "AutoRemove", config.autoRemove);
    return out;
}

nlohmann::json encodeNetwork(const DockerContainerSummary::Network& network) {
    nlohmann::json out = nlohmann::json::object();
    put(out, "NetworkID", network.networkID);
    put(out, "IPAddress", network.ipAddress);
    put(out, "Gateway", network.gateway);
    put(out, "MacAddress", network.macAddress);
    return out;
}

template <class T, class Encode>
nlohmann::json encodeMap(const DockerMap<T>& map, Encode encode) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : map) out[key] = encode(value);
    return out;
}

template <class T, class Encode>
nlohmann::json encodeList(const std::vector<T>& list, Encode encode) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& value : list) out.push_back(encode(value));
    return out;
}

nlohmann::json encodeEmptyMap(const DockerMap<DockerEmpty>& map) {
    return encodeMap(map, [](const DockerEmpty&) { return nlohmann::json::object(); });
}

// "Cmd" and "Entrypoint": a list of texts, or one text that stands for a list of itself.
std::optional<std::vector<std::string>> commandList(const JSONRecord& r, std::string_view key) {
    const nlohmann::json* value = r.find(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
    return r.strings(key);
}

}  // namespace

DockerContainerSummary DockerContainerSummary::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerContainerSummary s;
    s.id = r.optionalString("Id");
    s.names = optionalStrings(r, "Names");
    s.image = r.optionalString("Image");
    s.imageID = r.optionalString("ImageID");
    s.command = r.optionalString("Command");
    s.created = r.optionalInteger("Created");
    s.state = r.optionalString("State");
    s.labels = optionalTextMap(r, "Labels");
    s.ports = optionalRecords(r, "Ports", decodePort);
    s.mounts = optionalRecords(r, "Mounts", decodeMount);
    s.hostConfig = optionalRecord(r, "HostConfig", decodeHostConfig);
    s.networkSettings = optionalRecord(r, "NetworkSettings", [](const JSONRecord& settings) {
        return NetworkSettings{optionalRecordMap(settings, "Networks", decodeNetwork)};
    });
    s.status = r.optionalString("Status");
    return s;
}

std::vector<DockerContainerSummary> DockerContainerSummary::decodeList(const nlohmann::json& value) {
    if (!value.is_array()) throw JSONRecord::Failure(JSONRecord::Kind::typeMismatch, "", "The container list isn't a list.");
    std::vector<DockerContainerSummary> list;
    for (const nlohmann::json& element : value) list.push_back(decode(element));
    return list;
}

nlohmann::json DockerContainerSummary::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Id", id);
    put(out, "Names", names);
    put(out, "Image", image);
    put(out, "ImageID", imageID);
    put(out, "Command", command);
    put(out, "Created", created);
    put(out, "State", state);
    put(out, "Labels", labels);
    if (ports) out["Ports"] = encodeList(*ports, encodePort);
    if (mounts) out["Mounts"] = encodeList(*mounts, encodeMount);
    if (hostConfig) out["HostConfig"] = encodeHostConfig(*hostConfig);
    if (networkSettings) {
        nlohmann::json settings = nlohmann::json::object();
        if (networkSettings->networks) settings["Networks"] = encodeMap(*networkSettings->networks, encodeNetwork);
        out["NetworkSettings"] = settings;
    }
    put(out, "Status", status);
    return out;
}

DockerContainerDetails::Config DockerContainerDetails::Config::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    Config c;
    // Two keys are read leniently: engines and images differ in what they put there, and neither is
    // worth losing the whole container over.
    if (const nlohmann::json* hostname = r.find("Hostname"); hostname && hostname->is_string())
        c.hostname = hostname->get<std::string>();
    c.cmd = commandList(r, "Cmd");
    c.entrypoint = commandList(r, "Entrypoint");
    c.image = r.optionalString("Image");
    c.exposedPorts = optionalEmptyMap(r, "ExposedPorts");
    c.env = optionalStrings(r, "Env");
    c.labels = optionalTextMap(r, "Labels");
    c.workingDir = r.optionalString("WorkingDir");
    c.tty = r.optionalBoolean("Tty");
    c.user = r.optionalString("User");
    if (const nlohmann::json* volumes = r.find("Volumes"); volumes && volumes->is_object())
        c.volumes = optionalEmptyMap(r, "Volumes");
    return c;
}

nlohmann::json DockerContainerDetails::Config::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Hostname", hostname);
    put(out, "Cmd", cmd);
    put(out, "Entrypoint", entrypoint);
    put(out, "Image", image);
    if (exposedPorts) out["ExposedPorts"] = encodeEmptyMap(*exposedPorts);
    put(out, "Env", env);
    put(out, "Labels", labels);
    put(out, "WorkingDir", workingDir);
    put(out, "Tty", tty);
    put(out, "User", user);
    if (volumes) out["Volumes"] = encodeEmptyMap(*volumes);
    return out;
}

DockerContainerDetails DockerContainerDetails::decode(const nlohmann::json& value) {
    const JSONRecord r(value, answerSource);
    DockerContainerDetails d;
    d.id = r.optionalString("Id");
    d.name = r.optionalString("Name");
    d.created = r.optionalString("Created");
    d.image = r.optionalString("Image");
    d.state = optionalRecord(r, "State", [](const JSONRecord& s) {
        State state;
        state.status = s.optionalString("Status");
        state.running = s.optionalBoolean("Running");
        state.paused = s.optionalBoolean("Paused");
        state.restarting = s.optionalBoolean("Restarting");
        state.exitCode = s.optionalInteger("ExitCode");
        state.error = s.optionalString("Error");
        state.startedAt = s.optionalString("StartedAt");
        state.finishedAt = s.optionalString("FinishedAt");
        state.health = optionalRecord(s, "Health", [](const JSONRecord& h) { return State::Health{h.optionalString("Status")}; });
        return state;
    });
    if (r.has("Config")) {
        r.record("Config");  // an object, or the details fail
        d.config = Config::decode(r.value("Config"));
    }
    d.hostConfig = optionalRecord(r, "HostConfig", decodeHostConfig);
    d.mounts = optionalRecords(r, "Mounts", decodeMount);
    d.restartCount = r.optionalInteger("RestartCount");
    d.networkSettings = optionalRecord(r, "NetworkSettings", [](const JSONRecord& n) {
        NetworkSettings settings;
        if (n.has("Ports")) {
            const nlohmann::json& ports = n.value("Ports");
            if (!ports.is_object()) n.fail(JSONRecord::Kind::typeMismatch, "Ports", "“Ports” isn't an object.");
            settings.ports.emplace();
            for (const auto& [port, bindings] : ports.items()) {
                if (bindings.is_null()) {
                    (*settings.ports)[port] = std::nullopt;
                    continue;
                }
                const JSONRecord holder(ports, answerSource, n.pathOf("Ports"));
                (*settings.ports)[port] = *optionalRecords(holder, port, [](const JSONRecord& b) {
                    return NetworkSettings::PortBinding{b.optionalString("HostIp"), b.optionalString("HostPort")};
                });
            }
        }
        settings.networks = optionalRecordMap(n, "Networks", decodeNetwork);
        return settings;
    });
    return d;
}

nlohmann::json DockerContainerDetails::encode() const {
    nlohmann::json out = nlohmann::json::object();
    put(out, "Id", id);
    put(out, "Name", name);
    put(out, "Created", created);
    put(out, "Image", image);
    if (state) {
        nlohmann::json s = nlohmann::json::object();
        put(s, "Status", state->status);
        put(s, "Running", state->running);
        put(s, "Paused", state->paused);
        put(s, "Restarting", state->restarting);
        put(s, "ExitCode", state->exitCode);
        put(s, "Error", state->error);
        put(s, "StartedAt", state->startedAt);
        put(s, "FinishedAt", state->finishedAt);
        if (state->health) {
            nlohmann::json health = nlohmann::json::object();
            put(health, "Status", state->health->status);
            s["Health"] = health;
        }
        out["State"] = s;
    }
    if (config) out["Config"] = config->encode();
    if (hostConfig) out["HostConfig"] = encodeHostConfig(*hostConfig);
    if (mounts) out["Mounts"] = encodeList(*mounts, encodeMount);
    put(out, "RestartCount", restartCount);
    if (networkSettings) {
        nlohmann::json n = nlohmann::json::object();
        if (networkSettings->ports) {
            nlohmann::json ports = nlohmann::json::object();
            for (const auto& [port, bindings] : *networkSettings->ports) {
                if (!bindings) {
                    ports[port] = nullptr;
                    continue;
                }
                ports[port] = encodeList(*bindings, [](const NetworkSettings::PortBinding& b) {
                    nlohmann::json binding = nlohmann::json::object();
                    put(binding, "HostIp", b.hostIP);
                    put(binding, "HostPort", b.hostPort);
                    return binding;
                });
            }
            n["Ports"] = ports;
        }
        if (networkSettings->networks) n["Networks"] = encodeMap(*networkSettings->networks, encodeNetwork);
        out["NetworkSettings"] = n;
    }
    return out;
}

std::optional<DockerTime> dockerDateParse(std::string_view text) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (n < 20) return std::nullopt;
    auto digits = [&](size_t at, size_t count) -> std::optional<int64_t> {
        int64_t value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (b[i] < '0' || b[i] > '9') return std::nullopt;
            value = value * 10 + (b[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (b[4] != '-' || b[7] != '-' || (b[10] != 'T' && b[10] != 't' && b[10] != ' ') || b[13] != ':' || b[16] != ':')
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;

    size_t at = 19;
    double fraction = 0;
    if (b[at] == '.') {
        ++at;
        double weight = 0.1;
        size_t first = at;
        while (at < n && b[at] >= '0' && b[at] <= '9') {
            fraction += (b[at] - '0') * weight;
            weight /= 10;
            ++at;
        }
        if (at == first || at == n) return std::nullopt;
    }
    int64_t offset = 0;
    if ((b[at] == 'Z' || b[at] == 'z') && at + 1 == n) {
        offset = 0;
    } else if ((b[at] == '+' || b[at] == '-') && at + 6 == n && b[at + 3] == ':') {
        auto hours = digits(at + 1, 2), minutes = digits(at + 4, 2);
        if (!hours || !minutes) return std::nullopt;
        offset = *hours * 3600 + *minutes * 60;
        if (b[at] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    if (*year < 2) return std::nullopt;

    // Days from the civil date, in a counting year that begins in March.
    int64_t y = *year - (*month <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t shiftedMonth = *month > 2 ? *month - 3 : *month + 9;
    const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + *day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468;
    const int64_t whole = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return DockerTime(std::chrono::duration<double>(double(whole) + fraction));
}

}  // namespace brisel
