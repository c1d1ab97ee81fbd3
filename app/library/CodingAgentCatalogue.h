#pragma once
// What the machine's agent entries need of the coding-agent catalogue: the agents, their settings
// files or command lines, and the one lock that keeps two settings changes apart. Until the catalogue
// is built the app's own catalogue knows no settings file and no command line; tests put a fake in.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisel {

enum class CodingAgent {
    claude, codex, grok, antigravity, cursor, vscode, cline, kilo, opencode, devin, kiro, copilot, droid, augment, hermes
};
inline constexpr int codingAgentCount = 15;
std::string_view rawValue(CodingAgent agent);
std::optional<CodingAgent> codingAgent(std::string_view word);

enum class CodingAgentEntry { missing, current, outdated };

struct AgentServerCommand {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const AgentServerCommand&) const = default;
};

struct AgentOutcome {
    bool succeeded = false;
    std::string message;
};

class CodingAgentCatalogue {
public:
    virtual ~CodingAgentCatalogue();
    virtual std::string displayName(CodingAgent agent) = 0;
    // Whether the agent keeps its servers in a settings file (else its own command line manages them).
    virtual bool hasSettingsFile(CodingAgent agent) = 0;
    // Adds or replaces (a command) or removes (none) the named server in the agent's settings file.
    // Throws std::runtime_error with a sentence.
    virtual void setServer(CodingAgent agent, const std::string& name, const std::optional<AgentServerCommand>& command) = 0;
    // missing, current (the expected command), outdated; with no expected command, anything but
    // missing means an entry of that name exists.
    virtual CodingAgentEntry status(CodingAgent agent, const std::string& name,
                                    const std::optional<AgentServerCommand>& expected) = 0;
    // Runs the agent's command line to add or remove the named server.
    virtual AgentOutcome runAdd(CodingAgent agent, const std::string& name, const AgentServerCommand& command,
                                int timeoutSeconds, const std::string& successText, const std::string& failureClause) = 0;
    virtual AgentOutcome runRemove(CodingAgent agent, const std::string& name, int timeoutSeconds,
                                   const std::string& successText, const std::string& failureClause) = 0;
    // The agent's command line: the first executable named after the agent in `folders`.
    virtual std::optional<std::filesystem::path> locateCommandLine(CodingAgent agent,
                                                                  const std::vector<std::string>& folders,
                                                                  const std::filesystem::path& home);
    // The process-wide configuration lock, only ever tried.
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;

    static CodingAgentCatalogue& current();
    static void set(std::shared_ptr<CodingAgentCatalogue> catalogue);  // nullptr: the app's own again
};

}  // namespace brisel
