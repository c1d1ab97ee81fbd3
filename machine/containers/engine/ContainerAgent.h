#pragma once
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisel::containers {

// The text forms of the agent's command lines.
// Tab, line feed, carriage return, space and "%" become "%09", "%0A", "%0D", "%20" and "%25".
std::string percentEscapeAgentArgument(std::string_view text);
// "SH <script>\n", or for a script of several lines "SH echo <base64> | base64 -d | sh\n".
std::string agentShellLine(std::string_view script);

// A plain answer: the output before the last "#EXIT " and the status after it (1 when it isn't a
// 32-bit decimal number). `needsLineFeed`: the marker only counts after a line feed, and the output is
// kept as it came; otherwise it is trimmed. None without a marker.
std::optional<std::pair<std::string, int>> parseAgentAnswer(std::string_view answer, bool needsLineFeed);

// The frames of a RUN or EXEC connection: kind byte, big-endian length, payload.
class AgentStream {
public:
    // A frame's payload is bounded: a longer length means the stream is broken, not a reason to
    // allocate that much.
    static constexpr uint32_t frameLimit = 16u << 20;

    struct Frame {
        std::optional<std::string> stdoutBytes;
        std::optional<std::string> stderrBytes;
        std::optional<uint32_t> started;
        std::optional<uint32_t> exited;
    };

    // Takes the descriptor over; `close` ends it (a tracked connection of the VM counts its close).
    explicit AgentStream(int descriptor, std::function<void(int)> close = {});
    ~AgentStream();
    AgentStream(const AgentStream&) = delete;
    AgentStream& operator=(const AgentStream&) = delete;

    // The next frame; none at the end of the stream or for a frame over the limit.
    std::optional<Frame> readFrame();
    // The process's standard input (no framing), and its end.
    bool writeInput(std::string_view bytes);
    void endInput();
    // Ends both directions now; the descriptor goes back when the stream is destroyed.
    void close();
    int descriptor() const { return m_descriptor; }

private:
    bool readExactly(char* into, size_t count);
    const int m_descriptor;
    std::atomic<bool> m_closed{false};
    std::function<void(int)> m_close;
};

// The engine's side of the container VM's agent: one command per connection. `connect` opens a new
// connection to the agent (the VM's port 1024) or throws ContainerError.
class ContainerAgent {
public:
    explicit ContainerAgent(std::function<int()> connect, std::function<void(int)> close = {})
        : m_connect(std::move(connect)), m_close(std::move(close)) {}

    // Runs a shell script; (output as it came, status).
    std::pair<std::string, int> output(std::string_view script) const;
    // The output of a script that must succeed; ContainerError 500 with `failure` and the output's end otherwise.
    std::string runScript(std::string_view script, const std::string& failure) const;
    // A command line (without its line end) and a body; (trimmed output, status).
    std::pair<std::string, int> command(const std::string& line, std::string_view body) const;
    // RUN or EXEC: the process's frames.
    std::unique_ptr<AgentStream> openStream(const std::string& word, const std::string& id, const std::string& path,
                                            std::optional<std::pair<int, int>> terminal) const;
    void resize(int32_t pid, int rows, int columns) const;
    // A connection relayed to a Unix socket inside the VM; the caller owns the descriptor.
    int proxy(const std::string& socketPath) const;
    int proxy(int port, const std::optional<std::string>& host) const;
    // A UDP relay: datagrams both ways, each framed by its 2-byte big-endian length.
    int relayUDP(int port, const std::optional<std::string>& host) const;
    bool ping() const;

    // Writes the line and body, ends the sending side when there is a body (or for NET lines), reads to
    // the end and splits off the exit line.
    static std::pair<std::string, int> readUntilExit(int descriptor, const std::string& line, std::string_view body);

    // Ends a connection that proxy or relayUDP gave.
    void release(int descriptor) const;

private:
    std::function<int()> m_connect;
    std::function<void(int)> m_close;
};

}  // namespace brisel::containers
