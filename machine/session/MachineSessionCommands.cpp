// The main app's commands to a machine of the virtualization layer.
#include "machine/session/MachineSession.h"

#include "machine/session/GuestToolsListener.h"
#include "machine/session/TerminalSession.h"
#include "machine/session/VMWindowController.h"
#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"
#include "shared/model/MachineSnapshots.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <sstream>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using MachineLink::Command;

namespace {

std::vector<std::string> flagWords(const std::optional<std::string>& argument) {
    std::vector<std::string> words;
    if (!argument) return words;
    std::istringstream in(*argument);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool hasFlag(const std::vector<std::string>& words, const char* flag) {
    return std::find(words.begin(), words.end(), flag) != words.end();
}

// "x,y" as two finite numbers, read independently of the locale.
std::optional<std::pair<double, double>> dockPoint(const std::optional<std::string>& argument) {
    if (!argument) return std::nullopt;
    std::vector<double> numbers;
    size_t at = 0;
    while (at <= argument->size()) {
        size_t comma = argument->find(',', at);
        if (comma == std::string::npos) comma = argument->size();
        std::string_view piece(argument->data() + at, comma - at);
        double value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
        at = comma + 1;
    }
    if (numbers.size() != 2 || !std::isfinite(numbers[0]) || !std::isfinite(numbers[1])) return std::nullopt;
    return std::pair(numbers[0], numbers[1]);
}

// The paths of a drop's JSON array; anything else gives none.
std::vector<fs::path> droppedPaths(const std::optional<std::string>& argument) {
    std::vector<fs::path> paths;
    if (!argument) return paths;
    auto json = nlohmann::json::parse(*argument, nullptr, false);
    if (!json.is_array()) return paths;
    for (const auto& item : json) {
        if (!item.is_string()) return {};
        paths.emplace_back(item.get<std::string>());
    }
    return paths;
}

// The coding agents a command may name.
std::optional<std::string> codingAgent(const std::optional<std::string>& argument) {
    // The raw values of the coding agents the app knows (its catalogue's words).
    static const char* agents[] = {"claude",   "codex", "grok", "antigravity", "cursor",  "vscode", "cline",  "kilo",
                                   "opencode", "devin", "kiro", "copilot",     "droid",   "augment", "hermes"};
    if (!argument) return std::nullopt;
    for (const char* agent : agents)
        if (*argument == agent) return *argument;
    return std::nullopt;
}

}  // namespace

dispatch::Task<void> MachineSession::handleCommand(Command command, std::optional<UUID> request,
                                                   std::optional<std::string> argument) {
    auto self = shared_from_this();
    auto flags = flagWords(argument);
    bool counts = (command == Command::stop || command == Command::restart || command == Command::reset ||
                   command == Command::restartToApply || command == Command::start) &&
                  hasFlag(flags, "--by-agent");
    if (counts) ++agentCommands;
    std::optional<std::string> failure;
    switch (command) {
    case Command::show:
        inBackground = false;
        show(true);
        break;
    case Command::reveal:
        inBackground = false;
        show(false);
        break;
    case Command::dockClick: break;  // the guest apps on the Mac handle it
    case Command::dockIcon:
        if (auto point = dockPoint(argument)) dockClick = point;
        break;
    case Command::pause: co_await pause(); break;
    case Command::resume: co_await resume(); break;
    case Command::stop: co_await stop(hasFlag(flags, "--by-agent")); break;
    case Command::forceStop: co_await forceStop(true); break;
    case Command::suspend: co_await suspend(true); break;
    case Command::restart: co_await restart(); break;
    case Command::reset: co_await reset(); break;
    case Command::restartToApply: co_await restartToApply(); break;
    case Command::start:
        if (argument) {
            startsInRecovery = hasFlag(flags, "--recovery");
            bool shown = window && window->hasWindow() && window->isVisible();
            if (hasFlag(flags, "--in-background") && !shown) inBackground = true;
        } else {
            startsInRecovery = false;
        }
        co_await start();
        break;
    case Command::startFresh: co_await startFresh(); break;
    case Command::close: close(); break;
    case Command::reloadSettings: reloadSettings(); break;
    case Command::report:
    case Command::quit:
    case Command::reclaimSpace: break;
    case Command::takeSnapshot: {
        std::string name = argument && !argument->empty() ? *argument : snapshotDefaultName(m_folder, false);
        try {
            auto taking = takeSnapshot(name, std::nullopt);
            (void)co_await std::move(taking);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        break;
    }
    case Command::cancelSnapshot:
        if (snapshotWork) {
            std::lock_guard lock(snapshotWork->lock);
            snapshotWork->cancelled = true;
        }
        break;
    case Command::revertToSnapshot: {
        std::optional<UUID> snapshot = argument ? UUID::parse(*argument) : std::nullopt;
        try {
            auto reverting = revertToSnapshot(snapshot, std::nullopt);
            co_await std::move(reverting);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        break;
    }
    case Command::reloadSnapshots: setSnapshots(MachineSnapshots::list(m_folder)); break;
    case Command::drop:
        if (drop) co_await drop(droppedPaths(argument));
        break;
    case Command::registerAgent:
    case Command::unregisterAgent:
    case Command::authorizeAgents: {
        auto agent = codingAgent(argument);
        bool possible = (agent || command == Command::authorizeAgents) && m_status == MachineStatus::running &&
                        toolsFeatures.count("agent-register") && toolsConnected();
        if (!possible) {
            failure = agentNeedsToolsText;
            break;
        }
        std::string word = command == Command::registerAgent     ? "agent-register"
                           : command == Command::unregisterAgent ? "agent-unregister"
                                                                 : "agent-authorize";
        if (registerAgent) failure = co_await registerAgent(word, agent);
        if (!failure && command != Command::unregisterAgent && reconnectTerminal) reconnectTerminal();
        break;
    }
    case Command::agentStatus:
        if (m_tools) (void)m_tools->send("agent-status");
        break;
    case Command::connectNetwork: connectNetwork(); break;
    case Command::retryTerminal: retryTerminal(); break;
    case Command::showScreen:
    case Command::showTerminal:
        if (m_isQuitting) break;
        inBackground = false;
        if (isTerminalOnly() && (!m_config.installation || m_config.installation->isInstalled == true) && !isSettingUp())
            windowIsForSetup = false;
        if (m_terminal) {
            if (command == Command::showScreen) {
                m_terminal->setPreferredMode(TerminalSession::Mode::screen);
            } else {
                m_terminal->setPreferredMode(TerminalSession::Mode::terminal);
                if (m_terminal->phase() == TerminalSession::Phase::failed) m_terminal->tryAgain();
            }
        }
        show(true);
        break;
    }
    sendReport(request, failure);
    if (counts) --agentCommands;
}

dispatch::Task<void> MachineSession::startFresh() {
    auto self = shared_from_this();
    if (m_canRestart && m_status == MachineStatus::suspended) {
        std::error_code ignored;
        fs::remove(m_folder / savedStateName, ignored);
        recordSessionHardware(std::nullopt);
        setCanRestart(false);
        setLastError(std::nullopt);
        setStatus(MachineStatus::stopped);
    }
    co_await start();
}

void MachineSession::close() {
    if (m_status != MachineStatus::stopped && m_status != MachineStatus::suspended) return;
    if (auto closing = std::exchange(window, nullptr)) closing->close();
    if (onFinish) onFinish();
}

void MachineSession::connectNetwork() {
    if (!m_isSettingUpOffline) return;
    setSettingUpOffline(false);
    if (auto watch = std::exchange(setupWatch, std::nullopt)) watch->cancel();
    sendReport();
}

void MachineSession::startSetupWatch() {
    if (setupWatch) setupWatch->cancel();
    setupWatch = dispatch::spawn(dispatch::main(), watchOfflineSetup(weak_from_this()));
}

dispatch::Task<void> MachineSession::watchOfflineSetup(std::weak_ptr<MachineSession> weak) {
    const auto deadline = dispatch::continuousNow() + setupTimeLimit;
    std::vector<int64_t> samples;
    for (;;) {
        bool cancelled = false;
        try {
            co_await dispatch::sleep(setupTick);
        } catch (const dispatch::Cancelled&) {
            cancelled = true;
        }
        {
            auto session = weak.lock();
            if (!session || !session->m_isSettingUpOffline) co_return;
            if (session->m_status != MachineStatus::running) {
                samples.clear();
            } else {
                int64_t size = session->measureDisk
                                   ? session->measureDisk()
                                   : int64_t(files::allocatedSize(session->m_folder / session->m_config.diskFileName())
                                                 .value_or(0));
                bool judged = samples.size() >= 11;
                samples.push_back(size);
                if (judged && size - samples[samples.size() - 5] < setupGrowthThreshold)
                    session->connectNetwork();
                else if (dispatch::continuousNow() >= deadline)
                    session->connectNetwork();
            }
        }
        if (cancelled) co_return;
    }
}

void MachineSession::windowDidClose() {
    bool wasKey = window && window->hasWindow() && window->isKeyWindow();
    windowIsForSetup = false;
    std::weak_ptr<MachineSession> weak = weak_from_this();
    dispatch::main().async([weak] {
        if (auto strong = weak.lock(); strong && strong->onWindowChange) strong->onWindowChange();
    });
    bool installed = !m_config.installation || m_config.installation->isInstalled == true;
    bool active = m_status != MachineStatus::stopped && m_status != MachineStatus::suspended;
    if (isTerminalOnly() && installed && !isSettingUp() && active) {
        if (m_terminal && wasKey && openMainAppTerminalTab) openMainAppTerminalTab(m_id);
        return;
    }
    if (m_status == MachineStatus::running)
        dispatch::spawn(dispatch::main(), pause());
    else if (!active && onFinish)
        onFinish();
}

void MachineSession::show(bool activate) {
    if (!window) return;
    if (activate)
        window->showWindow();
    else
        window->orderFront();
}

}  // namespace brisel
