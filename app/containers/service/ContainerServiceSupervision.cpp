// Starting and stopping the engine, the engine check, and what the end of a child engine means.
#include "app/containers/Background.h"
#include "app/containers/ContainerLaunchAgent.h"
#include "app/containers/service/ContainerService.h"
#include "foundation/AtomicFile.h"

#include <chrono>

namespace brisel {

using namespace std::chrono_literals;

std::string ContainerService::describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

void ContainerService::runWork(Body body) { startWork(body, true); }

void ContainerService::turnOff() {
    setPhase(Stopping{});
    startWork(Body::stop, false);
}

// At most one work body runs at a time: each waits for the one before it. A start is cancelled by
// the next work; a stop, the launch-time clean-up and the give-up are not.
void ContainerService::startWork(Body body, bool starts) {
    auto previous = m_work;
    if (previous && m_workStarts) previous->handle.cancel();
    m_workStarts = starts;
    auto work = std::make_shared<Work>();
    m_work = work;
    work->handle = dispatch::spawn(dispatch::main(), workBody(previous, body),
                                   [work, previous](dispatch::Result<void> result) {
                                       if (!result.succeeded() && !result.wasCancelled()) {
                                           try {
                                               result.value();
                                           } catch (const std::exception& error) {
                                               std::fprintf(stderr, "Containers: a work ended with %s\n", error.what());
                                           }
                                       }
                                       finishWork(work, previous);
                                   });
}

// A work counts as ended only once the works before it have: a work cancelled while it waited
// must not let the next one run beside an older one.
void ContainerService::finishWork(std::shared_ptr<Work> work, std::shared_ptr<Work> previous) {
    if (previous && !previous->ended) {
        previous->waiters.push_back([work] { finishWork(work, nullptr); });
        return;
    }
    work->ended = true;
    auto waiters = std::move(work->waiters);
    for (auto& waiter : waiters) waiter();
}

dispatch::Task<void> ContainerService::waitFor(std::shared_ptr<Work> work) {
    if (!work || work->ended) co_return;
    auto ended = dispatch::completion<void>([work](dispatch::Resume<void> resume) {
        if (work->ended) resume();
        else work->waiters.push_back([resume] { resume(); });
    });
    co_await ended;
}

dispatch::Task<void> ContainerService::workBody(std::shared_ptr<Work> previous, Body body) {
    auto self = shared_from_this();
    co_await waitFor(previous);
    const bool cancelled = co_await dispatch::isCancelled();
    switch (body) {
        case Body::start:
        case Body::retry:
            if (!cancelled && m_isEnabled.peek()) co_await startEngine(body == Body::retry);
            break;
        case Body::registerAgain:
            if (!cancelled && m_isEnabled.peek()) co_await registerAgain();
            break;
        case Body::stop:
            co_await stopEngine();
            break;
        case Body::settleOff:
            co_await settleOff();
            break;
        case Body::giveUp:
            co_await giveUp();
            break;
    }
}

dispatch::Task<void> ContainerService::startEngine(bool retry) {
    if (!m_hooks.isInstalled()) {
        m_isInstalling = true;
        setPhase(Downloading{0, expectedDownloadSize, 0});
        std::weak_ptr<ContainerService> weak = weak_from_this();
        // Errors are taken out of their handlers before anything is awaited or thrown again:
        // GCC 12 mishandles both inside a coroutine's handler.
        std::exception_ptr failure;
        // Named, not a temporary of the await: GCC 12 destroys those twice.
        std::function<void(const ContainerFiles::Progress&)> progress = [weak](const ContainerFiles::Progress& step) {
            if (auto self = weak.lock()) self->installProgress(step);
        };
        try {
            co_await m_hooks.install(progress);
        } catch (...) {
            failure = std::current_exception();
        }
        m_isInstalling = false;
        if (m_waitsForNetwork.peek()) m_waitsForNetwork.set(false);
        if (failure) {
            if (dispatch::isCancellation(failure)) std::rethrow_exception(failure);
            if (co_await dispatch::isCancelled()) co_return;
            setPhase(Failed{ContainerFailure{ContainerFailure::Install{describe(failure)}}});
            co_return;
        }
    }
    if (co_await dispatch::isCancelled()) co_return;
    setPhase(Starting{});
    m_startedAt = dispatch::now();

    std::exception_ptr failure;
    if (runsAsChild()) {
        bool adopted = false;
        if (!retry) {
            EngineRead read = co_await readEngine();
            if (read.status && isOwnEngine(*read.status)) {
                m_hooks.childAdopt(read.status->pid);
                adopted = true;
            }
        } else {
            co_await childStop();
        }
        if (!adopted) {
            if (co_await dispatch::isCancelled()) co_return;
            try {
                m_hooks.childStart();
            } catch (...) {
                failure = std::current_exception();
            }
        }
    } else {
        AgentStatus status = AgentStatus::notRegistered;
        try {
            if (retry) {
                m_failuresSince = wallNow();
                status = co_await background<AgentStatus>(m_hooks.agentRestart);
            } else {
                AgentStatus before = co_await background<AgentStatus>(m_hooks.agentStatus);
                if (before != AgentStatus::enabled) m_failuresSince = wallNow();
                status = co_await background<AgentStatus>(m_hooks.agentRegister);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && dispatch::isCancellation(failure)) std::rethrow_exception(failure);
        if (!failure) {
            if (co_await dispatch::isCancelled()) co_return;
            if (status == AgentStatus::requiresApproval) {
                setPhase(NeedsApproval{});
                co_return;
            }
        }
    }
    if (!failure) {
        co_await waitWhileStarting();
        co_return;
    }
    if (co_await dispatch::isCancelled()) co_return;
    const std::string description = describe(failure);
    write(LogLevel::error, "Containers didn't start: " + description);
    setPhase(Failed{ContainerFailure{ContainerFailure::Agent{description}}});
}

void ContainerService::installProgress(const ContainerFiles::Progress& progress) {
    if (!m_isEnabled.peek() || !m_isInstalling) return;
    using Kind = ContainerFiles::Progress::Kind;
    switch (progress.kind) {
        case Kind::downloading:
            if (m_waitsForNetwork.peek()) m_waitsForNetwork.set(false);
            setPhase(Downloading{progress.received, progress.expected < 1 ? expectedDownloadSize : progress.expected, progress.speed});
            break;
        case Kind::unpacking:
            if (m_waitsForNetwork.peek()) m_waitsForNetwork.set(false);
            setPhase(Unpacking{progress.fraction});
            break;
        case Kind::waitingForNetwork:
            if (!m_waitsForNetwork.peek()) m_waitsForNetwork.set(true);
            break;
    }
}

dispatch::Task<void> ContainerService::childStop() {
    auto stopped = dispatch::completion<void>([stop = m_hooks.childStop](dispatch::Resume<void> resume) { stop([resume] { resume(); }); });
    co_await stopped;
}

dispatch::Task<void> ContainerService::stopEngine() {
    if (runsAsChild()) {
        if (!m_hooks.childIsRunning()) {
            EngineRead read = co_await readEngine();
            if (read.status && isOwnEngine(*read.status)) m_hooks.childAdopt(read.status->pid);
        }
        co_await childStop();
        if (!m_isEnabled.peek()) {
            setEngine(std::nullopt);
            setPhase(Off{});
        }
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await background<void>(m_hooks.agentUnregister);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        agentDidntGo(error);
        co_return;
    }
    if (!m_isEnabled.peek()) {
        setEngine(std::nullopt);
        setPhase(Off{});
    }
}

dispatch::Task<void> ContainerService::settleOff() {
    if (runsAsChild()) {
        EngineRead read = co_await readEngine();
        if (read.status && isOwnEngine(*read.status)) {
            m_hooks.childAdopt(read.status->pid);
            co_await childStop();
        }
        co_return;
    }
    AgentStatus status = co_await background<AgentStatus>(m_hooks.agentStatus);
    if (status != AgentStatus::enabled && status != AgentStatus::requiresApproval) co_return;
    write(LogLevel::standard, "Containers is off: its launch agent goes");
    std::exception_ptr error;
    try {
        co_await background<void>(m_hooks.agentUnregister);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) agentDidntGo(error);
}

void ContainerService::agentDidntGo(const std::exception_ptr& error) {
    std::string description;
    std::string reason;
    try {
        std::rethrow_exception(error);
    } catch (const ContainerLaunchAgent::Failure& failure) {
        description = failure.what();
        reason = failure.kind() == ContainerLaunchAgent::Failure::Kind::refused && !failure.reason().empty() ? failure.reason() : description;
    } catch (const std::exception& other) {
        description = other.what();
        reason = description;
    }
    write(LogLevel::error, "Containers' launch agent didn't go: " + description);
    if (m_isEnabled.peek()) return;
    setEngine(std::nullopt);
    setPhase(Failed{ContainerFailure{ContainerFailure::NotStopped{reason}}});
}

void ContainerService::childEnded(ContainerChild::End end) {
    if (!m_isEnabled.peek() || phaseIs(Stopping{})) return;
    setEngine(std::nullopt);
    switch (end) {
        case ContainerChild::End::restarting:
            setPhase(Starting{});
            m_startedAt = dispatch::now();
            if (!m_isFollowing) {
                m_isFollowing = true;
                dispatch::spawn(dispatch::main(), followChildRestart());
            }
            break;
        case ContainerChild::End::failing:
            setPhase(Failed{ContainerFailure{ContainerFailure::Crashed{}}});
            break;
        case ContainerChild::End::stopped:
            if (auto record = readEngineFailure()) setPhase(Failed{ContainerFailure{*record}});
            else setPhase(Failed{ContainerFailure{ContainerFailure::NotAnswering{}}});
            break;
    }
}

dispatch::Task<void> ContainerService::followChildRestart() {
    auto self = shared_from_this();
    std::exception_ptr error;
    try {
        co_await waitWhileStarting();
    } catch (...) {
        error = std::current_exception();
    }
    m_isFollowing = false;
    if (error) std::rethrow_exception(error);
}

dispatch::Task<void> ContainerService::waitWhileStarting() {
    auto self = shared_from_this();
    for (;;) {
        if (co_await dispatch::isCancelled() || !phaseIs(Starting{})) co_return;
        co_await checkEngine();
        if (!phaseIs(Starting{})) co_return;
        co_await dispatch::sleep(500ms);
    }
}

dispatch::Task<ContainerService::EngineRead> ContainerService::readEngine() {
    auto self = shared_from_this();
    EngineRead read = co_await background<EngineRead>(m_hooks.readEngine);
    if (read.kind == EngineRead::Kind::answered) m_lastAnswered = wallNow();
    co_return read;
}

std::optional<ContainerEngineFailure> ContainerService::readEngineFailure() const {
    std::string text;
    try {
        text = readFileContents(m_paths.root / "engine-status.json", 1u << 20);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto record = ContainerEngineFailure::parse(text);
    if (!record || record->time < m_failuresSince) return std::nullopt;
    return record;
}

dispatch::Task<void> ContainerService::checkEngine() {
    auto self = shared_from_this();
    EngineRead read = co_await readEngine();
    if (read.kind == EngineRead::Kind::error) co_return;
    setEngine(read.status);
    if (!m_isEnabled.peek()) co_return;

    const Phase phase = m_phase.peek();
    if (read.status) {
        if (runsAsChild() && !m_hooks.childIsRunning() && isOwnEngine(*read.status)) m_hooks.childAdopt(read.status->pid);
        const auto* failed = std::get_if<Failed>(&phase);
        const bool installFailed = failed && std::holds_alternative<ContainerFailure::Install>(failed->failure.reason);
        if (std::holds_alternative<Starting>(phase) || std::holds_alternative<Running>(phase) ||
            std::holds_alternative<NeedsApproval>(phase) || (failed && !installFailed)) {
            setPhase(Running{});
            engineAnswered(*read.status);
        }
        co_return;
    }

    if (std::holds_alternative<Running>(phase)) {
        setPhase(Starting{});
        m_startedAt = dispatch::now();
        m_failuresSince = m_lastAnswered;
    }
    if (phaseIs(Starting{})) {
        if (m_startedAt > dispatch::now()) co_return;
        if (auto record = readEngineFailure()) {
            setPhase(Failed{ContainerFailure{*record}});
            co_return;
        }
        if (!runsAsChild()) {
            AgentStatus status = co_await background<AgentStatus>(m_hooks.agentStatus);
            if (status == AgentStatus::requiresApproval) {
                setPhase(NeedsApproval{});
                co_return;
            }
        }
        if (!m_hooks.childIsWaiting() && dispatch::now() - m_startedAt > 20s) {
            setPhase(Failed{ContainerFailure{ContainerFailure::NotAnswering{}}});
            if (!runsAsChild()) giveUpOnEngine();
        }
        co_return;
    }
    if (phaseIs(NeedsApproval{}) && !runsAsChild()) {
        AgentStatus status = co_await background<AgentStatus>(m_hooks.agentStatus);
        if (status == AgentStatus::enabled && phaseIs(NeedsApproval{})) {
            setPhase(Starting{});
            m_startedAt = dispatch::now();
        }
    }
}

}  // namespace brisel
