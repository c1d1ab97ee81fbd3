#include "platform/dispatch/ChildProcess.h"

#include "platform/dispatch/ProcessSource.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dispatch {

std::string ExitStatus::description() const {
    if (kind == Kind::exited) return "exit code " + std::to_string(code);
    return "killed by signal " + std::to_string(signal);
}

struct ChildProcess::State {
    std::mutex mutex;
    pid_t pid = 0;
    std::optional<ExitStatus> status;
    std::vector<std::pair<Queue, std::function<void(ExitStatus)>>> handlers;
    std::optional<ProcessSource> watcher;
    bool stopping = false;
    std::shared_ptr<Clock> stopClock;
    Clock::TimerID killTimer = 0;

    void exited();
};

namespace {

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        for (int descriptor : temporary) close(descriptor);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    std::vector<int> temporary;
};

std::string lookUp(const std::string& executable, const std::vector<std::string>& environment) {
    if (executable.find('/') != std::string::npos) return executable;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : environment) {
        if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
    }
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;  // the current folder is not searched implicitly
        std::string candidate = folder + "/" + executable;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::system_error(ENOENT, std::generic_category(), "start " + executable + ": not found in PATH");
}

void redirect(SpawnSetup& setup, const ChildProcess::Stream& stream, int target) {
    switch (stream.kind) {
    case ChildProcess::Stream::Kind::inherit:
        return;
    case ChildProcess::Stream::Kind::null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_RDWR, 0);
        return;
    case ChildProcess::Stream::Kind::descriptor: {
        // A copy above the standard streams, so that dup2 always makes a fresh descriptor that
        // stays open across exec (dup2 onto itself would leave close-on-exec set).
        int copy = fcntl(stream.descriptor, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "pass descriptor " + std::to_string(stream.descriptor) + " to a child process");
        }
        setup.temporary.push_back(copy);
        posix_spawn_file_actions_adddup2(&setup.actions, copy, target);
        return;
    }
    }
}

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return {ExitStatus::Kind::signalled, 0, WTERMSIG(status)};
    return {ExitStatus::Kind::exited, WEXITSTATUS(status), 0};
}

}  // namespace

ChildProcess ChildProcess::start(Options options) {
    std::string path = lookUp(options.executable, options.environment);
    SpawnSetup setup;
    redirect(setup, options.standardInput, STDIN_FILENO);
    redirect(setup, options.standardOutput, STDOUT_FILENO);
    redirect(setup, options.standardError, STDERR_FILENO);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    }
    // Nothing of ours leaks into the child, close-on-exec or not.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The default signal mask and default handlers, whatever this process blocks or ignores.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // sigfillset leaves out the two signals the C library keeps for itself, and the spawn would
    // then hand them to the program as ignored: set their bits directly, so they too start default.
    for (int signal = 1; signal < NSIG; ++signal) {
        constexpr int bits = 8 * sizeof(unsigned long);
        all.__val[(signal - 1) / bits] |= 1UL << ((signal - 1) % bits);
    }
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(options.executable.data());
    for (std::string& argument : options.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : options.environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    auto state = std::make_shared<State>();
    pid_t pid = 0;
    int failed = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (failed) throw std::system_error(failed, std::generic_category(), "start " + path);
    state->pid = pid;

    // The watcher holds the state until the child has exited, whoever still holds the handle.
    std::optional<ProcessSource> watcher;
    try {
        watcher.emplace(pid, global());
    } catch (const std::system_error& error) {
        if (error.code().value() != ESRCH) {
            // Unwatched, it could never be reaped or stopped: end it rather than leave it behind.
            ::kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            throw;
        }
        // Already gone and reaped by the system (SIGCHLD ignored): its status is lost.
        state->status = ExitStatus{ExitStatus::Kind::exited, -1, 0};
        return ChildProcess(state);
    }
    watcher->setEventHandler([state] { state->exited(); });
    state->watcher = std::move(watcher);
    state->watcher->resume();
    return ChildProcess(state);
}

void ChildProcess::State::exited() {
    int raw = 0;
    pid_t reaped;
    std::vector<std::pair<Queue, std::function<void(ExitStatus)>>> toCall;
    std::optional<ProcessSource> finished;
    Clock::TimerID timer = 0;
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(mutex);
        if (status) return;
        // Reaped under the lock, so that sendSignal never reaches a process that reused the pid.
        do {
            reaped = waitpid(pid, &raw, 0);
        } while (reaped < 0 && errno == EINTR);
        // ECHILD: something else reaped it (SIGCHLD ignored); its status is lost, shown as code -1.
        status = reaped == pid ? decode(raw) : ExitStatus{ExitStatus::Kind::exited, -1, 0};
        toCall.swap(handlers);
        finished = std::move(watcher);
        watcher.reset();
        std::swap(timer, killTimer);
        clock = stopClock;
    }
    if (timer) clock->cancel(timer);
    for (auto& [queue, handler] : toCall) {
        queue.async([handler = std::move(handler), exit = *status] { handler(exit); });
    }
    // `finished` goes here, on its own handler's thread: it cancels without waiting.
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : m_state(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return m_state->pid; }

bool ChildProcess::isRunning() const {
    std::lock_guard lock(m_state->mutex);
    return !m_state->status;
}

std::optional<ExitStatus> ChildProcess::exitStatus() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

void ChildProcess::whenExited(const Queue& queue, std::function<void(ExitStatus)> handler) const {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->status) {
        m_state->handlers.emplace_back(queue, std::move(handler));
        return;
    }
    ExitStatus status = *m_state->status;
    lock.unlock();
    queue.async([handler = std::move(handler), status] { handler(status); });
}

bool ChildProcess::sendSignal(int signal) const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->status) return false;
    return ::kill(m_state->pid, signal) == 0;
}

void ChildProcess::stop() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->status || m_state->stopping) return;
    m_state->stopping = true;
    ::kill(m_state->pid, SIGTERM);
    m_state->stopClock = currentClock();
    std::weak_ptr<State> weak = m_state;
    m_state->killTimer = m_state->stopClock->schedule(m_state->stopClock->uptime() + stopGracePeriod, Duration::zero(),
                                                      [weak] {
                                                          if (auto state = weak.lock()) {
                                                              std::lock_guard lock(state->mutex);
                                                              state->killTimer = 0;
                                                              if (!state->status) ::kill(state->pid, SIGKILL);
                                                          }
                                                      });
}

void ChildProcess::kill() const { sendSignal(SIGKILL); }

}  // namespace dispatch
