#pragma once
// The engine's events as the store follows them: one open GET /events on a thread of its own, the
// events about containers, images and volumes that change the lists, and the ids of the containers
// they concern; reports go to a queue (the main queue in the app).
#include "app/containers/DockerEngineRecords.h"
#include "app/containers/DockerStreams.h"
#include "platform/dispatch/Queue.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel::ContainersStore {

// The events of one piece of the stream that change what the lists show (execs, attaches, copies,
// pushes, mounts and the like don't), and the container ids among them; none when no event counts.
std::optional<std::vector<std::string>> eventIDs(std::span<const uint8_t> piece, DockerLineSplitter& carry);

struct EventReports {
    std::function<void()> connected;
    std::function<void(std::vector<std::string> containerIDs)> events;
    // The stream ended without being stopped (the store reconnects).
    std::function<void()> ended;
};

// The blocking follow, on the caller's thread; reports are queued on `queue` in order.
void followEvents(const std::filesystem::path& socket, DockerStreamHandle& handle, const EventReports& reports, const dispatch::Queue& queue);
// The follow on a thread named "Brisel containers' events"; cancel the handle to stop it.
std::shared_ptr<DockerStreamHandle> startEvents(const std::filesystem::path& socket, EventReports reports,
                                                dispatch::Queue queue = dispatch::main());

}  // namespace brisel::ContainersStore
