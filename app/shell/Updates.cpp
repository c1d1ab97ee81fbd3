#include "app/shell/Updates.h"

#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/shell/HubRuns.h"
#include "app/shell/UpdatePopup.h"
#include "app/shell/UpdateUserDriver.h"
#include "platform/dispatch/Queue.h"
#include "platform/updater/Updater.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace brisel {

namespace fs = std::filesystem;

HubRuns::~HubRuns() = default;

bool isContainerEngine(const std::vector<std::string>& arguments) {
    // The first word is the program itself.
    return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--containers") != arguments.end();
}

// Looks at the running machine processes every interval while someone waits for them to change.
class Updates::ProcessWatch : public std::enable_shared_from_this<ProcessWatch> {
public:
    ProcessWatch(const Updates& updates, std::function<void()> changed)
        : m_updates(updates), m_changed(std::move(changed)), m_seen(updates.runningMachineProcesses()) {}
    void schedule() {
        std::weak_ptr<ProcessWatch> weak = shared_from_this();
        dispatch::main().asyncAfter(std::chrono::milliseconds(m_updates.m_environment.watchIntervalMilliseconds), [weak] {
            auto watch = weak.lock();
            if (!watch) return;
            auto now = watch->m_updates.runningMachineProcesses();
            if (now != watch->m_seen) {
                watch->m_seen = now;
                watch->m_changed();
            }
            // The handler may have ended the observation.
            if (auto still = weak.lock()) still->schedule();
        });
    }

private:
    const Updates& m_updates;
    std::function<void()> m_changed;
    std::vector<pid_t> m_seen;
};

class Updates::Delegate final : public updater::Delegate {
public:
    explicit Delegate(Updates& updates) : m_updates(updates), m_feed(updates.feedURL()) {}
    std::string feedURL() override { return m_feed; }
    bool mayCheck() override { return true; }
    bool willInstallOnQuit(const updater::UpdateItem& item, std::function<void()> installNow) override {
        Ready ready{item.version, std::to_string(item.build), std::move(installNow)};
        std::weak_ptr<bool> alive = m_updates.m_alive;
        Updates* updates = &m_updates;
        dispatch::main().async([updates, alive, ready] {
            if (!alive.expired()) updates->receiveReady(ready);
        });
        return true;
    }

private:
    Updates& m_updates;
    std::string m_feed;
};

namespace {

Updates*& sharedInstance() {
    static Updates* instance = nullptr;
    return instance;
}

std::vector<std::string> commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return parseCommandLine(bytes);
}

}  // namespace

Updates::Environment Updates::systemEnvironment() {
    Environment environment;
    environment.runningMachineProcesses = [] {
        std::vector<pid_t> found;
        std::error_code error;
        fs::path program = fs::weakly_canonical(machineProgramPath(), error);
        for (fs::directory_iterator it("/proc", error); !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::error_code linkError;
            fs::path executable = fs::read_symlink(it->path() / "exe", linkError);
            if (linkError || executable != program) continue;
            pid_t pid = pid_t(std::stol(name));
            if (isContainerEngine(commandLineOf(pid))) continue;
            found.push_back(pid);
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    environment.forceQuit = [](pid_t pid) {
        if (auto process = MachineProcess::open(pid)) process->signal(SIGKILL);
    };
    environment.confirm = [](const std::string& message, const std::string& informative) {
        QMessageBox alert;
        alert.setTextFormat(Qt::PlainText);
        alert.setText(QString::fromStdString(message));
        alert.setInformativeText(QString::fromStdString(informative));
        QPushButton* pause = alert.addButton("Pause VMs and Update", QMessageBox::AcceptRole);
        alert.addButton("Update Later", QMessageBox::RejectRole);
        alert.setDefaultButton(pause);
        alert.exec();
        return alert.clickedButton() == pause;
    };
    environment.openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    return environment;
}

Updates::Updates(Environment environment, const updater::Host& host, std::string server)
    : m_environment(std::move(environment)), m_server(std::move(server)) {
    m_delegate = std::make_unique<Delegate>(*this);
    m_userDriver = std::make_unique<UpdateUserDriver>(*this, host.version);
    m_updater = std::make_unique<updater::Updater>(host, *m_userDriver, *m_delegate);
    m_downloadsAutomatically = m_updater->automaticallyChecks();
}

Updates::~Updates() {
    *m_alive = false;
    if (sharedInstance() == this) sharedInstance() = nullptr;
}

Updates* Updates::shared() { return sharedInstance(); }
void Updates::setShared(Updates* updates) { sharedInstance() = updates; }

ObservationRegistrar::Token Updates::observe(std::function<void(Property)> observer) {
    return m_registrar.observe([observer = std::move(observer)](int property) { observer(Property(property)); });
}

void Updates::setDownload(std::optional<Download> download) {
    if (download == m_download) return;
    m_download = std::move(download);
    notify(Property::download);
}

void Updates::start() {
    m_updater->setAutomaticallyDownloads(true);
    if (m_server.empty()) {
        std::fprintf(stderr, "Updates: the update framework didn't start (this build has no update site).\n");
        return;
    }
    try {
        m_updater->start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Updates: the update framework didn't start (%s).\n", error.what());
    }
    checkInBackgroundIfWanted();
}

void Updates::checkForUpdates() {
    if (!m_updater->started()) {
        // Without an update site nothing is downloading: say so instead of a progress popup.
        m_userDriver->failed({"This copy of Brisel has no update site to check.", ""}, [] {});
        return;
    }
    if (m_updater->canCheckForUpdates()) m_updater->checkForUpdates();
    else m_userDriver->showCurrentState();
}

void Updates::checkInBackgroundIfWanted() {
    if (!m_downloadsAutomatically || m_ready) return;
    if (m_updater->sessionInProgress()) {
        if (m_sessionObserved) return;
        m_sessionObserved = true;
        std::weak_ptr<bool> alive = m_alive;
        m_updater->sessionChanged = [this, alive] {
            dispatch::main().async([this, alive] {
                if (alive.expired() || !m_sessionObserved || m_updater->sessionInProgress()) return;
                m_sessionObserved = false;
                m_updater->sessionChanged = nullptr;
                checkInBackgroundIfWanted();
            });
        };
        return;
    }
    m_updater->checkForUpdatesInBackground();
}

void Updates::setDownloadsAutomatically(bool on) {
    if (on == m_downloadsAutomatically) return;
    m_downloadsAutomatically = on;
    notify(Property::downloadsAutomatically);
    m_updater->setAutomaticallyChecks(on);
    checkInBackgroundIfWanted();
}

void Updates::receiveReady(std::optional<Ready> ready) {
    bool had = m_ready.has_value();
    m_ready = std::move(ready);
    if (had || m_ready) notify(Property::ready);
    if (m_ready && m_userDriver->popup().window()->isVisible() && !m_userDriver->ownsReadyUpdate()) {
        m_userDriver->showReady(m_ready->version, m_ready->build, m_ready->install, false);
    }
}

std::vector<pid_t> Updates::runningMachineProcesses() const {
    return m_environment.runningMachineProcesses ? m_environment.runningMachineProcesses() : std::vector<pid_t>{};
}

bool Updates::hubHasRunningRuns() const { return hub && hub->hasRunningRuns(); }

std::shared_ptr<Updates::ProcessWatch> Updates::watchProcesses(std::function<void()> changed) {
    auto watch = std::make_shared<ProcessWatch>(*this, std::move(changed));
    watch->schedule();
    return watch;
}

void Updates::confirmInstall(const Ready& ready) {
    if (runningMachineProcesses().empty() && !hubHasRunningRuns()) {
        ready.install();
        return;
    }
    std::string informative =
        "Your virtual machines are paused, saved and closed first. They continue where they left off when you open "
        "them again.";
    if (hubHasRunningRuns()) informative += "\n\nScripts running from the Hub are stopped.";
    bool pause = m_environment.confirm && m_environment.confirm("Brisel " + ready.version + " is ready to install", informative);
    if (pause) pauseMachinesAndInstall(ready);
}

void Updates::pauseMachinesAndInstall(const Ready& ready) {
    m_pendingInstall = ready;
    if (hub && hub->hasActiveRuns()) {
        hub->setUpdateIsPending(true);
        auto inUse = hub->machinesInUse();
        for (const auto& id : hub->machineIdentifiers()) {
            if (!inUse.count(id)) machineLinkPort().postCommand({"quit", id, std::nullopt, std::nullopt});
        }
        dispatch::spawn(dispatch::main(), hub->stopAll());
    } else {
        if (hub) hub->setUpdateIsPending(true);
        machineLinkPort().postCommand({"quit", "*", std::nullopt, std::nullopt});
    }
    m_userDriver->showSavingMachines([this] { cancelPendingInstall(); });
    int attempt = ++m_closingAttempt;
    std::weak_ptr<bool> alive = m_alive;
    dispatch::main().asyncAfter(std::chrono::seconds(60), [this, alive, attempt] {
        if (!alive.expired()) closingTimedOut(attempt);
    });
    if (!m_installObservation) {
        m_installObservation = watchProcesses([this] { installIfMachinesClosed(); });
    }
    installIfMachinesClosed();
}

void Updates::installIfMachinesClosed() {
    if (!m_pendingInstall || !runningMachineProcesses().empty() || hubHasRunningRuns()) return;
    Ready pending = std::move(*m_pendingInstall);
    m_pendingInstall.reset();
    m_installObservation.reset();
    m_userDriver->popup().dismiss();
    pending.install();
}

void Updates::closingTimedOut(int attempt) {
    if (!m_pendingInstall || attempt != m_closingAttempt) return;
    auto running = runningMachineProcesses();
    if (running.empty()) return;
    std::vector<std::string> names;
    for (pid_t pid : running) {
        if (auto name = machineName(pid)) names.push_back(*name);
    }
    m_userDriver->showSlowToClose(names, running.size(), [this] { forceQuitMachines(); }, [this] { cancelPendingInstall(); });
}

void Updates::forceQuitMachines() {
    if (!m_pendingInstall) return;
    for (pid_t pid : runningMachineProcesses()) {
        if (m_environment.forceQuit) m_environment.forceQuit(pid);
    }
    m_userDriver->showSavingMachines([this] { cancelPendingInstall(); });
}

void Updates::cancelPendingInstall() {
    m_pendingInstall.reset();
    m_installObservation.reset();
    if (!m_machineObservation && hub) hub->setUpdateIsPending(false);
}

bool Updates::shouldDeferQuit() {
    if (!m_ready || quitIsForLogOutOrShutDown()) return false;
    if (runningMachineProcesses().empty() && !hubHasRunningRuns()) return false;
    if (m_machineObservation) return true;
    if (hub) hub->setUpdateIsPending(true);
    m_machineObservation = watchProcesses([this] { terminateIfMachinesClosed(); });
    bool windowStays = m_environment.hideWindowsForQuit && m_environment.hideWindowsForQuit();
    if (!windowStays && m_environment.setRegularPolicy) m_environment.setRegularPolicy(false);
    return true;
}

void Updates::terminateIfMachinesClosed() {
    if (!m_machineObservation || !runningMachineProcesses().empty() || hubHasRunningRuns()) return;
    if (m_environment.terminate) {
        auto terminate = m_environment.terminate;
        dispatch::main().async([terminate] { terminate(); });
    }
}

void Updates::stopWaitingToQuit() {
    if (!m_machineObservation) return;
    m_machineObservation.reset();
    if (!m_pendingInstall && hub) hub->setUpdateIsPending(false);
    if (m_environment.setRegularPolicy) m_environment.setRegularPolicy(true);
}

void Updates::quitCancelled() {
    if (!m_pendingInstall && !m_machineObservation && hub) hub->setUpdateIsPending(false);
}

bool Updates::quitIsForLogOutOrShutDown() const {
    return m_environment.quitIsForLogOutOrShutDown && m_environment.quitIsForLogOutOrShutDown();
}

void Updates::hubRunEnded() {
    installIfMachinesClosed();
    terminateIfMachinesClosed();
}

void Updates::applicationWillTerminate() { m_updater->applicationWillTerminate(); }

}  // namespace brisel
