#pragma once
// The engine requests behind the store's actions (start, stop, restart and remove of containers,
// removal of images and volumes), and the busy marks the views show while they run.
#include "app/containers/DockerConnection.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace brisel::ContainersStore {

// Each throws the engine client's errors, or DockerAPIError for a status the request doesn't accept
// (a start of a running container and a stop of a stopped one answer 304, which is success).
DockerResponse start(const std::filesystem::path& socket, const std::string& id);
DockerResponse stop(const std::filesystem::path& socket, const std::string& id, bool afterStart);
DockerResponse restart(const std::filesystem::path& socket, const std::string& id);
DockerResponse remove(const std::filesystem::path& socket, const std::string& id, bool force, bool withVolumes, bool afterStart);
DockerResponse removeImage(const std::filesystem::path& socket, const std::string& name);
DockerResponse removeVolume(const std::filesystem::path& socket, const std::string& name);

enum class Busy { starting, stopping, restarting, removing };

// Which action runs on which container. An action removes only its own mark, so a later action's
// mark survives an earlier one's end; a stop asked for during a start is remembered, so that the
// start's failure then isn't one.
class BusyMarks {
public:
    void set(const std::string& id, Busy mark) { m_busy[id] = mark; }
    void clear(const std::optional<std::string>& id, const std::optional<Busy>& mark);
    std::optional<Busy> of(const std::string& id) const;
    // Before a stop or a forced removal: true when a start of the container is under way.
    bool noteStop(const std::string& id);
    // At a start's end: whether a stop interrupted it (the mark of it is dropped).
    bool takeInterruptedStart(const std::string& id) { return m_interruptedStarts.erase(id) > 0; }

private:
    std::map<std::string, Busy> m_busy;
    std::set<std::string> m_interruptedStarts;
};

}  // namespace brisel::ContainersStore
