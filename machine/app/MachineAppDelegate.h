#pragma once
// The machine app's start-up: the folders from the command line, one process per machine folder (a
// second launch hands its request to the first and quits), the one session, the log, the app link's
// observers, then showing or starting the machine.
#include "machine/app/SessionChoice.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/MachineConfig.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/TimerSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

class VMSession;

// What start-up needs of the application around it.
class MachineApplication {
public:
    virtual ~MachineApplication();
    // Ends the process through the normal termination path, after a zero delay.
    virtual void terminate() = 0;
    // Opens the main app with these words (none: just opens it).
    virtual void openMainApp(const std::vector<std::string>& arguments) = 0;
    // Names the process after its machine where the desktop shows it; may do nothing.
    virtual void setDisplayName(const std::string& name) = 0;
    // The application's icon and main menu for the session.
    virtual void sessionReady(const std::shared_ptr<VMSession>& session) = 0;
    // The quit path: off the screen and out of the Dock while the machine saves, back on a cancel.
    virtual void hide() {}
    virtual void setAccessoryPolicy() {}
    virtual void applyActivationPolicy() {}
    virtual void activate() {}
    // The answer to a termination that was answered "later".
    virtual void replyToTermination(bool terminate) = 0;
    // The quit alert; true for "Quit Anyway".
    virtual dispatch::Task<bool> confirmQuitAnyway(std::string message, std::string informativeText) = 0;
};

class MachineAppDelegate : public std::enable_shared_from_this<MachineAppDelegate> {
public:
    MachineAppDelegate(std::vector<std::string> arguments, MachineApplication& application,
                       SessionMakers makers = SessionMakers::product());
    ~MachineAppDelegate();

    // Runs once on the main queue.
    void start();

    // Whether the application may end now: a machine that is neither stopped nor suspended is saved
    // first (the answer comes later through replyToTermination), and only a failed save asks the user.
    enum class Termination { now, cancel, later };
    Termination decideTermination();
    // The quit alert's texts for the session's machine.
    static std::pair<std::string, std::string> quitAnywayTexts(const MachineConfig& config);
    // Remembers the window's full screen before a quit (the window's, when there is one).
    std::function<void()> rememberFullScreen;
    void watchTerminationSignal();
    // The element after the index, none when the index is the last.
    static std::optional<std::string> dockIconArgument(const std::vector<std::string>& arguments, size_t index);
    // False only when another process holds the folder.
    bool lockFolder(const std::filesystem::path& folder);
    void forwardLaunchToRunningProcess(const std::filesystem::path& folder);
    void scheduleTestDrop();
    // The log: openMachineLog in the product; tests keep their standard error.
    std::function<void(const std::string& name)> openLog;

    std::shared_ptr<VMSession> session;
    bool isQuitting = false;
    int folderLock = -1;
    std::set<std::string> droppedNames;

private:
    bool has(std::string_view word) const;
    void handleCommand(MachineLink::Command command, std::optional<UUID> request, std::optional<std::string> argument);
    void sessionDidFinish();
    dispatch::Task<void> waitToQuit(std::shared_ptr<VMSession> session);

    std::vector<std::string> m_arguments;
    MachineApplication& m_application;
    SessionMakers m_makers;
    bool m_show = false;
    std::optional<std::string> m_dockIcon;
    std::optional<dispatch::SignalSource> m_terminationSignal;
    std::optional<dispatch::TimerSource> m_dropWatch;
    MachineLink::Token m_commandObserver;
};

}  // namespace brisel
