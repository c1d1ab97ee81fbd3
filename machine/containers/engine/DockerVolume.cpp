#include "machine/containers/engine/DockerVolume.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/api/DockerTime.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel::containers {

namespace {

bool isASCIIAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isLocalVolumeName(const std::string& name) {
    if (name.size() < 2 || !isASCIIAlphanumeric(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return isASCIIAlphanumeric(c) || c == '_' || c == '.' || c == '-'; });
}

void checkLocalVolumeName(const std::string& name) {
    if (!isLocalVolumeName(name))
        throw ContainerError(400, "create " + name + ": \"" + name +
                                      "\" includes invalid characters for a local volume name, only \"[a-zA-Z0-9][a-zA-Z0-9_.-]\" are "
                                      "allowed. If you intended to pass a host directory, use absolute path");
}

bool matchesLabelFilter(const std::map<std::string, std::string>& labels, const std::vector<std::string>& filters) {
    for (const auto& filter : filters) {
        auto equals = filter.find('=');
        auto found = labels.find(filter.substr(0, equals));
        if (found == labels.end()) return false;
        if (equals != std::string::npos && found->second != filter.substr(equals + 1)) return false;
    }
    return true;
}

std::optional<DockerVolume> DockerVolume::fromRecord(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto name = record.find("Name");
    // A name from the file becomes a path in the VM: it must still pass the rule it was made under.
    if (name == record.end() || !name->is_string() || !isLocalVolumeName(name->get<std::string>())) return std::nullopt;
    DockerVolume volume;
    volume.name = name->get<std::string>();
    if (auto labels = record.find("Labels"); labels != record.end() && labels->is_object())
        for (const auto& [key, value] : labels->items())
            if (value.is_string()) volume.labels[key] = value.get<std::string>();
    if (auto created = record.find("CreatedAt"); created != record.end() && created->is_string())
        volume.created = parseDockerTime(created->get<std::string>()).value_or(std::chrono::system_clock::now());
    if (auto anonymous = record.find("Anonymous"); anonymous != record.end() && anonymous->is_boolean())
        volume.anonymous = anonymous->get<bool>();
    return volume;
}

nlohmann::json DockerVolume::storedRecord() const {
    return {{"Name", name}, {"Labels", labels}, {"CreatedAt", dockerTime(created)}, {"Anonymous", anonymous}};
}

nlohmann::json DockerVolume::document(std::optional<int64_t> size, std::optional<int64_t> refCount) const {
    nlohmann::json out = {{"Name", name},
                          {"Driver", "local"},
                          {"Mountpoint", dataFolder() + "/_data"},
                          {"Labels", labels},
                          {"Scope", "local"},
                          {"CreatedAt", dockerTime(created)},
                          {"Options", nullptr}};
    if (size && refCount) out["UsageData"] = {{"Size", *size}, {"RefCount", *refCount}};
    return out;
}

bool DockerVolume::matches(const std::map<std::string, std::vector<std::string>>& filters, bool inUse) const {
    if (auto found = filters.find("name"); found != filters.end()) {
        if (!std::any_of(found->second.begin(), found->second.end(), [&](const auto& v) { return name.find(v) != std::string::npos; }))
            return false;
    }
    if (auto found = filters.find("dangling"); found != filters.end() && !found->second.empty()) {
        bool dangling = found->second.front() == "true" || found->second.front() == "1";
        if (dangling == inUse) return false;
    }
    if (auto found = filters.find("driver"); found != filters.end()) {
        if (std::find(found->second.begin(), found->second.end(), "local") == found->second.end()) return false;
    }
    if (auto found = filters.find("label"); found != filters.end() && !matchesLabelFilter(labels, found->second)) return false;
    return true;
}

}  // namespace brisel::containers
