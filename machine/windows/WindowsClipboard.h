#pragma once
// The Windows guest tools' line channel of one run: reads every line the tools send on the agent
// port and calls the owner's handler for it, polls the tools (they speak only when asked), shares the
// clipboard and copies files both ways. Main queue only, except where a member says otherwise.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/virtio/AgentTransfer.h"
#include "machine/devices/HostPasteboard.h"
#include "machine/windows/WindowsToolsLine.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerSource.h"

namespace korvane {
class AgentChannel;
}

namespace brisel {

class WindowsClipboard : public std::enable_shared_from_this<WindowsClipboard> {
public:
    using Purpose = korvane::AgentTransfer::Purpose;
    using Failure = korvane::AgentTransfer::Failure;

    // One file copy between the host and Windows, shown through onTransfer while it is the shown one.
    struct Copy {
        std::string title;
        Purpose purpose = Purpose::drop;
        std::shared_ptr<korvane::AgentTransfer::Handle> handle;
        int lastPercent = -1;  // under the channel's progress lock
    };

    // A title and fraction, or none when the shown copy ended.
    struct Transfer {
        std::string title;
        double fraction = 0;
        bool operator==(const Transfer&) const = default;
    };

    // Lines whose values are other parts' types go whole to the owner's reader, which answers
    // whether the line read.
    using LineReader = std::function<bool(const std::string& line)>;

    static constexpr int64_t largestCopy = int64_t(2147483648);
    static constexpr size_t largestMCPReply = 1048576;
    // The MCP clients a reply can go to; more are remembered in place of the oldest.
    static constexpr size_t largestClientCount = 256;
    static constexpr dispatch::Duration busyWindow = std::chrono::seconds(5);
    static constexpr dispatch::Duration busyPoll = std::chrono::milliseconds(100);
    // Polls while the window is key (the clipboard and cursor matter then) and while it isn't.
    static constexpr dispatch::Duration keyPoll = std::chrono::milliseconds(500);
    static constexpr dispatch::Duration backgroundPoll = std::chrono::seconds(2);
    static constexpr dispatch::Duration dragCheckWait = std::chrono::seconds(3);
    static constexpr dispatch::Duration cursorQuestionGap = std::chrono::seconds(2);
    static constexpr dispatch::Duration cursorOften = std::chrono::milliseconds(200);
    static constexpr dispatch::Duration cursorAnswerWait = std::chrono::seconds(1);
    static constexpr dispatch::Duration gameMouseOftenFor = std::chrono::seconds(2);

    // `folder` is the machine's folder: files Windows puts on its clipboard are fetched into its
    // "Clipboard" folder.
    static std::shared_ptr<WindowsClipboard> make(std::shared_ptr<korvane::AgentChannel> agent,
                                                  std::shared_ptr<HostPasteboard> pasteboard, std::string folder);
    ~WindowsClipboard();

    // State.
    bool connected() const { return m_connected; }
    const std::set<std::string>& features() const { return m_features; }
    const std::optional<std::set<std::string>>& saidFeatures() const { return m_saidFeatures; }
    int featuresSaid() const { return m_featuresSaid; }
    bool isPollingPaused() const { return m_isPollingPaused; }
    void setPollingPaused(bool paused);
    bool isMachinePaused() const { return m_isMachinePaused; }
    void setMachinePaused(bool paused);
    bool isWindowKey() const { return m_isWindowKey; }
    void setWindowKey(bool key);
    bool isPointerOverScreen() const { return m_isPointerOverScreen; }
    void setPointerOverScreen(bool over);
    std::optional<dispatch::Time> gameMouseOftenUntil() const { return m_gameMouseOftenUntil; }
    std::optional<dispatch::Time> agentBusyUntil() const { return m_agentBusyUntil; }
    std::optional<dispatch::Time> lastPollAtOnce() const { return m_lastPollAtOnce; }
    bool isClipboardOn() const { return m_isClipboardOn; }
    const std::shared_ptr<korvane::AgentChannel>& agent() const { return m_agent; }
    std::shared_ptr<korvane::AgentTransfer::Handle> dragHandle;

    // Handlers, each called on the main queue for its line.
    std::function<void(const std::optional<std::string>& version)> onHello;
    std::function<void()> onConnectionChange;
    std::function<void(const std::optional<CodingAgentConfiguration>&)> onAgentConfiguration;
    std::function<void(const std::optional<CodingAgentStatus>&)> onAgentStatus;
    std::function<void(const WindowsTools::AgentRegistration&)> onAgentRegistration;
    LineReader onAccountCheck;       // "account-check-result …"
    LineReader onAutoSignIn;         // "auto-sign-in-result …"
    LineReader onTreePart;           // "tree-result …"
    LineReader onExecutionOutput;    // "exec-output …"
    LineReader onExecutionResult;    // "exec-result …"
    LineReader onAppsOnMacPorts;     // "apps-on-mac-ports …"
    std::function<void(const std::optional<Transfer>&)> onTransfer;
    std::function<void(bool)> onGameMouse;
    std::function<void(bool ok, const std::string& detail)> onDisplayRepair;
    std::function<void(const std::string& name, const std::string& build)> onSystem;
    std::function<void(const std::string&)> onHostName;
    std::function<void(const std::optional<SharedFoldersDrive>&)> onSharedFolders;
    std::function<void(const korvane::WindowsGPUTimeout&)> onGPUTimeout;
    std::function<void(const std::map<int64_t, korvane::DisplayPlace>&)> onDisplayPlaces;
    // A coding agent's MCP message: answers the reply to send at once, or none.
    std::function<std::optional<std::string>(const std::string& client, const std::string& text)> onMCPRequest;
    std::function<void(const std::string& client)> onMCPDisconnect;
    // Where the machine's tablet pointer is, as fractions of the screen; none when it tells none.
    std::function<std::optional<std::pair<double, double>>()> tabletPosition;

    // One line of the tools (the channel hands every line here).
    void handleToolsLine(const std::string& line);

    // Polls now (or at the next tick) and keeps polling often for the next five seconds: the tools
    // are about to answer something.
    void pollAgent(bool atOnce);

    void setClipboardOn(bool on);
    // The host's clipboard changed or the window became key: sends it when it changed since last sent.
    void offerIfChanged();
    // The pending offer of files on Windows' clipboard, to be kept with a saved session.
    std::optional<std::string> pendingOfferText() const;
    void restoreOffer(const std::optional<std::string>& text);

    // Copies host files into Windows; refused (with a log line) above largestCopy bytes in all.
    void sendFiles(const std::vector<std::string>& paths, Purpose purpose, const std::string& title,
                   std::function<void(std::optional<Failure>)> completion = nullptr);
    // Makes `copy` the shown copy when none is shown.
    void beginCopy(const std::shared_ptr<Copy>& copy, const std::string& title);
    // The progress and completion handlers of a copy from Windows (a drag-out's fetch).
    korvane::AgentTransfer::Progress copyProgress(const std::shared_ptr<Copy>& copy);
    korvane::AgentTransfer::GetCompletion copyCompletion(const std::shared_ptr<Copy>& copy,
                                                         korvane::AgentTransfer::GetCompletion completion);

    // Asks the tools whether files are being dragged out: their offer, or none.
    void checkDrag(std::function<void(const std::optional<DragOutOffer>&)> completion);
    void sendMCPResponse(const std::string& reply, const std::string& client);
    // Whether a program in Windows holds the mouse; none when the tools can't tell now.
    void gameHoldsMouseNow(std::function<void(std::optional<bool>)> completion);
    // A click on the screen: ask about the mouse often for a while.
    void gameMouseClick();

    void stop();

private:
    WindowsClipboard(std::shared_ptr<korvane::AgentChannel> agent, std::shared_ptr<HostPasteboard> pasteboard,
                     std::string folder);
    void attach();
    void send(const std::string& line);
    void setConnected(bool connected);
    bool canPoll() const;
    void replanPolling();
    // Runs `tick` every `interval` while wanted, first after `first`; a changed interval starts over.
    void keepTimer(std::optional<dispatch::TimerSource>& timer, dispatch::Duration& current, bool wanted,
                   dispatch::Duration interval, dispatch::Duration first, void (WindowsClipboard::*tick)());
    void regularTick();
    void busyTick();
    void cursorTick();
    void askCursor();
    void answerCursor(std::optional<bool> holds);
    void finishDragCheck(std::optional<DragOutOffer> offer);
    void withdrawConcealed();
    void takeGuestOffer(const WindowsTools::FilesOffer& offer);
    void fetchOffer();
    void endCopy(const std::shared_ptr<Copy>& copy);
    void logNotUnderstood(const std::string& line);
    void rememberClient(const std::string& client);

    std::shared_ptr<korvane::AgentChannel> m_agent;
    std::shared_ptr<HostPasteboard> m_pasteboard;
    std::string m_folder;
    bool m_stopped = false;
    bool m_connected = false;
    std::set<std::string> m_features;
    std::optional<std::set<std::string>> m_saidFeatures;
    int m_featuresSaid = 0;
    bool m_isPollingPaused = false;
    bool m_isMachinePaused = false;
    bool m_isWindowKey = false;
    bool m_isPointerOverScreen = false;
    bool m_isClipboardOn = false;
    std::optional<dispatch::Time> m_gameMouseOftenUntil;
    std::optional<dispatch::Time> m_agentBusyUntil;
    std::optional<dispatch::Time> m_lastPollAtOnce;

    std::optional<dispatch::TimerSource> m_regularPolls;
    dispatch::Duration m_regularInterval{};
    std::optional<dispatch::TimerSource> m_agentPolls;
    std::optional<dispatch::TimerSource> m_cursorPolls;
    dispatch::Duration m_cursorInterval{};

    // The clipboard: what was last sent, the guest's text last taken, the pending offer of files.
    std::optional<int64_t> m_sentChange;
    std::optional<std::string> m_guestText;
    bool m_concealedSent = false;
    std::optional<WindowsTools::FilesOffer> m_offer;
    std::optional<uint64_t> m_offerStamp;
    bool m_isFetchingOffer = false;
    std::shared_ptr<korvane::AgentTransfer::Handle> m_offerFetch;

    std::mutex m_progressLock;  // Copy::lastPercent
    std::shared_ptr<Copy> m_shownCopy;
    std::map<Purpose, std::shared_ptr<Copy>> m_running;

    uint64_t m_dragGeneration = 0;
    std::function<void(const std::optional<DragOutOffer>&)> m_dragCompletion;

    std::set<std::string> m_clients;
    std::deque<std::string> m_clientOrder;
    std::optional<dispatch::Time> m_cursorAskedAt;
    std::optional<dispatch::Time> m_cursorAnsweredAt;
    std::optional<bool> m_gameHoldsMouse;
    bool m_cursorPending = false;
    uint64_t m_cursorGeneration = 0;
    std::vector<std::function<void(std::optional<bool>)>> m_cursorWaiters;

    std::set<std::string> m_loggedVerbs;
};

}  // namespace brisel
