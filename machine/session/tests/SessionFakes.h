#pragma once
// Fakes of the session's neighbours: the machine window, the terminal, the agent control server and
// the tools listener, each recording what the session asked of it.
#include "machine/session/TerminalSession.h"
#include "machine/session/ToolsListener.h"
#include "machine/session/VMControlServer.h"
#include "machine/session/VMWindowController.h"
#include "shared/model/KeptPasswords.h"

#include <map>
#include <string>
#include <vector>

namespace brisel::testing {

class FakeWindow final : public VMWindowController {
public:
    bool exists = true, visible = true, miniaturized = false, key = false, fullScreen = false;
    int closes = 0;
    bool hasWindow() const override { return exists; }
    bool isVisible() const override { return exists && visible; }
    bool isMiniaturized() const override { return exists && miniaturized; }
    bool isKeyWindow() const override { return key; }
    bool isFullScreen() const override { return fullScreen; }
    void close() override {
        ++closes;
        visible = false;
    }
    void orderOut() override { visible = false; }
    void orderFront() override { visible = true; }
    void showWindow() override { visible = key = true; }
};

class FakeTerminal final : public TerminalSession {
public:
    Phase currentPhase = Phase::waiting;
    Mode mode = Mode::terminal;
    bool vuzi = false;
    bool paused = false;
    bool clipboardWrites = false;
    std::function<bool()> waits;
    std::function<void()> onTryAgain;
    Phase phase() const override { return currentPhase; }
    Mode preferredMode() const override { return mode; }
    bool usesVuzi() const override { return vuzi; }
    bool isPaused() const override { return paused; }
    void setPaused(bool value) override { paused = value; }
    void setPreferredMode(Mode value) override { mode = value; }
    int triesAgain = 0;
    void tryAgain() override {
        ++triesAgain;
        if (onTryAgain) onTryAgain();
    }
    void setAllowsClipboardWrites(bool allows) override { clipboardWrites = allows; }
    void setWaitsForSetup(std::function<bool()> value) override { waits = std::move(value); }
    void setOnTryAgain(std::function<void()> action) override { onTryAgain = std::move(action); }
};

class FakeControlServer final : public VMControlServer {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::string> messages;
    void cancelRunningCalls() override { calls.push_back("cancelRunningCalls"); }
    void releaseInput() override { calls.push_back("releaseInput"); }
    std::optional<std::string> interruptionMessage(const std::string& state) const override {
        auto it = messages.find(state);
        if (it == messages.end()) return std::nullopt;
        return it->second;
    }
    void endRunningExecutions(const std::string& reason) override { calls.push_back("endRunning:" + reason); }
    void cancelAllExecutions() override { calls.push_back("cancelAll"); }
    void setExecutionsPaused(bool paused) override { calls.push_back(paused ? "paused" : "unpaused"); }
    std::map<UUID, std::string> ended;
    std::map<UUID, std::string> endedJobs() const override { return ended; }
    void vmStopped() override { calls.push_back("vmStopped"); }
};

class FakeListener final : public ToolsListener {
public:
    bool connected = true;
    bool hasConnection() const override { return connected; }
};

// The machine's kept password lives in a keychain; tests keep theirs in memory.
class MemoryKeychain final : public KeptPasswords::Store {
public:
    std::map<std::string, std::string> items;
    void write(const std::string&, const std::string& account, const std::string&, const std::string&,
               const std::string& password) override {
        items[account] = password;
    }
    std::optional<std::string> read(const std::string&, const std::string& account) override {
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    bool remove(const std::string&, const std::string& account) override { return items.erase(account) > 0; }
};

}  // namespace brisel::testing
