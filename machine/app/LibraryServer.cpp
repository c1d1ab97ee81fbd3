#include "machine/app/LibraryServer.h"

#include "machine/app/MachineApp.h"

#include <atomic>
#include <csignal>
#include <exception>

#include <pthread.h>

namespace brisel {

ContainerJobsAccess::~ContainerJobsAccess() = default;

namespace {

std::atomic<ContainerJobsAccess*> libraryServerJobs{nullptr};

constexpr int libraryServerSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void setLibraryServerJobs(ContainerJobsAccess* jobs) { libraryServerJobs = jobs; }

std::vector<dispatch::SignalSource> watchLibraryServerSignals() {
    std::vector<dispatch::SignalSource> sources;
    for (int signal : libraryServerSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;
        std::signal(signal, SIG_IGN);
        // Ignored and unblocked, the kernel would drop the signal before the source could see it.
        dispatch::blockSignalsForSources({signal});
        dispatch::SignalSource source(signal, dispatch::global(dispatch::QoS::userInitiated));
        source.setEventHandler([signal] { handleLibraryServerSignal(signal); });
        source.resume();
        sources.push_back(std::move(source));
    }
    return sources;
}

void handleLibraryServerSignal(int signal) {
    endContainerJobs();
    std::signal(signal, SIG_DFL);
    // The signal is blocked in every thread so that the source sees it: unblock it here and send it
    // to this thread, where its default action ends the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
}

void endContainerJobs() {
    ContainerJobsAccess* jobs = libraryServerJobs;
    if (!jobs) return;
    std::vector<ContainerJobsAccess::Job> running;
    {
        std::lock_guard lock(jobs->lock());
        running = jobs->beginShutdown();
    }
    for (const auto& job : running) {
        if (job.kind != ContainerJobsAccess::Job::Kind::exec || !job.execID) continue;
        try {
            jobs->killExec(*job.execID, "TERM", std::chrono::seconds(2));
        } catch (const std::exception&) {
            // The job is ending anyway; the next one is what matters now.
        }
    }
    std::lock_guard lock(jobs->lock());
    jobs->closeConnections(running);
}

int runLibraryServerRole(const std::vector<std::string>&) {
    auto sources = watchLibraryServerSignals();
    int status = roleNotBuilt("The library MCP server");
    endContainerJobs();
    return status;
}

}  // namespace brisel
