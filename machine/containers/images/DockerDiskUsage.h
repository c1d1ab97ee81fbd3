#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel::containers {

// What GET /system/df answers: which kinds a request asks for, the images' layer sizes and the
// document in its classic and per-kind forms.
class DockerDiskUsage {
public:
    struct Kinds {
        bool images = false, containers = false, volumes = false, buildCache = false;
        bool operator==(const Kinds&) const = default;
    };

    // "1.9" is before "1.42"; "1.42.0" equals "1.42".
    static bool apiVersionIsBefore(const std::string& version, const std::string& other);
    // The kinds of the "type" values; every kind without a list or before API 1.42. ContainerError
    // 400 "unknown object type: …" otherwise.
    static Kinds kinds(const std::optional<std::vector<std::string>>& types, const std::optional<std::string>& apiVersion);

    struct LayerSizes {
        std::map<std::string, int64_t> shared;  // image id → size of its layers other images have too
        int64_t total = 0;                      // every layer once
        int64_t reclaimable = 0;                // layers no image in use needs
    };
    static LayerSizes layerSizes(const std::map<std::string, std::vector<std::string>>& imageLayers,
                                 const std::set<std::string>& usedImages, const std::function<int64_t(const std::string&)>& blobSize);

    // A list absent (nullptr) is a kind not asked for.
    static nlohmann::json document(const nlohmann::json* images, int64_t layersSize, std::optional<int64_t> imagesReclaimable,
                                   const nlohmann::json* containers, const nlohmann::json* volumes, const nlohmann::json* buildCache,
                                   std::optional<int64_t> buildKitBytes, const std::optional<std::string>& apiVersion, bool verbose);
};

}  // namespace brisel::containers
