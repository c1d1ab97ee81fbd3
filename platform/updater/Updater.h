#pragma once
// The app's update framework: it reads the feed, offers a newer build to the user (or downloads it
// silently when automatic updates are on), checks the archive's signature, unpacks it beside the app
// bundle and swaps it in, at once with a relaunch or when the app quits. Everything it shows goes
// through a user driver; what it must ask the app goes through its delegate. Main thread only.
#include "platform/dispatch/Task.h"
#include "platform/updater/UpdateFeed.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace updater {

enum class Choice { install, dismiss, skip };

struct UpdateState {
    enum class Stage { notDownloaded, downloaded, installing };
    Stage stage = Stage::notDownloaded;
    bool userInitiated = false;
};

// What the user is told when a check or an update fails.
struct UpdaterError {
    std::string description;
    std::string recoverySuggestion;  // empty when there is none
};

// The steps of an update the user is meant to see, in the order of one the user starts.
class UserDriver {
public:
    virtual ~UserDriver();
    virtual void checkStarted(std::function<void()> cancel) = 0;
    virtual void updateFound(const UpdateItem& item, UpdateState state, std::function<void(Choice)> reply) = 0;
    virtual void noUpdateFound(const UpdaterError& error, std::function<void()> acknowledge) = 0;
    virtual void failed(const UpdaterError& error, std::function<void()> acknowledge) = 0;
    virtual void downloadStarted(std::function<void()> cancel) = 0;
    virtual void expectedContentLength(uint64_t bytes) = 0;
    virtual void dataReceived(uint64_t bytes) = 0;
    virtual void extractionStarted() = 0;
    virtual void extractionProgress(double fraction) = 0;
    virtual void readyToInstall(std::function<void(Choice)> reply) = 0;
    // The installer waits for the app to end; `applicationTerminated` false: the app stayed, and
    // `retry` asks it to quit again.
    virtual void installing(bool applicationTerminated, std::function<void()> retry) = 0;
    virtual void showInFocus() = 0;
    virtual void dismissInstallation() = 0;
};

class Delegate {
public:
    virtual ~Delegate();
    virtual std::string feedURL() = 0;
    virtual bool mayCheck() { return true; }
    // A silently downloaded update waits to be installed when the app quits; `installNow` puts it
    // in place at once and relaunches. True: the app takes charge of offering it.
    virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> installNow) = 0;
};

struct Host {
    std::filesystem::path bundle;  // the app bundle that is replaced
    std::string version;           // the running display version
    int64_t build = 0;             // the running build; only higher builds are offered
    std::vector<uint8_t> publicKey;  // Ed25519; without one the updater does not start
    // The program that waits for the app to end, swaps the staged bundle in and, when asked,
    // starts the new app.
    std::filesystem::path installer;
    pid_t appProcess = 0;  // 0: this process
    // Asks the app to quit; false when it stays (a quit it was asked about and refused).
    std::function<bool()> terminate;
    bool automaticallyChecks = false;
    std::function<void(bool)> automaticallyChecksChanged;  // keeps the setting
};

class Updater {
public:
    Updater(Host host, UserDriver& driver, Delegate& delegate);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Throws UpdateError when it cannot run (no key, no installer program).
    void start();
    bool started() const { return m_started; }

    bool automaticallyChecks() const { return m_host.automaticallyChecks; }
    void setAutomaticallyChecks(bool on);
    bool automaticallyDownloads() const { return m_automaticallyDownloads; }
    void setAutomaticallyDownloads(bool on) { m_automaticallyDownloads = on; }

    bool sessionInProgress() const { return m_inProgress; }
    bool canCheckForUpdates() const { return m_started && !m_inProgress; }
    // Told after every change of sessionInProgress (one observer; empty: none).
    std::function<void()> sessionChanged;

    void checkForUpdates();
    void checkForUpdatesInBackground();
    // The update waiting for the quit, if any, is put in place once this process has ended.
    void applicationWillTerminate();
    // Checks again once a day while automatic checks are on.
    static constexpr std::chrono::hours scheduleInterval{24};

private:
    dispatch::Task<void> session(bool userInitiated);
    dispatch::Task<Choice> askAboutUpdate(UpdateItem item, UpdateState state);
    dispatch::Task<std::string> download(const UpdateItem& item, bool showProgress);
    void installNow();
    bool startInstaller(bool relaunch);
    void setInProgress(bool value);
    void scheduleCheck();

    Host m_host;
    UserDriver& m_driver;
    Delegate& m_delegate;
    bool m_started = false;
    bool m_automaticallyDownloads = false;
    bool m_inProgress = false;
    bool m_installerStarted = false;
    std::optional<UpdateItem> m_staged;  // unpacked beside the bundle, waiting to be swapped in
    dispatch::TaskHandle m_session;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The installer program's work: waits until `appProcess` has ended, swaps `staged` with `bundle`
// and, with `relaunch`, starts the new app's executable. Answers the exit status.
int runInstaller(pid_t appProcess, const std::filesystem::path& staged, const std::filesystem::path& bundle,
                 bool relaunch);

}  // namespace updater
