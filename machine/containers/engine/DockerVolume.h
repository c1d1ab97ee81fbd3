#pragma once
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

// A named volume of the "local" driver: a folder on the container VM's data disk.
struct DockerVolume {
    std::string name;
    std::map<std::string, std::string> labels;
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
    bool anonymous = false;

    // The state file's record; none unless "Name" is a text that is still a valid volume name.
    static std::optional<DockerVolume> fromRecord(const nlohmann::json& record);
    nlohmann::json storedRecord() const;
    // The API's document; "UsageData" only with usage figures.
    nlohmann::json document(std::optional<int64_t> size = std::nullopt, std::optional<int64_t> refCount = std::nullopt) const;
    bool matches(const std::map<std::string, std::vector<std::string>>& filters, bool inUse) const;
    std::string dataFolder() const { return "/data/volumes/" + name; }
};

// The name rule of local volumes: ContainerError 400 for a name it refuses.
void checkLocalVolumeName(const std::string& name);
bool isLocalVolumeName(const std::string& name);
// Docker's label filter: every "key" or "key=value" must hold.
bool matchesLabelFilter(const std::map<std::string, std::string>& labels, const std::vector<std::string>& filters);

}  // namespace brisel::containers
