#pragma once
// The engine's other answers as plain records: images, one image inspected, volumes, event lines,
// the creation answer and pull progress lines. Decoded as the container records are (missing or null
// is absent, a wrong type fails), except an image's "Config", which is dropped when it doesn't read.
#include "app/containers/DockerContainerRecords.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct DockerImageSummary {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> repoTags;
    std::optional<std::vector<std::string>> repoDigests;
    std::optional<int64_t> created;
    std::optional<int64_t> size;
    std::optional<DockerMap<std::string>> labels;
    bool operator==(const DockerImageSummary&) const = default;

    // Throws JSONRecord::Failure.
    static DockerImageSummary decode(const nlohmann::json& value);
    // GET /images/json: one bad element fails the list.
    static std::vector<DockerImageSummary> decodeList(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerImageDetails {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> repoTags;
    std::optional<std::string> created;
    std::optional<std::string> architecture;
    std::optional<std::string> os;
    std::optional<std::string> variant;
    std::optional<int64_t> size;
    std::optional<DockerContainerDetails::Config> config;
    bool operator==(const DockerImageDetails&) const = default;

    static DockerImageDetails decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerVolumeSummary {
    std::optional<std::string> name;
    std::optional<std::string> driver;
    std::optional<std::string> createdAt;
    std::optional<DockerMap<std::string>> labels;
    std::optional<std::string> mountpoint;
    std::optional<std::string> scope;
    bool operator==(const DockerVolumeSummary&) const = default;
};

struct DockerVolumeList {
    std::optional<std::vector<DockerVolumeSummary>> volumes;
    std::optional<std::vector<std::string>> warnings;
    bool operator==(const DockerVolumeList&) const = default;

    static DockerVolumeList decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerEventMessage {
    struct Actor {
        std::optional<std::string> id;
        std::optional<DockerMap<std::string>> attributes;
        bool operator==(const Actor&) const = default;
    };
    std::optional<std::string> type;
    std::optional<std::string> action;
    std::optional<Actor> actor;
    std::optional<int64_t> time;
    std::optional<int64_t> timeNano;
    bool operator==(const DockerEventMessage&) const = default;

    static DockerEventMessage decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerIDResponse {
    std::optional<std::string> id;
    std::optional<std::vector<std::string>> warnings;
    bool operator==(const DockerIDResponse&) const = default;

    static DockerIDResponse decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

struct DockerProgressMessage {
    struct ProgressDetail {
        std::optional<int64_t> current;
        std::optional<int64_t> total;
        bool operator==(const ProgressDetail&) const = default;
    };
    struct ErrorDetail {
        std::optional<std::string> message;
        bool operator==(const ErrorDetail&) const = default;
    };
    struct Aux {
        // The bytes of the layers this pull downloads, sent once by our engine.
        std::optional<int64_t> downloadBytes;
        bool operator==(const Aux&) const = default;
    };
    std::optional<std::string> status;
    std::optional<std::string> id;
    std::optional<std::string> progress;
    std::optional<ProgressDetail> progressDetail;
    std::optional<std::string> error;
    std::optional<ErrorDetail> errorDetail;
    std::optional<Aux> aux;
    bool operator==(const DockerProgressMessage&) const = default;

    static DockerProgressMessage decode(const nlohmann::json& value);
    nlohmann::json encode() const;
};

}  // namespace brisel
