#include "machine/windows/WindowsClipboard.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hypervisor/virtio/AgentChannel.h"
#include "machine/devices/DeviceLog.h"
#include "machine/devices/HostPasteboard.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

namespace {

// Bytes of a file or of everything under a folder; links count as themselves, never followed.
int64_t treeSize(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error) return 0;
    if (std::filesystem::is_regular_file(status)) {
        auto size = std::filesystem::file_size(path, error);
        return error ? 0 : int64_t(size);
    }
    if (!std::filesystem::is_directory(status)) return 0;
    int64_t total = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) total += int64_t(it->file_size(error));
    }
    return total;
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

std::shared_ptr<WindowsClipboard> WindowsClipboard::make(std::shared_ptr<korvane::AgentChannel> agent,
                                                         std::shared_ptr<HostPasteboard> pasteboard, std::string folder) {
    std::shared_ptr<WindowsClipboard> clipboard(new WindowsClipboard(std::move(agent), std::move(pasteboard), std::move(folder)));
    clipboard->attach();
    return clipboard;
}

WindowsClipboard::WindowsClipboard(std::shared_ptr<korvane::AgentChannel> agent, std::shared_ptr<HostPasteboard> pasteboard,
                                   std::string folder)
    : m_agent(std::move(agent)), m_pasteboard(std::move(pasteboard)), m_folder(std::move(folder)) {}

WindowsClipboard::~WindowsClipboard() { stop(); }

void WindowsClipboard::attach() {
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    m_agent->onLine = [weak](const std::string& line) {
        dispatch::main().async([weak, line] {
            if (auto self = weak.lock()) self->handleToolsLine(line);
        });
    };
    m_agent->onConnection = [weak](bool open) {
        if (open) return;  // connected means a hello
        dispatch::main().async([weak] {
            if (auto self = weak.lock()) self->setConnected(false);
        });
    };
}

void WindowsClipboard::send(const std::string& line) {
    if (!m_stopped && m_agent) m_agent->send(line);
}

bool WindowsClipboard::canPoll() const { return !m_stopped && m_connected && !m_isPollingPaused && !m_isMachinePaused; }

void WindowsClipboard::setConnected(bool connected) {
    if (m_stopped) return;
    bool changed = connected != m_connected;
    m_connected = connected;
    if (!connected) {
        m_clients.clear();
        m_clientOrder.clear();
        if (m_isFetchingOffer) {
            m_isFetchingOffer = false;
            m_offerFetch.reset();
        }
        finishDragCheck(std::nullopt);
        answerCursor(std::nullopt);
    }
    replanPolling();
    if (changed && onConnectionChange) onConnectionChange();
}

void WindowsClipboard::logNotUnderstood(const std::string& line) {
    std::string word = WindowsTools::verb(line);
    // Once per kind of line, and of at most 64 kinds: a chatty tools version must not flood the log, nor
    // a stream of made-up words fill the memory.
    if (m_loggedVerbs.size() >= 64 || !m_loggedVerbs.insert(word).second) return;
    deviceLog("Brisel Tools: a line that isn't understood (" + word + ")");
}

void WindowsClipboard::handleToolsLine(const std::string& line) {
    if (m_stopped) return;
    auto parsed = WindowsTools::parseGuestLine(line);
    if (!parsed) return logNotUnderstood(line);
    std::visit(
        Overloaded{
            [&](const WindowsTools::Hello& hello) {
                // A hello is a new tools process: nothing it said before holds.
                m_features.clear();
                m_clients.clear();
                m_clientOrder.clear();
                m_connected = true;
                // A new tools process knows nothing of the window yet.
                send(m_isWindowKey ? "focus on" : "focus off");
                send(m_isPointerOverScreen ? "pointer on" : "pointer off");
                replanPolling();
                if (onHello) onHello(hello.version);
                if (onConnectionChange) onConnectionChange();
                if (m_isClipboardOn) {
                    m_sentChange.reset();
                    offerIfChanged();
                }
                if (m_offer && !m_isFetchingOffer) fetchOffer();
            },
            [&](const WindowsTools::Features& features) {
                m_features = features.words;
                m_saidFeatures = features.words;
                ++m_featuresSaid;
                replanPolling();
                if (onConnectionChange) onConnectionChange();
            },
            [&](const WindowsTools::Idle&) {},
            [&](const WindowsTools::ClipboardText& text) {
                if (!m_isClipboardOn || !m_pasteboard) return;
                m_guestText = text.text;
                m_pasteboard->setText(text.text);
                // What Windows gave is what the host holds: not to be sent back.
                m_sentChange = m_pasteboard->changeCount();
                m_offer.reset();
            },
            [&](const WindowsTools::FilesOffer& offer) { takeGuestOffer(offer); },
            [&](const WindowsTools::DragFiles& drag) { finishDragCheck(drag.offer); },
            [&](const WindowsTools::DragNone&) { finishDragCheck(std::nullopt); },
            [&](const WindowsTools::Cursor& cursor) { answerCursor(cursor.held); },
            [&](const WindowsTools::TabletQuestion&) {
                send(WindowsTools::tabletLine(tabletPosition ? tabletPosition() : std::nullopt));
            },
            [&](const WindowsTools::DisplayRepair& repair) {
                if (onDisplayRepair) onDisplayRepair(repair.ok, repair.detail);
            },
            [&](const WindowsTools::GPUTimeout& timeout) {
                if (onGPUTimeout) onGPUTimeout(timeout.timeout);
            },
            [&](const WindowsTools::System& system) {
                if (onSystem) onSystem(system.name, system.build);
            },
            [&](const WindowsTools::HostName& name) {
                if (onHostName) onHostName(name.name);
            },
            [&](const WindowsTools::DisplayPlaces& places) {
                if (onDisplayPlaces) onDisplayPlaces(places.places);
            },
            [&](const WindowsTools::SharedFolders& folders) {
                if (onSharedFolders) onSharedFolders(folders.drive);
            },
            [&](const WindowsTools::MCPRequest& request) {
                rememberClient(request.client);
                if (!onMCPRequest) return;
                if (auto reply = onMCPRequest(request.client, request.text)) sendMCPResponse(*reply, request.client);
            },
            [&](const WindowsTools::MCPDisconnect& disconnect) {
                m_clients.erase(disconnect.client);
                std::erase(m_clientOrder, disconnect.client);
                if (onMCPDisconnect) onMCPDisconnect(disconnect.client);
            },
            [&](const WindowsTools::AgentConfiguration& configuration) {
                if (onAgentConfiguration) onAgentConfiguration(configuration.configuration);
            },
            [&](const WindowsTools::AgentStatus& status) {
                if (onAgentStatus) onAgentStatus(status.status);
            },
            [&](const WindowsTools::AgentRegistration& registration) {
                if (onAgentRegistration) onAgentRegistration(registration);
            },
            [&](const WindowsTools::Handed& handed) {
                const LineReader* reader = nullptr;
                switch (handed.kind) {
                case WindowsTools::Delegated::executionOutput: reader = &onExecutionOutput; break;
                case WindowsTools::Delegated::executionResult: reader = &onExecutionResult; break;
                case WindowsTools::Delegated::treeResult: reader = &onTreePart; break;
                case WindowsTools::Delegated::appsOnMacPorts: reader = &onAppsOnMacPorts; break;
                case WindowsTools::Delegated::accountCheck: reader = &onAccountCheck; break;
                case WindowsTools::Delegated::autoSignIn: reader = &onAutoSignIn; break;
                }
                if (!*reader || !(*reader)(line)) logNotUnderstood(line);
            },
        },
        *parsed);
}

// Polling. The tools speak only when polled: a regular poll while connected (faster while the
// window is key), ten polls a second while an answer is awaited, and questions about the mouse while
// the pointer is over a key window's screen.

void WindowsClipboard::keepTimer(std::optional<dispatch::TimerSource>& timer, dispatch::Duration& current, bool wanted,
                                 dispatch::Duration interval, dispatch::Duration first, void (WindowsClipboard::*tick)()) {
    if (!wanted) {
        if (timer) timer->cancel();
        timer.reset();
        return;
    }
    if (timer && interval == current) return;
    if (timer) timer->cancel();
    timer.emplace(dispatch::main());
    current = interval;
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    timer->setEventHandler([weak, tick] {
        if (auto self = weak.lock()) ((*self).*tick)();
    });
    timer->schedule(first, interval);
    timer->resume();
}

void WindowsClipboard::replanPolling() {
    bool polls = canPoll();
    dispatch::Duration interval = m_isWindowKey ? keyPoll : backgroundPoll;
    keepTimer(m_regularPolls, m_regularInterval, polls, interval, interval, &WindowsClipboard::regularTick);
    bool asksCursor = polls && m_isWindowKey && m_isPointerOverScreen && m_features.count("cursor");
    bool often = m_gameMouseOftenUntil && dispatch::now() < *m_gameMouseOftenUntil;
    keepTimer(m_cursorPolls, m_cursorInterval, asksCursor, often ? cursorOften : cursorQuestionGap, dispatch::Duration::zero(),
              &WindowsClipboard::cursorTick);
}

void WindowsClipboard::regularTick() {
    if (!canPoll()) return;
    // The busy polls already ask ten times a second.
    if (m_agentBusyUntil && dispatch::now() < *m_agentBusyUntil && m_agentPolls) return;
    send("poll");
}

void WindowsClipboard::busyTick() {
    if (!m_agentBusyUntil || dispatch::now() >= *m_agentBusyUntil) {
        if (m_agentPolls) m_agentPolls->cancel();
        m_agentPolls.reset();
        return;
    }
    if (canPoll()) send("poll");
}

void WindowsClipboard::pollAgent(bool atOnce) {
    if (m_stopped) return;
    m_agentBusyUntil = dispatch::now() + busyWindow;
    if (atOnce) {
        m_lastPollAtOnce = dispatch::now();
        if (canPoll()) send("poll");
    }
    if (m_agentPolls) return;
    m_agentPolls.emplace(dispatch::main());
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    m_agentPolls->setEventHandler([weak] {
        if (auto self = weak.lock()) self->busyTick();
    });
    m_agentPolls->schedule(busyPoll, busyPoll);
    m_agentPolls->resume();
}

void WindowsClipboard::setPollingPaused(bool paused) {
    if (paused == m_isPollingPaused) return;
    m_isPollingPaused = paused;
    if (paused) answerCursor(std::nullopt);
    replanPolling();
}

void WindowsClipboard::setMachinePaused(bool paused) {
    if (paused == m_isMachinePaused) return;
    m_isMachinePaused = paused;
    if (paused) answerCursor(std::nullopt);
    replanPolling();
}

void WindowsClipboard::setWindowKey(bool key) {
    if (key == m_isWindowKey) return;
    m_isWindowKey = key;
    if (m_connected) send(key ? "focus on" : "focus off");
    replanPolling();
    if (key) return offerIfChanged();
    withdrawConcealed();
    fetchOffer();
}

void WindowsClipboard::setPointerOverScreen(bool over) {
    if (over == m_isPointerOverScreen) return;
    m_isPointerOverScreen = over;
    if (m_connected) send(over ? "pointer on" : "pointer off");
    replanPolling();
}

void WindowsClipboard::gameMouseClick() {
    if (m_stopped) return;
    m_gameMouseOftenUntil = dispatch::now() + gameMouseOftenFor;
    replanPolling();
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    dispatch::main().asyncAfter(gameMouseOftenFor, [weak] {
        if (auto self = weak.lock()) self->replanPolling();
    });
}

void WindowsClipboard::cursorTick() {
    if (m_cursorPending || !canPoll()) return;
    askCursor();
}

void WindowsClipboard::askCursor() {
    m_cursorPending = true;
    m_cursorAskedAt = dispatch::now();
    uint64_t generation = ++m_cursorGeneration;
    send("cursor");
    pollAgent(false);
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    dispatch::main().asyncAfter(cursorAnswerWait, [weak, generation] {
        auto self = weak.lock();
        if (self && self->m_cursorPending && self->m_cursorGeneration == generation) self->answerCursor(std::nullopt);
    });
}

void WindowsClipboard::answerCursor(std::optional<bool> holds) {
    bool wasPending = m_cursorPending;
    m_cursorPending = false;
    if (holds) {
        m_cursorAnsweredAt = dispatch::now();
        bool changed = m_gameHoldsMouse != holds;
        m_gameHoldsMouse = holds;
        if (changed && onGameMouse) onGameMouse(*holds);
    } else if (wasPending) {
        ++m_cursorGeneration;
    }
    auto waiters = std::move(m_cursorWaiters);
    m_cursorWaiters.clear();
    for (auto& waiter : waiters) waiter(holds);
}

void WindowsClipboard::gameHoldsMouseNow(std::function<void(std::optional<bool>)> completion) {
    if (!canPoll() || !m_features.count("cursor")) return completion(std::nullopt);
    if (m_cursorPending) {
        m_cursorWaiters.push_back(std::move(completion));
        return;
    }
    // At most one question per two seconds: a fresh answer serves.
    if (m_cursorAskedAt && dispatch::now() - *m_cursorAskedAt < cursorQuestionGap) {
        if (m_cursorAnsweredAt && *m_cursorAnsweredAt >= *m_cursorAskedAt) return completion(m_gameHoldsMouse);
        return completion(std::nullopt);
    }
    m_cursorWaiters.push_back(std::move(completion));
    askCursor();
}

// The clipboard.

void WindowsClipboard::setClipboardOn(bool on) {
    if (on == m_isClipboardOn) return;
    if (!on) withdrawConcealed();
    m_isClipboardOn = on;
    // Copies for the clipboard belong to the sharing that just changed.
    if (auto running = m_running.find(Purpose::clipboard); running != m_running.end()) {
        if (running->second->handle) running->second->handle->cancel();
    }
    if (m_offerFetch) m_offerFetch->cancel();
    m_offerFetch.reset();
    m_isFetchingOffer = false;
    m_offer.reset();
    m_offerStamp.reset();
    m_sentChange.reset();
    if (on && m_connected) offerIfChanged();
}

void WindowsClipboard::offerIfChanged() {
    if (!m_isClipboardOn || !m_connected || !m_pasteboard || m_stopped) return;
    int64_t change = m_pasteboard->changeCount();
    if (m_sentChange == change) return;
    // What a password manager marks as concealed goes to Windows only while its window is key, and is
    // taken back when the window stops being key.
    bool concealed = m_pasteboard->holdsConcealed();
    if (concealed && !m_isWindowKey) return;
    m_sentChange = change;
    // The host copied something of its own: Windows' pending files are no longer the clipboard.
    m_offer.reset();
    m_offerStamp.reset();
    auto files = m_pasteboard->filePaths();
    if (!files.empty()) {
        sendFiles(files, Purpose::clipboard, "Copying to Windows");
        return;
    }
    auto text = m_pasteboard->text();
    if (!text || text == m_guestText || text->size() > WindowsTools::maximumClipboardText) return;
    send(WindowsTools::clipboardLine(*text));
    m_concealedSent = concealed;
    pollAgent(false);
}

void WindowsClipboard::withdrawConcealed() {
    if (!m_concealedSent) return;
    m_concealedSent = false;
    send(WindowsTools::clipboardLine(""));
}

void WindowsClipboard::takeGuestOffer(const WindowsTools::FilesOffer& offer) {
    if (!m_isClipboardOn || !m_pasteboard) return;
    if (m_offer && m_offer->offer == offer.offer) return;
    if (m_offerFetch) m_offerFetch->cancel();
    m_offerFetch.reset();
    m_isFetchingOffer = false;
    m_offer = offer;
    m_offerStamp = m_pasteboard->stateStamp();
    fetchOffer();
}

void WindowsClipboard::fetchOffer() {
    // While the window is key the user is still in Windows: the files wait until the host may want them.
    if (!m_offer || !m_connected || m_isFetchingOffer || !m_isClipboardOn || m_isWindowKey) return;
    namespace fs = std::filesystem;
    fs::path folder = fs::path(m_folder) / "Clipboard" / m_offer->offer;
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    if (error) {
        deviceLog("Clipboard: no folder for Windows' files: " + error.message());
        return;
    }
    m_isFetchingOffer = true;
    auto copy = std::make_shared<Copy>();
    copy->purpose = Purpose::clipboard;
    beginCopy(copy, "Copying from Windows");
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    std::string offerID = m_offer->offer;
    auto completion = [weak, offerID](std::vector<std::string> top, std::optional<Failure> failure) {
        auto self = weak.lock();
        if (!self || self->m_stopped || !self->m_offer || self->m_offer->offer != offerID) return;
        self->m_isFetchingOffer = false;
        self->m_offerFetch.reset();
        if (failure) {
            deviceLog("Clipboard: Windows' files didn't arrive: " + failure->description());
            return;
        }
        // The transfer answers the top items' paths inside the folder.
        self->m_pasteboard->setFiles(top);
        self->m_sentChange = self->m_pasteboard->changeCount();
        self->m_offer.reset();
        self->m_offerStamp.reset();
    };
    m_offerFetch = m_agent->transfer()->get(offerID, folder.string(), copyProgress(copy), m_offer->bytes,
                                            copyCompletion(copy, completion));
    copy->handle = m_offerFetch;
}

std::optional<std::string> WindowsClipboard::pendingOfferText() const {
    if (!m_offer) return std::nullopt;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%016" PRIx64, m_offerStamp.value_or(0));
    return "files " + m_offer->offer + " " + std::to_string(m_offer->count) + " " + std::to_string(m_offer->bytes) +
           "\nhost-clipboard " + stamp;
}

void WindowsClipboard::restoreOffer(const std::optional<std::string>& text) {
    m_offer.reset();
    m_offerStamp.reset();
    if (!text || !m_pasteboard) return;
    size_t newline = text->find('\n');
    if (newline == std::string::npos) return;
    auto parsed = WindowsTools::parseGuestLine(std::string_view(*text).substr(0, newline));
    auto* offer = parsed ? std::get_if<WindowsTools::FilesOffer>(&*parsed) : nullptr;
    std::string_view second = std::string_view(*text).substr(newline + 1);
    if (!offer || second.substr(0, 15) != "host-clipboard ") return;
    uint64_t stamp = 0;
    if (std::sscanf(std::string(second.substr(15)).c_str(), "%" SCNx64, &stamp) != 1) return;
    // The host's clipboard changed since the session was saved: the host's copy is the newer one.
    if (stamp != m_pasteboard->stateStamp()) return;
    m_offer = *offer;
    m_offerStamp = stamp;
    fetchOffer();
}

// File copies.

void WindowsClipboard::sendFiles(const std::vector<std::string>& paths, Purpose purpose, const std::string& title,
                                 std::function<void(std::optional<Failure>)> completion) {
    if (m_stopped) return;
    int64_t total = 0;
    for (const auto& path : paths) total += treeSize(path);
    if (total > largestCopy) {
        char line[160];
        std::snprintf(line, sizeof line, "Files are too big to copy to Windows (%lld bytes); a shared folder suits them better",
                      static_cast<long long>(total));
        deviceLog(line);
        if (completion) completion(Failure{Failure::Kind::refused, line});
        return;
    }
    if (auto running = m_running.find(purpose); running != m_running.end() && running->second->handle)
        running->second->handle->cancel();
    auto copy = std::make_shared<Copy>();
    copy->purpose = purpose;
    m_running[purpose] = copy;
    beginCopy(copy, title);
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    auto progress = copyProgress(copy);
    copy->handle = m_agent->transfer()->put(paths, purpose, progress, [weak, copy, completion](std::optional<Failure> failure) {
        dispatch::main().async([weak, copy, completion, failure] {
            if (auto self = weak.lock()) {
                auto running = self->m_running.find(copy->purpose);
                if (running != self->m_running.end() && running->second == copy) self->m_running.erase(running);
                self->endCopy(copy);
            }
            if (completion) completion(failure);
        });
    });
}

void WindowsClipboard::beginCopy(const std::shared_ptr<Copy>& copy, const std::string& title) {
    copy->title = title;
    if (m_shownCopy) return;
    m_shownCopy = copy;
    if (onTransfer) onTransfer(Transfer{title, 0});
}

void WindowsClipboard::endCopy(const std::shared_ptr<Copy>& copy) {
    if (m_shownCopy != copy) return;
    m_shownCopy.reset();
    if (onTransfer) onTransfer(std::nullopt);
}

korvane::AgentTransfer::Progress WindowsClipboard::copyProgress(const std::shared_ptr<Copy>& copy) {
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    return [weak, copy](int64_t done, int64_t total) {
        auto self = weak.lock();
        if (!self) return;
        int percent = total < 1 ? 0 : int(std::clamp<int64_t>(done, 0, total) * 100 / total);
        {
            std::lock_guard guard(self->m_progressLock);
            if (percent == copy->lastPercent) return;
            copy->lastPercent = percent;
        }
        dispatch::main().async([weak, copy, percent] {
            auto self = weak.lock();
            if (self && self->m_shownCopy == copy && self->onTransfer)
                self->onTransfer(Transfer{copy->title, double(percent) / 100});
        });
    };
}

korvane::AgentTransfer::GetCompletion WindowsClipboard::copyCompletion(const std::shared_ptr<Copy>& copy,
                                                                       korvane::AgentTransfer::GetCompletion completion) {
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    return [weak, copy, completion](std::vector<std::string> top, std::optional<Failure> failure) {
        dispatch::main().async([weak, copy, completion, top = std::move(top), failure]() mutable {
            if (auto self = weak.lock()) {
                self->endCopy(copy);
                if (self->dragHandle && self->dragHandle == copy->handle) self->dragHandle.reset();
            }
            if (completion) completion(std::move(top), failure);
        });
    };
}

// Drags out of Windows and MCP replies.

void WindowsClipboard::checkDrag(std::function<void(const std::optional<DragOutOffer>&)> completion) {
    if (m_stopped || !m_connected || !m_features.count("dragout")) return completion(std::nullopt);
    finishDragCheck(std::nullopt);
    m_dragCompletion = std::move(completion);
    uint64_t generation = ++m_dragGeneration;
    send("drag-check");
    pollAgent(true);
    std::weak_ptr<WindowsClipboard> weak = weak_from_this();
    dispatch::main().asyncAfter(dragCheckWait, [weak, generation] {
        auto self = weak.lock();
        if (self && self->m_dragGeneration == generation) self->finishDragCheck(std::nullopt);
    });
}

void WindowsClipboard::finishDragCheck(std::optional<DragOutOffer> offer) {
    if (!m_dragCompletion) return;
    auto completion = std::move(m_dragCompletion);
    m_dragCompletion = nullptr;
    ++m_dragGeneration;
    completion(offer);
}

void WindowsClipboard::rememberClient(const std::string& client) {
    if (!m_clients.insert(client).second) return;
    m_clientOrder.push_back(client);
    // Agents that never said goodbye: the oldest is forgotten first.
    if (m_clientOrder.size() > largestClientCount) {
        m_clients.erase(m_clientOrder.front());
        m_clientOrder.pop_front();
    }
}

void WindowsClipboard::sendMCPResponse(const std::string& reply, const std::string& client) {
    if (!m_connected || m_stopped || reply.size() > largestMCPReply || !m_clients.count(client)) return;
    send(WindowsTools::mcpResponseLine(client, reply));
    pollAgent(true);
}

void WindowsClipboard::stop() {
    if (m_stopped) return;
    for (auto* timer : {&m_regularPolls, &m_agentPolls, &m_cursorPolls}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
    finishDragCheck(std::nullopt);
    answerCursor(std::nullopt);
    m_stopped = true;
    m_offer.reset();
    if (m_offerFetch) m_offerFetch->cancel();
    m_offerFetch.reset();
    for (auto& [purpose, copy] : m_running)
        if (copy->handle) copy->handle->cancel();
    m_running.clear();
    if (dragHandle) dragHandle->cancel();
    dragHandle.reset();
    if (m_agent) {
        m_agent->onLine = nullptr;
        m_agent->onConnection = nullptr;
    }
}

}  // namespace brisel
