#include "app/containers/ContainersStoreLists.h"

#include "app/containers/DockerConnection.h"
#include "app/containers/DockerValues.h"
#include "app/containers/TextParts.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

namespace brisel::ContainersStore {

namespace {

nlohmann::json answerOf(const std::filesystem::path& socket, std::string_view path, const DockerQuery& query) {
    DockerResponse answer = DockerConnection::request(socket, "GET", path, query, nullptr, 10);
    if (answer.status < 200 || answer.status > 299) throw DockerAPIError(answer.status, answer.errorMessage());
    return parseJSON(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()),
                     "the container engine's answer");
}

std::optional<DockerTime> since1970(const std::optional<int64_t>& seconds) {
    if (!seconds || *seconds < 1) return std::nullopt;
    return DockerTime(std::chrono::duration<double>(double(*seconds)));
}

// Newest first; undated entries count as the earliest time; equal times keep their order.
template <class T>
void newestFirst(std::vector<T>& list) {
    std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
        const double ta = a.created ? a.created->time_since_epoch().count() : -1e300;
        const double tb = b.created ? b.created->time_since_epoch().count() : -1e300;
        return ta > tb;
    });
}

std::optional<int64_t> exitCodeOf(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    const size_t open = status->find('(');
    if (open == std::string::npos) return std::nullopt;
    const size_t close = status->find(')', open);
    if (close == std::string::npos || close == open + 1) return std::nullopt;
    std::string_view text(status->data() + open + 1, close - open - 1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t code = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return code;
}

}  // namespace

std::optional<Container> Container::make(const DockerContainerSummary& summary) {
    if (!summary.id) return std::nullopt;
    static constexpr std::array<std::string_view, 7> states = {"created", "running", "paused", "restarting", "removing", "exited", "dead"};
    Container c;
    c.id = *summary.id;
    auto state = std::find(states.begin(), states.end(), summary.state.value_or(""));
    c.state = state == states.end() ? State::created : State(state - states.begin());
    c.name = containerDisplayName(summary.names, summary.id);
    c.image = summary.image.value_or("");
    c.imageID = summary.imageID.value_or("");
    c.command = summary.command.value_or("");
    c.created = since1970(summary.created);
    if (c.state == State::exited || c.state == State::dead) {
        c.exitCode = exitCodeOf(summary.status);
    } else if (c.state == State::running && summary.status) {
        const std::string& status = *summary.status;
        if (status.ends_with("(health: starting)")) c.health = "starting";
        else if (status.ends_with("(unhealthy)")) c.health = "unhealthy";
        else if (status.ends_with("(healthy)")) c.health = "healthy";
    }
    c.composeProject = brisel::composeProject(summary);
    c.ports = DockerPorts::links(summary, std::nullopt);
    c.mounts = summary.mounts.value_or(std::vector<DockerContainerSummary::Mount>{});
    c.networks = networkNames(summary);
    c.summary = summary;
    return c;
}

Lists readLists(const std::filesystem::path& socket) {
    const nlohmann::json containers = answerOf(socket, "/containers/json", {{"all", "1"}});
    const nlohmann::json images = answerOf(socket, "/images/json", {});
    const nlohmann::json volumes = answerOf(socket, "/volumes", {});
    return {DockerContainerSummary::decodeList(containers), DockerImageSummary::decodeList(images),
            DockerVolumeList::decode(volumes).volumes.value_or(std::vector<DockerVolumeSummary>{})};
}

Shown apply(const Lists& lists) {
    Shown shown;
    for (const DockerContainerSummary& summary : lists.containers)
        if (auto container = Container::make(summary)) shown.containers.push_back(std::move(*container));
    newestFirst(shown.containers);

    for (const DockerImageSummary& summary : lists.images) {
        if (!summary.id) continue;
        shown.images.push_back(Image{*summary.id, displayTags(summary.repoTags), imageDisplayName(summary.repoTags, summary.id),
                                     imageTitle(summary.repoTags, summary.id), summary.size.value_or(0), since1970(summary.created)});
    }
    newestFirst(shown.images);

    for (const DockerVolumeSummary& summary : lists.volumes) {
        if (!summary.name) continue;
        std::optional<DockerTime> created = summary.createdAt ? dockerDateParse(*summary.createdAt) : std::nullopt;
        shown.volumes.push_back(Volume{*summary.name, isEngineHexID(*summary.name) ? summary.name->substr(0, 12) : *summary.name,
                                       summary.driver.value_or("local"), created});
    }
    std::stable_sort(shown.volumes.begin(), shown.volumes.end(),
                     [](const Volume& a, const Volume& b) { return localizedStandardCompare(a.name, b.name) < 0; });
    return shown;
}

}  // namespace brisel::ContainersStore
