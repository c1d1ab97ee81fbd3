#pragma once
#include "machine/containers/images/ImageName.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {



// One image of the store: its config document, layers, names and the registry documents it came with.
struct DockerImage {
    std::string id;  // "sha256:" + the SHA-256 of the config bytes
    std::vector<std::string> repoTags;
    std::vector<std::string> repoDigests;
    std::string created;
    std::string architecture;
    std::string os;
    std::optional<std::string> variant;
    int64_t size = 0;
    nlohmann::json document = nlohmann::json::object();
    std::vector<std::string> layers;
    std::string parent;
    std::vector<std::string> documents;
    std::map<std::string, std::string> tagDocuments;

    // The "images.json" object of one image; none unless "Id" is a string and "Document" an object.
    static std::optional<DockerImage> fromRecord(const nlohmann::json& record);
    nlohmann::json record() const;
    // A record made from config bytes; ContainerError 500 when they aren't a JSON object.
    static DockerImage fromConfig(const std::string& configBytes, std::string id, const std::vector<ImageName>& names,
                                  std::vector<std::string> repoDigests, std::vector<std::string> layers, int64_t size);

    // The id without "sha256:", cut to 24 characters: the image's folder in the VM.
    std::string imageKey() const;
    nlohmann::json config() const;
    std::map<std::string, std::string> labels() const;

    // The API's views: the list entry, the inspect object and the history.
    nlohmann::json summary() const;
    nlohmann::json inspect() const;
    nlohmann::json history() const;
};

}  // namespace brisel::containers
