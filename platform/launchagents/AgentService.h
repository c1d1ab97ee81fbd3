#pragma once
// Per-user background services the system keeps for the user, in place of the Mac's login-item
// agents: a systemd user unit written from the service's command, enabled and started with
// `systemctl --user`, its state read back from systemd. Calls block until systemctl is done; callers
// keep them off the main thread.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace launchagents {

// As the service manager reports an agent: not registered, enabled, waiting for the user's approval
// (systemd asks none; kept for the callers' sake), not found.
enum class Status { notRegistered, enabled, requiresApproval, notFound };

// A refusal of the service manager, with its own words.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AgentService {
public:
    // `label` names the unit ("<label>.service"); `command` is what it runs.
    AgentService(std::string label, std::vector<std::string> command);

    // The user's unit folder ($XDG_CONFIG_HOME or ~/.config, then "systemd/user"); tests set their own.
    std::filesystem::path unitFolder;
    // The program that speaks to the user's service manager; tests put one of their own.
    std::string systemctl = "systemctl";

    std::filesystem::path unitFile() const { return unitFolder / (m_label + ".service"); }
    // The unit as written: restarted when it fails (exit 75 included), not after a clean exit.
    // Throws Failure for a command a unit file can't hold (a control character).
    std::string unitText() const;

    // The user's service manager listens: its private socket in the runtime folder
    // ($XDG_RUNTIME_DIR, else /run/user/<uid>) is there. Without one no agent can run.
    bool hasServiceManager() const;
    // Tests point this at a folder of their own.
    std::filesystem::path runtimeFolder;

    Status status() const;
    // Writes the unit, then enables and starts it. Throws Failure with systemctl's words.
    void registerService() const;
    // Stops and disables it, and removes the unit. Throws Failure with systemctl's words.
    void unregister() const;
    // Restarts the running service. Throws Failure with systemctl's words.
    void kickstart() const;

private:
    struct Result {
        int status = -1;
        std::string output;
    };
    Result run(const std::vector<std::string>& arguments) const;
    std::string m_label;
    std::vector<std::string> m_command;
};

// One argument of an ExecStart line: in double quotes, with what systemd would expand escaped.
std::string unitQuoted(const std::string& argument);

}  // namespace launchagents
