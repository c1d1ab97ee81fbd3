#include "machine/containers/images/DockerDiskUsage.h"

#include "machine/containers/api/ContainerError.h"

#include <nlohmann/json.hpp>

namespace brisel::containers {

namespace {

using json = nlohmann::json;

std::vector<int64_t> versionPieces(const std::string& version) {
    std::vector<int64_t> pieces;
    size_t start = 0;
    while (start <= version.size()) {
        size_t end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        if (end > start) {
            std::string piece = version.substr(start, end - start);
            int64_t value = 0;
            bool digits = piece.size() < 18 && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) value = std::stoll(piece);
            pieces.push_back(value);
        }
        start = end + 1;
    }
    return pieces;
}

std::optional<int64_t> number(const json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto found = record.find(key);
    if (found == record.end() || !found->is_number()) return std::nullopt;
    return found->is_number_float() ? int64_t(found->get<double>()) : found->get<int64_t>();
}

bool isTrue(const json& record, const char* key) {
    auto found = record.is_object() ? record.find(key) : record.end();
    return record.is_object() && found != record.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

bool DockerDiskUsage::apiVersionIsBefore(const std::string& version, const std::string& other) {
    auto a = versionPieces(version), b = versionPieces(other);
    for (size_t index = 0; index < std::max(a.size(), b.size()); ++index) {
        int64_t left = index < a.size() ? a[index] : 0, right = index < b.size() ? b[index] : 0;
        if (left != right) return left < right;
    }
    return false;
}

DockerDiskUsage::Kinds DockerDiskUsage::kinds(const std::optional<std::vector<std::string>>& types,
                                              const std::optional<std::string>& apiVersion) {
    if (!types || (apiVersion && apiVersionIsBefore(*apiVersion, "1.42"))) return {true, true, true, true};
    Kinds kinds;
    for (const auto& type : *types) {
        if (type == "image") kinds.images = true;
        else if (type == "container") kinds.containers = true;
        else if (type == "volume") kinds.volumes = true;
        else if (type == "build-cache") kinds.buildCache = true;
        else throw ContainerError(400, "unknown object type: " + type);
    }
    return kinds;
}

DockerDiskUsage::LayerSizes DockerDiskUsage::layerSizes(const std::map<std::string, std::vector<std::string>>& imageLayers,
                                                        const std::set<std::string>& usedImages,
                                                        const std::function<int64_t(const std::string&)>& blobSize) {
    std::map<std::string, int> counts;
    std::map<std::string, std::set<std::string>> distinct;
    for (const auto& [id, layers] : imageLayers) {
        distinct[id] = {layers.begin(), layers.end()};
        for (const auto& digest : distinct[id]) ++counts[digest];
    }
    std::map<std::string, int64_t> sizes;
    for (const auto& [digest, count] : counts) sizes[digest] = blobSize(digest);
    LayerSizes result;
    std::set<std::string> needed;
    for (const auto& [id, digests] : distinct) {
        int64_t shared = 0;
        for (const auto& digest : digests)
            if (counts[digest] > 1) shared += sizes[digest];
        result.shared[id] = shared;
        if (usedImages.count(id)) needed.insert(digests.begin(), digests.end());
    }
    for (const auto& [digest, size] : sizes) {
        result.total += size;
        if (!needed.count(digest)) result.reclaimable += size;
    }
    return result;
}

json DockerDiskUsage::document(const json* images, int64_t layersSize, std::optional<int64_t> imagesReclaimable, const json* containers,
                               const json* volumes, const json* buildCache, std::optional<int64_t> buildKitBytes,
                               const std::optional<std::string>& apiVersion, bool verbose) {
    bool old = apiVersion && apiVersionIsBefore(*apiVersion, "1.52");
    json out = json::object();
    if (old || !verbose) {
        if (images) {
            out["LayersSize"] = layersSize;
            out["Images"] = *images;
        }
        if (containers) out["Containers"] = *containers;
        if (volumes) out["Volumes"] = *volumes;
        if (buildCache) out["BuildCache"] = *buildCache;
    }
    if (old) return out;
    auto usage = [&](const json& items, int64_t active, int64_t total, int64_t reclaimable) {
        json object = {{"TotalCount", int64_t(items.size())}, {"ActiveCount", active}, {"TotalSize", total}, {"Reclaimable", reclaimable}};
        if (verbose) object["Items"] = items;
        return object;
    };
    if (images) {
        int64_t active = 0, reclaimable = 0;
        for (const auto& record : *images) {
            auto users = number(record, "Containers").value_or(0);
            if (users > 0) ++active;
            auto size = number(record, "Size"), shared = number(record, "SharedSize");
            if (users == 0 && size && shared && *size >= 0 && *shared >= 0) reclaimable += *size - *shared;
        }
        out["ImageUsage"] = usage(*images, active, layersSize, imagesReclaimable.value_or(reclaimable));
    }
    if (containers) {
        int64_t active = 0, total = 0, activeSize = 0;
        for (const auto& record : *containers) {
            auto size = number(record, "SizeRw").value_or(0);
            total += size;
            std::string state = record.is_object() && record.contains("State") && record["State"].is_string() ? record["State"].get<std::string>() : "";
            if (state == "running" || state == "paused" || state == "restarting") {
                ++active;
                activeSize += size;
            }
        }
        out["ContainerUsage"] = usage(*containers, active, total, total - activeSize);
    }
    if (volumes) {
        int64_t active = 0, total = 0, reclaimable = 0;
        for (const auto& record : *volumes) {
            json data = record.is_object() && record.contains("UsageData") ? record["UsageData"] : json::object();
            auto size = number(data, "Size").value_or(-1);
            auto references = number(data, "RefCount").value_or(0);
            if (references > 0) ++active;
            if (size >= 0) {
                total += size;
                if (references == 0) reclaimable += size;
            }
        }
        out["VolumeUsage"] = usage(*volumes, active, total, reclaimable);
    }
    if (buildCache) {
        if (buildCache->empty() && buildKitBytes && *buildKitBytes >= 1) {
            out["BuildCacheUsage"] = usage(json::array(), 0, *buildKitBytes, *buildKitBytes);
        } else {
            int64_t active = 0, total = 0, reclaimable = 0;
            for (const auto& record : *buildCache) {
                auto size = number(record, "Size").value_or(0);
                total += size;
                if (isTrue(record, "InUse")) ++active;
                if (!isTrue(record, "InUse") && !isTrue(record, "Shared")) reclaimable += size;
            }
            out["BuildCacheUsage"] = usage(*buildCache, active, total, reclaimable);
        }
    }
    return out;
}

}  // namespace brisel::containers
