#pragma once
// Small operations every session kind shares through VMSession: default forms of a few requirements,
// the agent-work count, full screen, a "drop" command's files, and the pause before a running
// machine's window closes.
#include "platform/dispatch/Task.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class VMSession;

// What these operations need of a machine window.
class SessionWindow {
public:
    virtual ~SessionWindow();
    virtual bool isVisible() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void toggleFullScreen() = 0;
    virtual void close() = 0;
};

void sendReport(VMSession& session);
dispatch::Task<void> forceStop(VMSession& session);
// Takes a snapshot with that name; the snapshot made is dropped, a failure passed on.
dispatch::Task<void> takeSnapshot(VMSession& session, std::string name);
// Counts the work in the session's agentCommands while it runs, when it is the agent's.
dispatch::Task<void> withAgentCommand(std::shared_ptr<VMSession> session, bool byAgent, dispatch::Task<void> work);
void enterFullScreen(SessionWindow& window);

// The files a "drop" command carries: a JSON array of texts. Only absolute paths are taken (a relative
// one would resolve against whatever folder this process runs in); anything but an array of texts
// drops nothing.
std::vector<std::filesystem::path> decodeDroppedPaths(const std::optional<std::string>& argument);

// Pauses a running machine before its window closes, then closes the window and ends the process 0.45
// seconds after the pause. Lives with its window controller.
class PauseBeforeClose : public std::enable_shared_from_this<PauseBeforeClose> {
public:
    // `terminate` asks the application to end (after a zero delay).
    explicit PauseBeforeClose(std::function<void()> terminate);
    bool pausing() const { return m_pausing; }
    // Whether the window may close now.
    bool shouldClose(const std::shared_ptr<SessionWindow>& window, const std::shared_ptr<VMSession>& session);

private:
    dispatch::Task<void> pauseThenClose(std::shared_ptr<SessionWindow> window, std::shared_ptr<VMSession> session);
    std::function<void()> m_terminate;
    bool m_pausing = false;
    std::optional<dispatch::TaskHandle> m_task;
};

}  // namespace brisel
