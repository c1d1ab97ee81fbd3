#include "machine/app/MachineVMSession.h"

#include "shared/model/SnapshotWork.h"

#include <mutex>

namespace brisel {

std::shared_ptr<MachineVMSession> MachineVMSession::make(const std::filesystem::path& machine, BaseImage base,
                                                         MachineSession::Parts parts) {
    return std::make_shared<MachineVMSession>(MachineSession::make(machine, std::move(base), std::move(parts)));
}

std::shared_ptr<MachineVMSession> MachineVMSession::make(const std::filesystem::path& machine, BaseImage base) {
    return std::make_shared<MachineVMSession>(MachineSession::make(machine, std::move(base)));
}

MachineVMSession::MachineVMSession(std::shared_ptr<MachineSession> session) : m_session(std::move(session)) {
    // The machine session ends the run by its own finish; the delegate listens on this object's. The
    // handler is read when the finish comes, so a delegate may set it after construction.
    m_session->onFinish = [this] {
        if (onFinish) onFinish();
    };
}

MachineVMSession::~MachineVMSession() {
    // The session may outlive this object in work still under way: it must not call back into it.
    m_session->onFinish = nullptr;
}

UUID MachineVMSession::id() const { return m_session->id(); }
std::string MachineVMSession::name() const { return m_session->config().name; }
std::filesystem::path MachineVMSession::folder() const { return m_session->folder(); }
const MachineConfig& MachineVMSession::config() const { return m_session->config(); }
MachineStatus MachineVMSession::status() const { return m_session->status(); }
bool MachineVMSession::canPause() const { return m_session->canPause(); }

dispatch::Task<void> MachineVMSession::handleCommand(MachineLink::Command command, std::optional<UUID> request,
                                                     std::optional<std::string> argument) {
    auto self = shared_from_this();
    auto handling = m_session->handleCommand(command, request, std::move(argument));
    co_await std::move(handling);
    // The commands "show", "start --in-background" and the like decide it on the session's side.
    inBackground = m_session->inBackground;
}

void MachineVMSession::sendReport(const std::optional<UUID>& request) { m_session->sendReport(request); }
void MachineVMSession::show(bool activate) { m_session->show(activate); }

dispatch::Task<void> MachineVMSession::start() {
    auto self = shared_from_this();
    // The launch's flags were set on this object before the start: the session reads its own.
    m_session->inBackground = inBackground;
    // An agent's start counts on the session too, as the agent commands it handles itself do.
    const int lent = agentCommands;
    m_session->agentCommands += lent;
    auto starting = m_session->start();
    co_await std::move(starting);
    m_session->agentCommands -= lent;
    inBackground = m_session->inBackground;
}

dispatch::Task<void> MachineVMSession::pause() { return m_session->pause(); }
dispatch::Task<void> MachineVMSession::resume() { return m_session->resume(); }
dispatch::Task<void> MachineVMSession::stop() { return m_session->stop(false); }
dispatch::Task<void> MachineVMSession::restart() { return m_session->restart(); }
dispatch::Task<void> MachineVMSession::reset() { return m_session->reset(); }
dispatch::Task<void> MachineVMSession::forceStop(bool finishing) { return m_session->forceStop(finishing); }

void MachineVMSession::beginQuit() { m_session->beginQuit(); }
void MachineVMSession::cancelQuit() { m_session->cancelQuit(); }
dispatch::Task<bool> MachineVMSession::prepareToQuit() { return m_session->suspendForQuit(); }

bool MachineVMSession::drop(const std::vector<std::filesystem::path>& files) {
    // Copying into the guest is the drop work's; without it, or while the guest takes none, nothing is taken.
    if (files.empty() || !m_session->drop || !m_session->acceptsDrops()) return false;
    dispatch::spawn(dispatch::main(), m_session->drop(files));
    return true;
}

bool MachineVMSession::canReinstallTools() const { return false; }

void MachineVMSession::reinstallTools() {}

bool MachineVMSession::canTakeSnapshot() const { return m_session->canTakeSnapshot(); }
std::optional<std::string> MachineVMSession::snapshotBlockReason() const { return m_session->snapshotBlockReason(); }

dispatch::Task<MachineSnapshot> MachineVMSession::takeSnapshot(std::string name) {
    return m_session->takeSnapshot(std::move(name), std::nullopt);
}

dispatch::Task<void> MachineVMSession::revertToSnapshot(UUID snapshot) {
    return m_session->revertToSnapshot(snapshot, std::nullopt);
}

void MachineVMSession::cancelSnapshot() {
    if (!m_session->snapshotWork) return;
    std::lock_guard lock(m_session->snapshotWork->lock);
    m_session->snapshotWork->cancelled = true;
}

}  // namespace brisel
