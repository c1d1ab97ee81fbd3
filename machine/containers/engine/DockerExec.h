#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace brisel::containers {

class AgentStream;
class DockerContainer;

// The signals asked for an exec's process: sent at once when its pid is known, else the last one
// waits until the process reports its start.
struct ExecSignals {
    int32_t pid = 0;
    std::optional<std::string> pending;
    std::set<std::string> sent;
    // The caller holds the exec's lock. The pid to signal now, if known; ContainerError 409 when the
    // exec doesn't run.
    std::optional<int32_t> record(const std::string& name, bool running, const std::string& execID);
};

// One command run in a running container.
class DockerExec {
public:
    DockerExec(std::string id, std::weak_ptr<DockerContainer> container, nlohmann::json options);

    const std::string id;
    const std::weak_ptr<DockerContainer> container;
    const nlohmann::json options;
    std::string containerID;

    std::mutex lock;
    bool started = false;
    bool running = false;
    std::optional<int> exitCode;
    bool hasTerminal = false;
    bool hasLeft = false;
    bool detached = false;
    ExecSignals signals;

    // GET /exec/<id>/json.
    nlohmann::json inspectDocument();
};

// The "signal" query item: absent is KILL; TERM, KILL, INT or HUP in any case, with or without "SIG".
std::string parseExecSignal(const std::optional<std::string>& value);
// The script that delivers `signal` in the container VM: KILL goes to the whole process tree.
std::string killScript(const std::string& signal, int32_t pid);
// A number of seconds between `min` and `max`; ContainerError 400 otherwise.
double parseSecondsQuery(const std::optional<std::string>& value, const std::string& name, double min, double max);

}  // namespace brisel::containers
