#include "app/containers/ContainerChild.h"

#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Clock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace brisel {

namespace fs = std::filesystem;

std::shared_ptr<ContainerChild> ContainerChild::make(ContainerPaths paths, dispatch::Queue queue) {
    return std::shared_ptr<ContainerChild>(new ContainerChild(std::move(paths), std::move(queue)));
}

ContainerChild::ContainerChild(ContainerPaths paths, dispatch::Queue queue) : m_paths(std::move(paths)), m_queue(std::move(queue)) {
    launch = [paths = m_paths] {
        dispatch::ChildProcess::Options options;
        options.executable = engineProgram().string();
        options.arguments = {"--containers", "--service", "--root", paths.root.string(), "--log", paths.logFile().string()};
        if (auto root = defaults::mainAppDefaults().string("BriselLibraryRoot"); root && !root->empty()) {
            options.arguments.push_back("-BriselLibraryRoot");
            options.arguments.push_back(*root);
        }
        options.environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + userHomeFolder().string()};
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string pair(*entry);
            if (pair.starts_with("BRISEL_") || pair.starts_with("KORVANE_")) options.environment.push_back(pair);
        }
        options.workingDirectory = userHomeFolder().string();
        fs::create_directories(paths.logFile().parent_path());
        int logFile = ::open(paths.logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFile < 0) throw std::system_error(errno, std::generic_category(), "open " + paths.logFile().string());
        options.standardOutput = dispatch::ChildProcess::Stream::to(logFile);
        options.standardError = dispatch::ChildProcess::Stream::to(logFile);
        try {
            auto child = dispatch::ChildProcess::start(options);
            ::close(logFile);
            return child;
        } catch (...) {
            ::close(logFile);
            throw;
        }
    };
}

fs::path ContainerChild::engineProgram() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (error ? fs::path("/usr/libexec/brisel") : self.parent_path()) / "BriselMachine";
}

double ContainerChild::now() const { return std::chrono::duration<double>(dispatch::now().time_since_epoch()).count(); }

void ContainerChild::write(const std::string& line) const {
    if (log) log(line);
}

void ContainerChild::start() {
    m_ends.reset();
    if (m_pid > 0) return;
    m_waiting = false;
    ++m_generation;  // a restart that waits is called off
    spawn();
}

void ContainerChild::spawn() {
    m_waiting = false;
    dispatch::ChildProcess child = launch();
    m_ends.started(now());
    if (onStart) onStart();
    m_child = std::make_shared<dispatch::ChildProcess>(std::move(child));
    m_adopted.reset();
    m_pid = m_child->pid();
    m_startTime = processStartTime(m_pid).value_or(0);
    write("Containers: started the engine, process " + std::to_string(m_pid));
    const uint64_t generation = ++m_generation;
    std::weak_ptr<ContainerChild> weak = weak_from_this();
    m_child->whenExited(m_queue, [weak, generation](dispatch::ExitStatus status) {
        auto self = weak.lock();
        if (!self || self->m_generation != generation) return;
        if (status.kind == dispatch::ExitStatus::Kind::exited) self->ended(status.code, std::nullopt);
        else self->ended(std::nullopt, status.signal);
    });
}

void ContainerChild::adopt(pid_t pid) {
    if (m_pid > 0 || pid <= 0) return;
    auto startTime = processStartTime(pid);
    if (!startTime) return;
    m_ends.reset();
    write("Containers: the engine of a Brisel before still runs, as process " + std::to_string(pid));
    m_child.reset();
    m_pid = pid;
    m_startTime = *startTime;
    const uint64_t generation = ++m_generation;
    try {
        m_adopted = std::make_unique<dispatch::ProcessSource>(pid, m_queue);
    } catch (const std::system_error&) {
        m_adopted.reset();
        ended(std::nullopt, std::nullopt);
        return;
    }
    std::weak_ptr<ContainerChild> weak = weak_from_this();
    m_adopted->setEventHandler([weak, generation] {
        auto self = weak.lock();
        if (!self || self->m_generation != generation) return;
        // The source watches the process itself (not its number), so its event is the end. Not
        // our child: how it ended can't be known.
        self->ended(std::nullopt, std::nullopt);
    });
    m_adopted->resume();
}

void ContainerChild::ended(std::optional<int> exitCode, std::optional<int> signal) {
    const pid_t pid = m_pid;
    m_pid = 0;
    m_adopted.reset();
    m_child.reset();
    if (m_stopped) {
        auto done = std::move(m_stopped);
        m_stopped = nullptr;
        done();
    }
    EngineEnds::Decision decision = m_ends.ended(exitCode, now());
    if (decision.kind == EngineEnds::Decision::Kind::silent) return;
    write("Containers: the engine, process " + std::to_string(pid) + ", ended (" + EngineEnds::reason(exitCode, signal) + ")");
    switch (decision.kind) {
        case EngineEnds::Decision::Kind::stopped:
            if (onEnd) onEnd(End::stopped);
            break;
        case EngineEnds::Decision::Kind::failing:
            write("Containers: the engine ended three times within 2 minutes: it stays stopped until Try Again");
            if (onEnd) onEnd(End::failing);
            break;
        case EngineEnds::Decision::Kind::restart:
            scheduleRestart(decision.delay);
            break;
        case EngineEnds::Decision::Kind::silent:
            break;
    }
}

void ContainerChild::scheduleRestart(double delay) {
    m_waiting = true;
    if (onEnd) onEnd(End::restarting);
    const uint64_t generation = ++m_generation;
    std::weak_ptr<ContainerChild> weak = weak_from_this();
    m_queue.asyncAfter(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(delay)), [weak, generation] {
        auto self = weak.lock();
        if (!self || self->m_generation != generation || self->m_pid > 0) return;
        self->m_waiting = false;
        try {
            self->spawn();
        } catch (const std::exception& error) {
            self->write(std::string("Containers: the engine couldn't start again: ") + error.what());
            if (self->onEnd) self->onEnd(End::failing);
        }
    });
}

void ContainerChild::stop(std::function<void()> done) {
    m_ends.stopping();
    m_waiting = false;
    ++m_generation;  // a restart that waits is called off; exits are still seen below
    if (m_pid <= 0) {
        if (done) done();
        return;
    }
    m_stopped = done ? std::move(done) : [] {};
    const uint64_t generation = m_generation;
    std::weak_ptr<ContainerChild> weak = weak_from_this();
    if (m_child) {
        auto child = m_child;
        child->whenExited(m_queue, [weak, generation](dispatch::ExitStatus) {
            auto self = weak.lock();
            if (self && self->m_generation == generation) self->ended(std::nullopt, std::nullopt);
        });
        child->stop();  // SIGTERM, then SIGKILL 30 seconds later on the process's clock
        return;
    }
    // An adopted engine: signalled only while its pid is still the engine's.
    const pid_t pid = m_pid;
    const uint64_t startTime = m_startTime;
    auto stillTheEngine = [pid, startTime] {
        auto now = processStartTime(pid);
        return now && (startTime == 0 || *now == startTime);
    };
    m_adopted->setEventHandler([weak, generation] {
        auto self = weak.lock();
        if (self && self->m_generation == generation) self->ended(std::nullopt, std::nullopt);
    });
    if (stillTheEngine()) ::kill(pid, SIGTERM);
    m_queue.asyncAfter(std::chrono::seconds(30), [weak, generation, pid, stillTheEngine] {
        auto self = weak.lock();
        if (!self || self->m_generation != generation || self->m_pid != pid) return;
        self->write("Containers: the engine, process " + std::to_string(pid) + ", didn't stop within 30 seconds: killing it");
        if (stillTheEngine()) ::kill(pid, SIGKILL);
    });
}

}  // namespace brisel
