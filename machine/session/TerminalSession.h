#pragma once
// The terminal of a terminal-only Linux machine, as the session drives it: the settings it sets and
// the phase and mode it reads.
#include <functional>

namespace brisel {

class TerminalSession {
public:
    enum class Phase { waiting, connecting, connected, reconnecting, ended, failed };
    enum class Mode { terminal, screen };

    virtual ~TerminalSession();

    virtual Phase phase() const = 0;
    virtual Mode preferredMode() const = 0;
    virtual bool usesVuzi() const = 0;
    virtual bool isPaused() const = 0;
    virtual void setPaused(bool paused) = 0;
    virtual void setPreferredMode(Mode mode) = 0;
    // Resets failures and retries, calls the try-again hook and connects again.
    virtual void tryAgain() = 0;
    // Also sets the permission on the terminal's surface when it has one.
    virtual void setAllowsClipboardWrites(bool allows) = 0;
    virtual void setWaitsForSetup(std::function<bool()> waits) = 0;
    virtual void setOnTryAgain(std::function<void()> action) = 0;
};

}  // namespace brisel
