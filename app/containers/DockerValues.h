#pragma once
// What the containers views show of the engine's records: names, networks, tags and titles, the
// events filter and log text without terminal controls. Pure computation on values.
#include "app/containers/DockerContainerRecords.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The first non-empty name less one leading "/", else the short id.
std::string containerDisplayName(const std::optional<std::vector<std::string>>& names, const std::optional<std::string>& id);
// "sha256:" dropped, then the first 12 characters.
std::string shortEngineID(std::string_view id);
// The "com.docker.compose.project" label when it is there and not empty.
std::optional<std::string> composeProject(const DockerContainerSummary& summary);
// The names of the container's networks, sorted.
std::vector<std::string> networkNames(const DockerContainerSummary& summary);
// The configuration's exposed ports ("80/tcp"), sorted.
std::vector<std::string> exposedPortKeys(const DockerContainerDetails::Config& config);

// An image's tags without empty ones and "<none>:<none>".
std::vector<std::string> displayTags(const std::optional<std::vector<std::string>>& repoTags);
std::string imageDisplayName(const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& id);
// The display name, and " +N" for N more tags.
std::string imageTitle(const std::optional<std::vector<std::string>>& tags, const std::optional<std::string>& id);

// The events request's "filters" value: compact JSON with sorted keys and "/" left alone.
std::string dockerFiltersQuery(const std::map<std::string, std::vector<std::string>>& filters);

// C0 controls other than tab, line feed and carriage return, DEL or C1 controls.
bool hasTerminalControls(std::string_view text);
// The text without escape sequences, control strings and other controls; unchanged (and not
// copied by the check) when it has none.
std::string plainLogText(std::string_view text);
// 64 hexadecimal digits: the names the engine makes up for anonymous volumes.
bool isEngineHexID(std::string_view text);

}  // namespace brisel
