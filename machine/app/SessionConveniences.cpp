#include "machine/app/SessionConveniences.h"

#include "foundation/UTF8.h"
#include "machine/app/VMSession.h"
#include "platform/dispatch/Queue.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace brisel {

SessionWindow::~SessionWindow() = default;

void sendReport(VMSession& session) { session.sendReport(std::nullopt); }

dispatch::Task<void> forceStop(VMSession& session) { co_await session.forceStop(true); }

dispatch::Task<void> takeSnapshot(VMSession& session, std::string name) {
    co_await session.takeSnapshot(std::move(name));
}

dispatch::Task<void> withAgentCommand(std::shared_ptr<VMSession> session, bool byAgent, dispatch::Task<void> work) {
    if (!byAgent) {
        co_await std::move(work);
        co_return;
    }
    ++session->agentCommands;
    std::exception_ptr failure;
    try {
        co_await std::move(work);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    --session->agentCommands;
    if (failure) std::rethrow_exception(failure);
}

void enterFullScreen(SessionWindow& window) {
    if (window.isVisible() && !window.isFullScreen()) window.toggleFullScreen();
}

std::vector<std::filesystem::path> decodeDroppedPaths(const std::optional<std::string>& argument) {
    if (!argument || !isValidUTF8(*argument)) return {};
    auto array = nlohmann::json::parse(*argument, nullptr, false);
    if (!array.is_array()) return {};
    std::vector<std::filesystem::path> paths;
    for (const auto& item : array) {
        if (!item.is_string()) return {};
        std::filesystem::path path(item.get<std::string>());
        if (path.is_absolute()) paths.push_back(std::move(path));
    }
    return paths;
}

PauseBeforeClose::PauseBeforeClose(std::function<void()> terminate) : m_terminate(std::move(terminate)) {}

bool PauseBeforeClose::shouldClose(const std::shared_ptr<SessionWindow>& window,
                                   const std::shared_ptr<VMSession>& session) {
    if (m_pausing) return false;
    if (!session || !session->isActive() || !session->canPause()) return true;
    if (session->status() == MachineStatus::running) {
        m_pausing = true;
        m_task = dispatch::spawn(dispatch::main(), pauseThenClose(window, session));
        return false;
    }
    dispatch::main().async([terminate = m_terminate] { terminate(); });
    return true;
}

dispatch::Task<void> PauseBeforeClose::pauseThenClose(std::shared_ptr<SessionWindow> window,
                                                      std::shared_ptr<VMSession> session) {
    std::weak_ptr<PauseBeforeClose> weak = weak_from_this();
    co_await session->pause();
    try {
        co_await dispatch::sleep(std::chrono::milliseconds(450));
    } catch (const dispatch::Cancelled&) {
        // go on at once
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->m_pausing = false;
    if (session->status() == MachineStatus::running) co_return;
    window->close();
    dispatch::main().async([terminate = self->m_terminate] { terminate(); });
}

}  // namespace brisel
