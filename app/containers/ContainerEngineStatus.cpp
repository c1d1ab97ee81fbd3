#include "app/containers/ContainerEngineStatus.h"

#include "app/containers/DockerConnection.h"
#include "foundation/JSONFile.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

namespace brisel {

namespace {

constexpr std::string_view vmStates[] = {"stopped", "starting", "running", "stopping"};
const char* statusSource = "the container engine's status";

}  // namespace

ContainerEngineStatus ContainerEngineStatus::decode(std::string_view text) {
    const nlohmann::json value = parseJSON(text, statusSource);
    const JSONRecord r(value, statusSource);
    ContainerEngineStatus s;
    s.build = r.string("build");
    s.executable = r.string("executable");
    s.pid = r.integer<int32_t>("pid");
    const std::string vm = r.string("vm");
    size_t index = 0;
    while (index < std::size(vmStates) && vmStates[index] != vm) ++index;
    if (index == std::size(vmStates)) r.fail("vm", "must be one of stopped, starting, running or stopping");
    s.vm = VMState(index);
    s.vmFiles = r.integer("vmFiles");
    s.memoryMB = r.optionalInteger("memoryMB");
    s.cpus = r.optionalInteger("cpus");
    s.containersRunning = r.integer("containersRunning");
    s.footprint = r.optionalInteger("footprint");
    s.restartPending = r.boolean("restartPending");
    return s;
}

std::string ContainerEngineStatus::encode() const {
    nlohmann::json out = {{"build", build},
                          {"executable", executable},
                          {"pid", pid},
                          {"vm", vmStates[size_t(vm)]},
                          {"vmFiles", vmFiles},
                          {"containersRunning", containersRunning},
                          {"restartPending", restartPending}};
    if (memoryMB) out["memoryMB"] = *memoryMB;
    if (cpus) out["cpus"] = *cpus;
    if (footprint) out["footprint"] = *footprint;
    return encodeCompactJSON(out);
}

std::optional<EngineAnswer> engineRequest(std::string_view method, std::string_view path,
                                          const std::filesystem::path& socket, double timeLimit) {
    try {
        DockerConnection connection = DockerConnection::connect(socket);
        connection.deadline = DockerConnection::uptimeNow() + timeLimit;
        connection.send(DockerConnection::writeRequest(method, path, {}, 0, false, false));
        DockerResponse head = connection.readHead();
        EngineAnswer answer{head.status, std::move(head.headers), {}};
        // The engine is ours, but its answer is still bounded like every other collected body.
        connection.readBody(answer.status, answer.headers, method, DockerConnection::tooBig(answer.body));
        return answer;
    } catch (const DockerClientError& error) {
        if (error.kind() == DockerClientError::Kind::notRunning) return std::nullopt;
        throw;
    }
}

std::optional<ContainerEngineStatus> ContainerEngineStatus::fetch(const std::filesystem::path& socket, double timeLimit) {
    std::optional<EngineAnswer> answer = engineRequest("GET", "/_brisel", socket, timeLimit);
    if (!answer) return std::nullopt;
    if (answer->status != 200)
        throw ContainerError("The container engine answered " + std::to_string(answer->status) + " for its status.", 500);
    return decode(std::string_view(reinterpret_cast<const char*>(answer->body.data()), answer->body.size()));
}

void requestEngineRestart(const std::filesystem::path& socket) {
    std::optional<EngineAnswer> answer = engineRequest("POST", "/_brisel/restart", socket, 2);
    if (!answer || (answer->status >= 200 && answer->status <= 299)) return;
    throw ContainerError("The container engine answered " + std::to_string(answer->status) + " to a restart.", 500);
}

}  // namespace brisel
