// Power operations, the saved session and disk space given back by a Windows guest.
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/MachineProcess.h"
#include "shared/model/BriselMessage.h"
#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"

#include <signal.h>

namespace fs = std::filesystem;

namespace brisel {

void Machine::discardSavedSession() {
    std::error_code ignored;
    fs::remove_all(savedSessionURL(), ignored);
    setStatus(MachineStatus::stopped);
    setCanRestart(false);
    forgetSession();
}

dispatch::Task<void> Machine::reset(BaseImage base, bool byAgent) {
    co_await dispatch::resumeOn(dispatch::main());
    if (isActive(m_status)) {
        // The machine process raises its own window when the reset reaches it; nothing to hand over here.
        (void)co_await perform("reset", launchFlagsText(false, byAgent, false));
        co_return;
    }
    if (m_status == MachineStatus::suspended) {
        std::error_code ignored;
        fs::remove_all(savedSessionURL(), ignored);
        setStatus(MachineStatus::stopped);
        forgetSession();
    }
    co_await launch(std::move(base), false, byAgent, false);
}

dispatch::Task<void> Machine::forceStop() {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_status == MachineStatus::suspended) {
        discardSavedSession();
        co_return;
    }
    if (!hasLiveProcess()) co_return;
    // The timer signals through the process's pidfd: a number reused by another process is never hit.
    std::shared_ptr<MachineProcess> held = process;
    dispatch::TaskHandle killTimer = dispatch::spawn(dispatch::global(dispatch::QoS::utility), [](std::shared_ptr<MachineProcess> target) -> dispatch::Task<void> {
        try {
            co_await dispatch::sleep(std::chrono::seconds(10));
        } catch (const dispatch::Cancelled&) {
            co_return;
        }
        if (!target->isTerminated()) target->signal(SIGKILL);
    }(held));
    (void)co_await perform("forceStop");
    killTimer.cancel();
    if (m_status == MachineStatus::suspended) discardSavedSession();
}

dispatch::Task<bool> Machine::startFresh() {
    co_await dispatch::resumeOn(dispatch::main());
    if (!hasLiveProcess()) co_return false;
    setLastError(std::nullopt);
    setCanRestart(false);
    lastActive = std::chrono::system_clock::now();
    (void)co_await perform("startFresh");
    co_return true;
}

bool Machine::canReclaimDiskSpace() const {
    return m_config.guest == GuestOS::windows && !m_config.agentOS &&
           (!m_config.installation || m_config.installation->isInstalled == true);
}

dispatch::Task<int64_t> Machine::reclaimDiskSpace() {
    co_await dispatch::resumeOn(dispatch::main());
    if (!hasLiveProcess() || m_status != MachineStatus::running)
        throw BriselMessage("Start " + curlyQuoted(m_config.name) + " and sign in to Windows, then try again.");
    int64_t before = int64_t(files::allocatedSize(diskURL()).value_or(0));
    std::optional<std::string> failure = co_await perform("reclaimSpace", std::nullopt, std::chrono::seconds(630));
    if (failure) throw BriselMessage(*failure);
    refreshDiskUsage();
    co_return std::max<int64_t>(before - m_diskUsage, 0);
}

}  // namespace brisel
