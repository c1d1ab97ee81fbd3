#pragma once
// The app's update model: it starts the update framework, runs checks, keeps what the toolbar and
// the About pane show (a download in front of the user, an update ready to install, the automatic
// setting) and makes sure no machine process runs from the app bundle when an update replaces it:
// it asks, closes the machines and stops Hub runs before installing, and keeps the app alive in the
// background after a quit until the machines have closed. Main thread only.
#include "app/library/Observation.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace updater {
struct Host;
class Updater;
}  // namespace updater

namespace brisel {

class HubRuns;
class UpdateUserDriver;

class Updates {
public:
    struct Ready {
        std::string version;
        std::string build;
        std::function<void()> install;  // installs now and relaunches the app
    };
    struct Download {
        std::string version;
        std::string title;
        std::optional<double> fraction;
        std::string status;
        bool operator==(const Download&) const = default;
    };
    enum class Property { download, ready, downloadsAutomatically };

    // What the model does to the app and the system; tests replace each.
    struct Environment {
        // Machine processes now running (the container engine excluded), in process-number order.
        std::function<std::vector<pid_t>()> runningMachineProcesses;
        std::function<void(pid_t)> forceQuit;  // SIGKILL
        // The confirmation alert; true for "Pause VMs and Update".
        std::function<bool(const std::string& message, const std::string& informative)> confirm;
        // Asks the app to quit on the next turn of the event loop.
        std::function<void()> terminate;
        // Takes the app's windows off screen for a deferred quit; true when a window stays.
        std::function<bool()> hideWindowsForQuit;
        // Regular (true) or accessory (false: no window list entry, no menu bar).
        std::function<void(bool regular)> setRegularPolicy;
        std::function<bool()> quitIsForLogOutOrShutDown;
        std::function<void(const std::string& url)> openURL;
        std::function<void()> activate;  // brings the app forward
        // How often the running processes are looked at while the model waits for them.
        int watchIntervalMilliseconds = 500;
    };
    static Environment systemEnvironment();

    Updates(Environment environment, const updater::Host& host, std::string server);
    ~Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    // The one instance of the app (made by the delegate at launch); null before.
    static Updates* shared();
    static void setShared(Updates* updates);

    const std::optional<Download>& download() const { return m_download; }
    void setDownload(std::optional<Download> download);
    const std::optional<Ready>& ready() const { return m_ready; }
    bool downloadsAutomatically() const { return m_downloadsAutomatically; }
    void setDownloadsAutomatically(bool on);
    const std::string& server() const { return m_server; }
    std::string feedURL() const { return m_server + "apps/version.xml"; }
    std::string changelogURL() const { return m_server + "changelog"; }
    updater::Updater& updater() { return *m_updater; }
    UpdateUserDriver& userDriver() { return *m_userDriver; }
    Environment& environment() { return m_environment; }

    // Names a machine process for the user; none when the store does not know it.
    std::function<std::optional<std::string>(pid_t)> machineName = [](pid_t) { return std::nullopt; };
    HubRuns* hub = nullptr;

    void start();
    void checkForUpdates();
    bool needsAttention() const { return m_ready || m_download; }
    void confirmInstall(const Ready& ready);
    void receiveReady(std::optional<Ready> ready);
    bool shouldDeferQuit();
    void quitCancelled();
    void stopWaitingToQuit();
    bool quitIsForLogOutOrShutDown() const;
    void hubRunEnded();
    std::vector<pid_t> runningMachineProcesses() const;
    // Handed to the framework as the app quits: a ready update is installed after the app ends.
    void applicationWillTerminate();

    void pauseMachinesAndInstall(const Ready& ready);
    void installIfMachinesClosed();
    void closingTimedOut(int attempt);
    void forceQuitMachines();
    void cancelPendingInstall();
    void terminateIfMachinesClosed();
    void checkInBackgroundIfWanted();

    bool isWaitingToQuit() const { return bool(m_machineObservation); }
    bool hasPendingInstall() const { return m_pendingInstall.has_value(); }
    int closingAttempt() const { return m_closingAttempt; }

    [[nodiscard]] ObservationRegistrar::Token observe(std::function<void(Property)> observer);

private:
    class Delegate;
    class ProcessWatch;
    bool hubHasRunningRuns() const;
    std::shared_ptr<ProcessWatch> watchProcesses(std::function<void()> changed);
    void notify(Property property) { m_registrar.notify(int(property)); }

    Environment m_environment;
    std::optional<Download> m_download;
    std::optional<Ready> m_ready;
    bool m_downloadsAutomatically = false;
    std::string m_server;
    std::unique_ptr<Delegate> m_delegate;
    std::unique_ptr<UpdateUserDriver> m_userDriver;
    std::unique_ptr<updater::Updater> m_updater;
    bool m_sessionObserved = false;
    std::shared_ptr<ProcessWatch> m_machineObservation;
    std::optional<Ready> m_pendingInstall;
    std::shared_ptr<ProcessWatch> m_installObservation;
    int m_closingAttempt = 0;
    ObservationRegistrar m_registrar;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether a process is the container engine: the machine program started with "--containers".
bool isContainerEngine(const std::vector<std::string>& arguments);

}  // namespace brisel
