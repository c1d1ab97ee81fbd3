#include "app/containers/ContainersStoreEvents.h"

#include "app/containers/DockerValues.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <array>
#include <thread>

namespace brisel::ContainersStore {

std::optional<std::vector<std::string>> eventIDs(std::span<const uint8_t> piece, DockerLineSplitter& carry) {
    static constexpr std::array<std::string_view, 12> ignored = {"exec_", "attach", "detach", "resize", "top", "export", "copy",
                                                                 "archive-path", "extract-to-dir", "push", "mount", "unmount"};
    bool any = false;
    std::vector<std::string> ids;
    for (const auto& line : carry.split(piece)) {
        if (line.empty()) continue;
        DockerEventMessage event;
        try {
            event = DockerEventMessage::decode(
                parseJSON(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()), "the container engine's events"));
        } catch (const FoundationError&) {
            continue;
        }
        if (!event.action) continue;
        if (std::any_of(ignored.begin(), ignored.end(), [&](std::string_view prefix) { return event.action->starts_with(prefix); }))
            continue;
        any = true;
        if (event.type == "container" && event.actor && event.actor->id) ids.push_back(*event.actor->id);
    }
    if (!any) return std::nullopt;
    return ids;
}

void followEvents(const std::filesystem::path& socket, DockerStreamHandle& handle, const EventReports& reports, const dispatch::Queue& queue) {
    DockerLineSplitter carry;
    try {
        dockerStream(socket, "GET", "/events", {{"filters", dockerFiltersQuery({{"type", {"container", "image", "volume"}}})}}, 10, handle,
                     [&](std::span<const uint8_t> piece) {
                         if (auto ids = eventIDs(piece, carry))
                             if (reports.events) queue.async([events = reports.events, ids = std::move(*ids)] { events(ids); });
                         return true;
                     },
                     [&](const DockerStreamAnswer&) {
                         if (reports.connected) queue.async(reports.connected);
                     });
    } catch (...) {
        // how it ended doesn't matter here: the store checks the engine and reconnects
    }
    if (!handle.isCancelled() && reports.ended) queue.async(reports.ended);
}

std::shared_ptr<DockerStreamHandle> startEvents(const std::filesystem::path& socket, EventReports reports, dispatch::Queue queue) {
    auto handle = std::make_shared<DockerStreamHandle>();
    std::thread([socket, handle, reports = std::move(reports), queue = std::move(queue)] {
        ::pthread_setname_np(::pthread_self(), "Brisel events");  // the kernel keeps 15 characters
        followEvents(socket, *handle, reports, queue);
    }).detach();
    return handle;
}

}  // namespace brisel::ContainersStore
