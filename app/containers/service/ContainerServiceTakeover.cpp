// What the service does once the engine answers: its own engine on another build restarts when
// idle, another copy's idle engine is taken over, and a silent background engine is given up.
#include "app/containers/Background.h"
#include "app/containers/service/ContainerService.h"

#include <chrono>

namespace brisel {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string resolved(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : canonical).string();
}

}  // namespace

bool ContainerService::isOwnEngine(const ContainerEngineStatus& status) const {
    return resolved(status.executable) == resolved(m_hooks.engineProgram);
}

void ContainerService::engineAnswered(const ContainerEngineStatus& status) {
    if (m_checkedEngine == status.pid) return;
    if (status.vmFiles == ContainerFiles::currentVersion) m_hooks.removeOtherVersions(ContainerFiles::currentVersion);
    if (!m_hooks.isInstalled() || status.restartPending) return;
    m_checkedEngine = status.pid;
    if (isOwnEngine(status)) {
        if (status.build == m_hooks.appBuild) return;
        write(LogLevel::standard, "Containers: the engine is build " + status.build + ", so it restarts on build " + m_hooks.appBuild + " once idle");
        restartWhenIdle(status.pid);
        return;
    }
    if (customRoot() || runsAsChild()) return;
    if (status.containersRunning == 0 && status.vm == ContainerEngineStatus::VMState::stopped) {
        write(LogLevel::standard, "Containers: the engine is another Brisel's, " + status.executable + ": this one's takes over");
        runWork(Body::registerAgain);
        return;
    }
    m_checkedEngine.reset();  // busy: looked at again until it is idle
}

void ContainerService::restartWhenIdle(int32_t pid) { dispatch::spawn(dispatch::main(), followRestart(pid)); }

dispatch::Task<void> ContainerService::followRestart(int32_t pid) {
    auto self = shared_from_this();
    std::exception_ptr error;
    try {
        co_await background<void>(m_hooks.requestRestart);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (dispatch::isCancellation(error)) std::rethrow_exception(error);
        write(LogLevel::error, "Containers: the engine didn't take the restart: " + describe(error));
        co_return;
    }
    if (customRoot() || m_isFollowingRestart) co_return;
    m_isFollowingRestart = true;
    std::optional<dispatch::Time> firstSilence;
    while (m_isEnabled.peek()) {
        co_await dispatch::sleep(5s);
        EngineRead read = co_await readEngine();
        if (read.kind == EngineRead::Kind::error) continue;
        setEngine(read.status);
        if (read.status) {
            if (read.status->pid != pid) break;
            continue;
        }
        if (!firstSilence) firstSilence = dispatch::now();
        if (dispatch::now() - *firstSilence >= 30s && m_isEnabled.peek()) {
            write(LogLevel::standard, "Containers: launchd didn't start the engine again: starting it");
            turnOn(true);
            break;
        }
    }
    m_isFollowingRestart = false;
}

dispatch::Task<void> ContainerService::registerAgain() {
    m_failuresSince = wallNow();
    if (m_hooks.agentCanUse("register again")) {
        std::exception_ptr error;
        try {
            co_await background<void>(m_hooks.agentUnregister);
            co_await background<AgentStatus>(m_hooks.agentRegister);
        } catch (...) {
            error = std::current_exception();
        }
        if (error && dispatch::isCancellation(error)) std::rethrow_exception(error);
        if (error) write(LogLevel::error, "Containers' launch agent couldn't be registered again: " + describe(error));
    }
    if (co_await dispatch::isCancelled() || !m_isEnabled.peek()) co_return;
    setPhase(Starting{});
    m_startedAt = dispatch::now();
    co_await waitWhileStarting();
}

void ContainerService::giveUpOnEngine() { startWork(Body::giveUp, false); }

dispatch::Task<void> ContainerService::giveUp() {
    if (!m_isEnabled.peek() || !(m_phase.peek() == Phase{Failed{ContainerFailure{ContainerFailure::NotAnswering{}}}})) co_return;
    write(LogLevel::standard, "Containers: the engine doesn't answer, so its launch agent goes until Try Again");
    std::exception_ptr error;
    try {
        co_await background<void>(m_hooks.agentUnregister);
    } catch (...) {
        error = std::current_exception();  // the phase already says why; the agent may stay
    }
    if (error && dispatch::isCancellation(error)) std::rethrow_exception(error);
}

}  // namespace brisel
