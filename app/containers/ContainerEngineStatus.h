#pragma once
// How the running container engine is doing, as it answers GET /_brisel on its socket, and the
// requests the app sends it for its status and for a restart of its Linux machine.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// An answer the app didn't expect from its engine; `status` is HTTP-like (500 for both requests).
class ContainerError : public std::runtime_error {
public:
    ContainerError(std::string message, int status) : std::runtime_error(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

struct ContainerEngineStatus {
    enum class VMState { stopped, starting, running, stopping };

    std::string build;
    std::string executable;
    int32_t pid = 0;
    VMState vm = VMState::stopped;
    int64_t vmFiles = 0;
    std::optional<int64_t> memoryMB;
    std::optional<int64_t> cpus;
    int64_t containersRunning = 0;
    std::optional<int64_t> footprint;
    bool restartPending = false;

    bool operator==(const ContainerEngineStatus&) const = default;

    // Throws JSONRecord::Failure (a required key missing, a wrong type, an unknown machine state) or
    // FoundationError for text that is not JSON.
    static ContainerEngineStatus decode(std::string_view text);
    std::string encode() const;

    // The engine's status, or none when it doesn't run. Throws ContainerError for an answer other
    // than 200, DockerClientError, or the decoding's failure.
    static std::optional<ContainerEngineStatus> fetch(const std::filesystem::path& socket, double timeLimit);
};

// One body-less request to the engine with a deadline for the whole exchange; none when the engine
// doesn't run. The body is collected up to the connection's 64 MiB cap. Throws DockerClientError.
struct EngineAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::vector<uint8_t> body;
};
std::optional<EngineAnswer> engineRequest(std::string_view method, std::string_view path,
                                          const std::filesystem::path& socket, double timeLimit);

// Asks the engine to restart its Linux machine; nothing when it doesn't run. Throws ContainerError
// for a status outside 2xx, or DockerClientError.
void requestEngineRestart(const std::filesystem::path& socket);

}  // namespace brisel
