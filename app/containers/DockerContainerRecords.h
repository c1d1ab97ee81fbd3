#pragma once
// The engine's answers about containers as plain records: one element of GET /containers/json
// (DockerContainerSummary) and one container inspected (DockerContainerDetails). Every field is
// optional: a missing key or null leaves it absent, a value of the wrong JSON type fails the record
// (and the list that holds it), except for the few lenient keys of the configuration.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The empty record the engine uses as the value of set-like maps: it reads nothing from its place
// and writes {}.
struct DockerEmpty {
    bool operator==(const DockerEmpty&) const { return true; }
};

template <class T>
using DockerMap = std::map<std::string, T>;

struct DockerContainerSummary {
    struct Port {
        std::optional<std::string> ip;
        std::optional<int64_t> privatePort;
        std::optional<int64_t> publicPort;
        std::optional<std::string> type;
        bool operator==(const Port&) const = default;
    };
    struct Mount {
        std::optional<std::string> type;
        std::optional<std::string> name;
        std::optional<std::string> source;
        std::optional<std::string> destination;
        std::optional<bool> rw;
        bool operator==(const Mount&) const = default;
    };
    struct HostConfig {
        struct RestartPolicy {
            std::optional<std::string> name;
            std::optional<int64_t> maximumRetryCount;
            bool operator==(const RestartPolicy&) const = default;
        };
        std::optional<std::string> networkMode;
        std::optional<RestartPolicy> restartPolicy;
        std::optional<bool> autoRemove;
        bool operator==(const HostConfig&) const = default;
    };
    struct Network {
        std::optional<std::string> networkID;
        std::optional<std::string> ipAddress;
        std::optional<std::string> gateway;
        std::optional<std::string> macAddress;
        bool operator==(const Network&) const = default;
    };
    struct NetworkSettings {
        std::optional<DockerMap<Network>> networks;
        bool operator==(const NetworkSettings&) const = default;
    };

    std::optional<std::string> id;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> image;
    std::optional<std::string> imageID;
    std::optional<std::string> command;
    std::optional<int64_t> created;
    std::optional<std::string> state;
    std::optional<DockerMap<std::string>> labels;
    std::optional<std::vector<Port>> ports;
    std::optional<std::vector<Mount>> mounts;
    std::optional<HostConfig> hostConfig;
    std::optional<NetworkSettings> networkSettings;
    std::optional<std::string> status;

    bool operator==(const DockerContainerSummary&) const = default;

    // Throws JSONRecord::Failure.
    static DockerContainerSummary decode(const nlohmann::json& value);
    // The answer of GET /containers/json: one bad element fails the list.
    static std::vector<DockerContainerSummary> decodeList(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerContainerDetails {
    struct State {
        struct Health {
            std::optional<std::string> status;
            bool operator==(const Health&) const = default;
        };
        std::optional<std::string> status;
        std::optional<bool> running;
        std::optional<bool> paused;
        std::optional<bool> restarting;
        std::optional<int64_t> exitCode;
        std::optional<std::string> error;
        std::optional<std::string> startedAt;
        std::optional<std::string> finishedAt;
        std::optional<Health> health;
        bool operator==(const State&) const = default;
    };
    struct Config {
        std::optional<std::string> hostname;
        std::optional<std::vector<std::string>> cmd;
        std::optional<std::vector<std::string>> entrypoint;
        std::optional<std::string> image;
        std::optional<DockerMap<DockerEmpty>> exposedPorts;
        std::optional<std::vector<std::string>> env;
        std::optional<DockerMap<std::string>> labels;
        std::optional<std::string> workingDir;
        std::optional<bool> tty;
        std::optional<std::string> user;
        std::optional<DockerMap<DockerEmpty>> volumes;
        bool operator==(const Config&) const = default;

        // Also an image's default configuration (GET /images/{name}/json).
        static Config decode(const nlohmann::json& value);
        nlohmann::json encode() const;
    };
    struct NetworkSettings {
        struct PortBinding {
            std::optional<std::string> hostIP;
            std::optional<std::string> hostPort;  // a text, as the engine sends it
            bool operator==(const PortBinding&) const = default;
        };
        // A port exposed but not published keeps its key with no list.
        std::optional<DockerMap<std::optional<std::vector<PortBinding>>>> ports;
        std::optional<DockerMap<DockerContainerSummary::Network>> networks;
        bool operator==(const NetworkSettings&) const = default;
    };

    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> created;
    std::optional<std::string> image;
    std::optional<State> state;
    std::optional<Config> config;
    std::optional<DockerContainerSummary::HostConfig> hostConfig;
    std::optional<std::vector<DockerContainerSummary::Mount>> mounts;
    std::optional<int64_t> restartCount;
    std::optional<NetworkSettings> networkSettings;

    bool operator==(const DockerContainerDetails&) const = default;

    // Throws JSONRecord::Failure.
    static DockerContainerDetails decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

// A point in time with the fraction of a second the engine gave.
using DockerTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// RFC 3339 date-times with any number of fraction digits ("2024-01-02T03:04:05.123456789Z",
// "…+01:00"), read byte by byte; none for anything else, and for the engine's zero time
// "0001-01-01T00:00:00Z" (never started, never finished).
std::optional<DockerTime> dockerDateParse(std::string_view text);

}  // namespace brisel
