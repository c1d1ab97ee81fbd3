#include "machine/app/MachineAppDelegate.h"

#include "machine/app/MachineLog.h"
#include "machine/app/SessionConveniences.h"
#include "machine/app/VMSession.h"
#include "shared/link/LinkText.h"
#include "shared/model/MachineConfigFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brisel {

namespace fs = std::filesystem;

MachineApplication::~MachineApplication() = default;

MachineAppDelegate::MachineAppDelegate(std::vector<std::string> arguments, MachineApplication& application,
                                       SessionMakers makers)
    : openLog(openMachineLog), m_arguments(std::move(arguments)), m_application(application), m_makers(std::move(makers)) {}

MachineAppDelegate::~MachineAppDelegate() = default;

bool MachineAppDelegate::has(std::string_view word) const {
    return std::find(m_arguments.begin(), m_arguments.end(), word) != m_arguments.end();
}

std::optional<std::string> MachineAppDelegate::dockIconArgument(const std::vector<std::string>& arguments, size_t index) {
    if (index + 1 >= arguments.size()) return std::nullopt;
    return arguments[index + 1];
}

void MachineAppDelegate::watchTerminationSignal() {
    std::signal(SIGTERM, SIG_IGN);
    // Blocked as well: an ignored signal that is not blocked never reaches the source.
    dispatch::blockSignalsForSources({SIGTERM});
    dispatch::SignalSource source(SIGTERM, dispatch::main());
    std::weak_ptr<MachineAppDelegate> weak = weak_from_this();
    source.setEventHandler([weak] {
        if (auto self = weak.lock()) self->m_application.terminate();
    });
    source.resume();
    m_terminationSignal = std::move(source);
}

void MachineAppDelegate::start() {
    watchTerminationSignal();
    auto folders = MachineLink::machineArguments(m_arguments);
    if (!folders) {
        m_application.openMainApp({});
        m_application.terminate();
        return;
    }
    m_show = has("--show");
    if (auto flag = std::find(m_arguments.begin(), m_arguments.end(), "--dock-icon"); flag != m_arguments.end())
        m_dockIcon = dockIconArgument(m_arguments, size_t(flag - m_arguments.begin()));
    if (!lockFolder(folders->machine)) {
        forwardLaunchToRunningProcess(folders->machine);
        return;
    }
    try {
        session = makeSession(folders->machine, folders->base, m_makers);
    } catch (const std::exception& error) {
        reportStartFailure(error, folders->machine);
        m_application.openMainApp({});
        m_application.terminate();
        return;
    }
    if (openLog) openLog(session->name());
    m_application.setDisplayName(session->name());
    m_application.sessionReady(session);

    std::weak_ptr<MachineAppDelegate> weak = weak_from_this();
    session->onFinish = [weak] {
        if (auto self = weak.lock()) self->sessionDidFinish();
    };
    m_commandObserver = MachineLink::observeCommands(
        session->id(), [weak](MachineLink::Command command, const std::optional<UUID>& request,
                              const std::optional<std::string>& argument) {
            if (auto self = weak.lock()) self->handleCommand(command, request, argument);
        });
    scheduleTestDrop();

    if (m_show) {
        session->show(false);
        session->sendReport(std::nullopt);
        return;
    }
    session->inBackground = has("--in-background");
    dispatch::spawn(dispatch::main(), withAgentCommand(session, has("--by-agent"), session->start()));
}

bool MachineAppDelegate::lockFolder(const fs::path& folder) {
    int descriptor = open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return true;
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        folderLock = descriptor;  // held until the process ends
        return true;
    }
    int error = errno;
    close(descriptor);
    if (error == EWOULDBLOCK) return false;
    std::fprintf(stderr, "The VM's folder can't be locked (%s): it runs without\n", std::strerror(error));
    return true;
}

void MachineAppDelegate::forwardLaunchToRunningProcess(const fs::path& folder) {
    std::optional<UUID> id;
    try {
        id = MachineConfigFile::read(folder).id;
    } catch (const std::exception&) {
        // Nothing to address the running process by.
    }
    if (id) {
        if (m_dockIcon) MachineLink::postCommand(MachineLink::Command::dockIcon, id, std::nullopt, m_dockIcon);
        if (m_show) {
            MachineLink::postCommand(MachineLink::Command::reveal, id);
        } else {
            MachineLink::postCommand(MachineLink::Command::start, id, std::nullopt,
                                     MachineLink::launchFlagsText(has("--recovery"), has("--by-agent"),
                                                                  has("--in-background")));
        }
    }
    m_application.terminate();
}

void MachineAppDelegate::scheduleTestDrop() {
    const char* folder = std::getenv("BRISEL_DROP");
    if (!folder) return;
    fs::path watched = folder;
    dispatch::TimerSource timer(dispatch::main());
    std::weak_ptr<MachineAppDelegate> weak = weak_from_this();
    timer.setEventHandler([weak, watched] {
        auto self = weak.lock();
        if (!self || !self->session) return;
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(watched, error)) {
            if (!self->droppedNames.contains(entry.path().filename().string())) files.push_back(entry.path());
        }
        if (files.empty() || !self->session->drop(files)) return;
        for (const auto& file : files) self->droppedNames.insert(file.filename().string());
    });
    timer.schedule(std::chrono::seconds(1), std::chrono::seconds(1));
    timer.resume();
    m_dropWatch = std::move(timer);
}

void MachineAppDelegate::handleCommand(MachineLink::Command command, std::optional<UUID> request,
                                       std::optional<std::string> argument) {
    if (!session) return;
    if (command == MachineLink::Command::quit) {
        m_application.terminate();
        return;
    }
    dispatch::spawn(dispatch::main(), session->handleCommand(command, request, std::move(argument)));
}

MachineAppDelegate::Termination MachineAppDelegate::decideTermination() {
    if (isQuitting) return Termination::cancel;
    if (!session) return Termination::now;
    if (rememberFullScreen) rememberFullScreen();
    if (!session->isActive()) return Termination::now;
    isQuitting = true;
    session->beginQuit();
    session->sendReport(std::nullopt);
    m_application.hide();
    m_application.setAccessoryPolicy();
    dispatch::spawn(dispatch::main(), waitToQuit(session));
    return Termination::later;
}

std::pair<std::string, std::string> MachineAppDelegate::quitAnywayTexts(const MachineConfig& config) {
    const bool windows = config.guest == GuestOS::windows;
    if (windows || (config.session && config.session->gpuAcceleration)) {
        return {"\u201C" + config.name + "\u201D didn't shut down",
                std::string(windows ? "Windows" : "Linux") +
                    " may be waiting for you to save your work. Quitting now turns it off, and unsaved work inside is lost."};
    }
    return {"\u201C" + config.name + "\u201D couldn't be saved", "Quitting now shuts it down, and unsaved work inside is lost."};
}

dispatch::Task<void> MachineAppDelegate::waitToQuit(std::shared_ptr<VMSession> quitting) {
    auto self = shared_from_this();
    bool ended = co_await quitting->prepareToQuit();
    if (ended) {
        isQuitting = false;
        quitting->sendReport(std::nullopt);
        m_application.replyToTermination(true);
        co_return;
    }
    m_application.applyActivationPolicy();
    quitting->cancelQuit();
    m_application.activate();
    auto [message, text] = quitAnywayTexts(quitting->config());
    bool quitAnyway = co_await m_application.confirmQuitAnyway(message, text);
    if (quitAnyway) {
        quitting->beginQuit();
        co_await quitting->forceStop(false);
    }
    isQuitting = false;
    quitting->sendReport(std::nullopt);
    m_application.replyToTermination(quitAnyway);
}

void MachineAppDelegate::sessionDidFinish() {
    if (!isQuitting) m_application.terminate();
}

}  // namespace brisel
