// The agents' entries of one machine: its tool server in coding agents inside the guest (through the
// machine process) or on this computer (through the coding-agent catalogue).
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/MachineProcess.h"
#include "shared/model/SmallFunctions.h"
#include "platform/dispatch/Queue.h"

#include <unistd.h>

namespace brisel {

namespace {

std::string lowercased(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* const lockHeld = "Another coding agent is being configured. Try again in a moment.";

// The catalogue's work, off the main thread: settings files and command lines may take seconds.
dispatch::Task<AgentOutcome> addToHostAgent(CodingAgent agent, std::string name, AgentServerCommand command,
                                            std::string successText) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    if (::access(command.program.c_str(), X_OK) != 0)
        co_return AgentOutcome{false, "Brisel's relay for agents is missing. Reinstall Brisel, then try again."};
    CodingAgentCatalogue& catalogue = CodingAgentCatalogue::current();
    if (!catalogue.tryLock()) co_return AgentOutcome{false, lockHeld};
    AgentOutcome outcome;
    if (!catalogue.hasSettingsFile(agent)) {
        if (catalogue.status(agent, name, std::nullopt) != CodingAgentEntry::missing) {
            outcome = catalogue.runRemove(agent, name, 15, successText, "could not remove the earlier Brisel");
            if (!outcome.succeeded) {
                catalogue.unlock();
                co_return outcome;
            }
        }
        outcome = catalogue.runAdd(agent, name, command, 15, successText, "could not add Brisel");
    } else {
        try {
            catalogue.setServer(agent, name, command);
            outcome = {true, successText};
        } catch (const std::exception& error) {
            outcome = {false, error.what()};
        }
    }
    catalogue.unlock();
    co_return outcome;
}

dispatch::Task<AgentOutcome> removeFromHostAgent(CodingAgent agent, std::string name, std::string successText) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    CodingAgentCatalogue& catalogue = CodingAgentCatalogue::current();
    if (!catalogue.tryLock()) co_return AgentOutcome{false, lockHeld};
    AgentOutcome outcome;
    if (!catalogue.hasSettingsFile(agent)) {
        outcome = catalogue.runRemove(agent, name, 15, successText, "could not remove Brisel");
    } else {
        try {
            catalogue.setServer(agent, name, std::nullopt);
            outcome = {true, successText};
        } catch (const std::exception& error) {
            outcome = {false, error.what()};
        }
    }
    catalogue.unlock();
    co_return outcome;
}

dispatch::Task<std::map<CodingAgent, CodingAgentEntry>> readHostAgentEntries(std::string name,
                                                                                AgentServerCommand command) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::userInitiated));
    std::map<CodingAgent, CodingAgentEntry> entries;
    for (int i = 0; i < codingAgentCount; ++i)
        entries[CodingAgent(i)] = CodingAgentCatalogue::current().status(CodingAgent(i), name, command);
    co_return entries;
}

}  // namespace

const char* Machine::startFirstText = "Start this VM, sign in, and update Brisel Tools first.";

bool Machine::canChangeAgentsNow() const {
    return m_toolsChangeAgents && m_status == MachineStatus::running && hasLiveProcess();
}

AgentServerCommand Machine::agentServerCommand() const {
    return {machineProgramPath().string(), {"--mcp", m_config.id.string()}};
}

std::string Machine::agentServerName() const { return "brisel-" + lowercased(m_config.id.string()); }

CodingAgentEntry Machine::agentEntry(CodingAgent agent, AgentLocation location) const {
    if (location == AgentLocation::host) {
        auto it = m_hostAgentEntries.find(agent);
        return it == m_hostAgentEntries.end() ? CodingAgentEntry::missing : it->second;
    }
    if (!agentStatus) return CodingAgentEntry::missing;
    std::string word(rawValue(agent));
    auto listed = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), word) != list.end(); };
    if (listed(agentStatus->outdated)) return CodingAgentEntry::outdated;
    if (listed(agentStatus->added)) return CodingAgentEntry::current;
    return CodingAgentEntry::missing;
}

dispatch::Task<bool> Machine::addToAgent(CodingAgent agent, AgentLocation location) {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_agentChange) co_return false;
    setAgentChange(AgentChange{agent, location, false});
    setAgentResult(std::nullopt);
    std::string display = CodingAgentCatalogue::current().displayName(agent);
    bool added = false;
    if (location == AgentLocation::guest) {
        if (canChangeAgentsNow()) {
            std::optional<std::string> failure = co_await perform("registerAgent", std::string(rawValue(agent)),
                                                                  std::chrono::seconds(200));
            if (failure) {
                setAgentResult(AgentResult{*failure, true});
            } else {
                setAgentResult(AgentResult{display + " is connected inside " + curlyQuoted(m_config.name) +
                                               ". Restart the agent to load Brisel.",
                                           false});
                added = true;
            }
        } else {
            setAgentResult(AgentResult{startFirstText, true});
        }
    } else {
        std::optional<std::string> approval;
        bool asked = false;
        if (m_agentApprovalNeeded && canChangeAgentsNow()) {
            approval = co_await perform("authorizeAgents", std::nullopt, std::chrono::seconds(200));
            asked = true;
        }
        std::string successText = "This VM was added to " + display +
                                  " on this Mac. Restart the agent to load its tools, which work while the VM runs.";
        AgentOutcome outcome = co_await addToHostAgent(agent, agentServerName(), agentServerCommand(), successText);
        co_await dispatch::resumeOn(dispatch::main());
        std::string message = outcome.message;
        bool note = asked && approval.has_value();
        if (note)
            message = joinSentences(
                {message, "Administrator commands need Brisel Tools approved inside the VM: " + *approval});
        setAgentResult(AgentResult{message, note || !outcome.succeeded});
        added = outcome.succeeded;
    }
    co_await refreshAgentEntries(location);
    setAgentChange(std::nullopt);
    co_return added;
}

dispatch::Task<void> Machine::removeFromAgent(CodingAgent agent, AgentLocation location) {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_agentChange) co_return;
    setAgentChange(AgentChange{agent, location, true});
    setAgentResult(std::nullopt);
    std::string display = CodingAgentCatalogue::current().displayName(agent);
    if (location == AgentLocation::guest) {
        if (canChangeAgentsNow()) {
            std::optional<std::string> failure = co_await perform("unregisterAgent", std::string(rawValue(agent)),
                                                                  std::chrono::seconds(60));
            setAgentResult(failure ? AgentResult{*failure, true}
                                   : AgentResult{"Brisel was removed from " + display + " inside " +
                                                     curlyQuoted(m_config.name) + ". Restart the agent to stop using it.",
                                                 false});
        } else {
            setAgentResult(AgentResult{startFirstText, true});
        }
    } else {
        std::string successText =
            "This VM was removed from " + display + " on this Mac. Restart the agent to stop using it.";
        AgentOutcome outcome = co_await removeFromHostAgent(agent, agentServerName(), successText);
        co_await dispatch::resumeOn(dispatch::main());
        setAgentResult(AgentResult{outcome.message, !outcome.succeeded});
    }
    co_await refreshAgentEntries(location);
    setAgentChange(std::nullopt);
}

dispatch::Task<void> Machine::allowToolsAsRoot() {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_agentChange) co_return;
    setAgentChange(AgentChange{std::nullopt, m_agentLocation, false});
    setAgentResult(std::nullopt);
    if (m_agentApprovalNeeded && canChangeAgentsNow()) {
        std::optional<std::string> answer = co_await perform("authorizeAgents", std::nullopt, std::chrono::seconds(200));
        setAgentResult(answer ? AgentResult{*answer, true}
                              : AgentResult{"Brisel Tools can run as root inside " + curlyQuoted(m_config.name) + " now.",
                                            false});
    } else {
        setAgentResult(AgentResult{startFirstText, true});
    }
    setAgentChange(std::nullopt);
}

dispatch::Task<void> Machine::refreshAgentEntries(AgentLocation location) {
    co_await dispatch::resumeOn(dispatch::main());
    if (location == AgentLocation::host) {
        auto entries = co_await readHostAgentEntries(agentServerName(), agentServerCommand());
        co_await dispatch::resumeOn(dispatch::main());
        setHostAgentEntries(std::move(entries));
        co_return;
    }
    if (canChangeAgentsNow()) post("agentStatus");
}

}  // namespace brisel
