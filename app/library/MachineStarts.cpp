// Starting machines from the library: the checks before a launch, the two-macOS limit and its prompt,
// resets and fresh starts.
#include "app/library/MachineStore.h"
#include "app/library/LibraryText.h"

#include "app/library/Machine.h"
#include "shared/model/BriselMessage.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>

namespace brisel {

void MachineStore::setLimitPrompt(std::optional<LimitPrompt> prompt) {
    bool same = prompt.has_value() == m_limitPrompt.has_value() && (!prompt || prompt->id == m_limitPrompt->id);
    m_limitPrompt = std::move(prompt);
    if (!same) m_registrar.notify(int(Property::limitPrompt));
}

dispatch::Task<void> MachineStore::start(std::shared_ptr<Machine> machine, bool recovery, bool byAgent,
                                         bool inBackground) {
    co_await dispatch::resumeOn(dispatch::main());
    if (machine->moving()) co_return;
    if (machine->compressions() >= 1) {
        machine->setLastError(curlyQuoted(machine->config().name) +
                              " is being compressed for transfer. Start it once that's done.");
        co_return;
    }
    if (machine->config().installation && !machine->config().installation->installer) {
        if (install) co_await install(machine);
        co_return;
    }
    if (!machine->ownBase()) {
        machine->setLastError(BriselMessage::machineBaseMissing().text());
        co_return;
    }
    if (!isActive(machine->status()) && updateAgentOSBeforeStart) co_await updateAgentOSBeforeStart(machine);

    if (machine->opensAsTerminal() && !recovery && !byAgent && !inBackground && openTerminalTabAndStart) {
        co_await openTerminalTabAndStart(machine);
        co_return;
    }
    if (!isActive(machine->status())) {
        if (machine->config().guest == GuestOS::macOS) {
            std::vector<std::shared_ptr<Machine>> running;
            for (const auto& other : m_machines)
                if (other->config().guest == GuestOS::macOS && isActive(other->status())) running.push_back(other);
            if (running.size() >= 2) {
                // The least recently active one; stable, so equal dates keep library order.
                auto oldest = std::min_element(running.begin(), running.end(), [](const auto& a, const auto& b) {
                    return a->lastActive < b->lastActive;
                });
                setLimitPrompt(LimitPrompt{UUID::random(), machine, *oldest, recovery, inBackground});
                co_return;
            }
        }
        co_await machine->launch(*machine->ownBase(), recovery, byAgent, inBackground);
        co_return;
    }
    if (!byAgent && !inBackground) machine->reveal(true);
}

dispatch::Task<void> MachineStore::reset(std::shared_ptr<Machine> machine, bool byAgent) {
    co_await dispatch::resumeOn(dispatch::main());
    if (!machine->ownBase()) {
        machine->setLastError(BriselMessage::machineBaseMissing().text());
        co_return;
    }
    if (!isActive(machine->status()) && machine->config().guest == GuestOS::macOS) {
        size_t running = std::count_if(m_machines.begin(), m_machines.end(), [](const auto& other) {
            return other->config().guest == GuestOS::macOS && isActive(other->status());
        });
        if (running >= 2) {
            co_await start(machine);
            co_return;
        }
    }
    co_await machine->reset(*machine->ownBase(), byAgent);
}

dispatch::Task<void> MachineStore::startFresh(std::shared_ptr<Machine> machine) {
    co_await dispatch::resumeOn(dispatch::main());
    if (machine->status() == MachineStatus::suspended) {
        // Awaited on its own line: GCC 12 mishandles a co_await inside an if condition.
        bool taken = co_await machine->startFresh();
        if (taken) co_return;
        machine->discardSavedSession();
    }
    co_await start(machine);
}

dispatch::Task<void> MachineStore::suspendOtherAndStart() {
    co_await dispatch::resumeOn(dispatch::main());
    if (!m_limitPrompt || !m_limitPrompt->starting->ownBase()) co_return;
    LimitPrompt prompt = *m_limitPrompt;
    setLimitPrompt(std::nullopt);
    (void)co_await prompt.suspending->perform("suspend");
    MachineStatus status = prompt.starting->status();
    if (status == MachineStatus::stopped || status == MachineStatus::suspended)
        co_await prompt.starting->launch(*prompt.starting->ownBase(), prompt.recovery, false, prompt.inBackground);
}

}  // namespace brisel
