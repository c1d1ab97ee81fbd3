#include "machine/containers/engine/DockerExec.h"

#include "machine/containers/api/ContainerError.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace brisel::containers {

std::optional<int32_t> ExecSignals::record(const std::string& name, bool running, const std::string& execID) {
    if (!running) throw ContainerError(409, "Exec " + execID + " is not running");
    sent.insert(name);
    if (pid > 0) return pid;
    pending = name;
    return std::nullopt;
}

DockerExec::DockerExec(std::string id, std::weak_ptr<DockerContainer> container, nlohmann::json options)
    : id(std::move(id)), container(std::move(container)), options(std::move(options)) {}

nlohmann::json DockerExec::inspectDocument() {
    std::lock_guard guard(lock);
    nlohmann::json command = options.value("Cmd", nlohmann::json::array());
    nlohmann::json arguments = nlohmann::json::array();
    for (size_t index = 1; index < command.size(); ++index) arguments.push_back(command[index]);
    return {{"ID", id},
            {"Running", running},
            {"ExitCode", exitCode ? nlohmann::json(*exitCode) : nlohmann::json(nullptr)},
            {"ProcessConfig",
             {{"tty", options.value("Tty", false) == true},
              {"entrypoint", command.empty() ? nlohmann::json("") : command[0]},
              {"arguments", arguments},
              {"privileged", options.value("Privileged", false) == true},
              {"user", options.value("User", nlohmann::json("")).is_string() ? options.value("User", std::string()) : ""}}},
            {"OpenStdin", options.value("AttachStdin", false) == true},
            {"OpenStderr", options.value("AttachStderr", false) == true},
            {"OpenStdout", options.value("AttachStdout", false) == true},
            {"CanRemove", false},
            {"ContainerID", containerID},
            {"DetachKeys", ""},
            {"Pid", signals.pid}};
}

std::string parseExecSignal(const std::optional<std::string>& value) {
    if (!value) return "KILL";
    std::string name = *value;
    for (auto& character : name) character = char(std::toupper(static_cast<unsigned char>(character)));
    if (name.rfind("SIG", 0) == 0) name = name.substr(3);
    if (name == "TERM" || name == "KILL" || name == "INT" || name == "HUP") return name;
    throw ContainerError(400, "invalid signal: " + *value + ": it's TERM, KILL, INT or HUP");
}

std::string killScript(const std::string& signal, int32_t pid) {
    std::string number = std::to_string(pid);
    if (signal == "KILL")
        return "d() { for c in $(pgrep -P \"$1\"); do echo \"$c\"; d \"$c\"; done; }; kill -KILL $(d " + number + ") " + number +
               " 2>/dev/null";
    return "kill -" + signal + " " + number + " 2>/dev/null";
}

double parseSecondsQuery(const std::optional<std::string>& value, const std::string& name, double min, double max) {
    if (value && !value->empty()) {
        double seconds = 0;
        const char* end = value->data() + value->size();
        auto [stop, error] = std::from_chars(value->data(), end, seconds);
        if (error == std::errc() && stop == end && std::isfinite(seconds) && seconds >= min && seconds <= max) return seconds;
    }
    char bounds[64];
    std::snprintf(bounds, sizeof bounds, "%g to %g", min, max);
    throw ContainerError(400, "invalid " + name + ": " + value.value_or("") + ": it's seconds, " + bounds);
}

}  // namespace brisel::containers
