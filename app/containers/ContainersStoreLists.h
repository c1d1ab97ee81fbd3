#pragma once
// One read of the engine's contents for the store: the container, image and volume lists fetched,
// decoded, turned into what the views show and put in order.
#include "app/containers/DockerEngineRecords.h"
#include "app/containers/DockerPorts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::ContainersStore {

struct Container {
    enum class State { created, running, paused, restarting, removing, exited, dead };
    std::string id;
    std::string name;
    std::string image;
    std::string imageID;
    std::string command;
    std::optional<DockerTime> created;
    State state = State::created;
    std::optional<int64_t> exitCode;
    std::optional<std::string> health;
    std::optional<std::string> composeProject;
    std::vector<DockerPorts::PortLink> ports;
    std::vector<DockerContainerSummary::Mount> mounts;
    std::vector<std::string> networks;
    DockerContainerSummary summary;
    bool operator==(const Container&) const = default;

    bool isRunning() const { return state == State::running || state == State::paused || state == State::restarting; }
    // None for a summary without an id.
    static std::optional<Container> make(const DockerContainerSummary& summary);
};

struct Image {
    std::string id;
    std::vector<std::string> tags;
    std::string name;
    std::string title;
    int64_t size = 0;
    std::optional<DockerTime> created;
    bool operator==(const Image&) const = default;
};

struct Volume {
    std::string name;
    std::string shortName;
    std::string driver;
    std::optional<DockerTime> created;
    bool operator==(const Volume&) const = default;
};

struct Lists {
    std::vector<DockerContainerSummary> containers;
    std::vector<DockerImageSummary> images;
    std::vector<DockerVolumeSummary> volumes;
};

struct Shown {
    std::vector<Container> containers;
    std::vector<Image> images;
    std::vector<Volume> volumes;
    bool operator==(const Shown&) const = default;
};

// GET /containers/json?all=1, /images/json and /volumes, one after the other, 10 seconds each; the
// first failure ends the read. Throws the engine client's errors or JSONRecord::Failure.
Lists readLists(const std::filesystem::path& socket);
// The records the views show: newest first (undated last, the engine's order kept among equals),
// volumes by name as a file browser orders them.
Shown apply(const Lists& lists);

}  // namespace brisel::ContainersStore
