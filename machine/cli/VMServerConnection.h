#pragma once
// A tool server's client of one running machine's control socket. It opens the socket when a call
// needs it, greets the machine's server with the agent's own initialize parameters, passes the agent's
// line on unchanged and brings back the answer with the same id. Every failure comes back as an error
// tool result of that request, so the agent can go on. Used on one thread.
#include "foundation/UUID.h"
#include "machine/cli/MCPLines.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace brisel {

class VMServerConnection {
public:
    // `folder`: the control folder the machine's socket is in.
    VMServerConnection(const UUID& machine, std::string whenOff, std::filesystem::path folder);
    ~VMServerConnection();
    VMServerConnection(const VMServerConnection&) = delete;
    VMServerConnection& operator=(const VMServerConnection&) = delete;

    // The params of the agent's own initialize; none sends {}.
    std::optional<nlohmann::json> initialization;
    // How long an answer may take.
    std::chrono::milliseconds answerWait{60'000};

    // The answer line (without its newline) to the agent's request `line` whose id is `id`. Never throws.
    std::string relay(const std::string& line, const nlohmann::json& id);
    // Makes sure an initialized connection is open.
    void connect();
    // Reads until the answer with `id` arrives; that line's bytes.
    std::string call(const nlohmann::json& id);
    // Closes the descriptor; the next relay connects again.
    void drop();

    bool isOpen() const { return m_connection != -1; }

private:
    bool probe();
    void send(const std::string& line);

    UUID m_machine;
    std::string m_whenOff;
    std::filesystem::path m_folder;
    int m_connection = -1;
    std::optional<MCPLines> m_replies;
};

}  // namespace brisel
