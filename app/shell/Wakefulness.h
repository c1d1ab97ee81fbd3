#pragma once
// Keeps the computer from idle sleep while one long piece of work runs (a Base OS download, the
// Linux system for containers): begun when the work starts, ended when it finishes, fails or is
// cancelled. Main thread only.
#include <functional>
#include <memory>
#include <string>

namespace brisel {

class Wakefulness {
public:
    explicit Wakefulness(std::string reason) : m_reason(std::move(reason)) {}

    void begin();
    // Ends a begun activity; a second call does nothing.
    void end();
    bool isActive() const { return static_cast<bool>(m_activity); }
    const std::string& reason() const { return m_reason; }

    // How an activity is begun: the system's idle-sleep inhibitor unless a test sets its own. The
    // activity lasts as long as the returned object lives; none: nothing could be held.
    static std::function<std::shared_ptr<void>(const std::string& reason)> beginActivity;

private:
    std::string m_reason;
    std::shared_ptr<void> m_activity;
};

}  // namespace brisel
