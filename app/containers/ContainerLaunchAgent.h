#pragma once
// The container engine of the default library as the user's background service
// "com.dravik.Brisel.Containers": registered, unregistered, restarted (registered again when a
// restart fails) and its status read, asking the service manager afresh every time. A library whose
// root is set in the settings leaves the service alone: its engine is the app's child.
#include "platform/launchagents/AgentService.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace brisel {

class ContainerLaunchAgent {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Kind { refused, missing };
        static Failure refused(const std::string& reason);
        static Failure missing();
        Kind kind() const { return m_kind; }
        const std::string& reason() const { return m_reason; }

    private:
        Failure(Kind kind, std::string reason, const std::string& text) : std::runtime_error(text), m_kind(kind), m_reason(std::move(reason)) {}
        Kind m_kind;
        std::string m_reason;
    };
    using Status = launchagents::Status;

    static constexpr const char* label = "com.dravik.Brisel.Containers";

    // The service for the engine program (BriselMachine in its containers service mode).
    ContainerLaunchAgent();
    launchagents::AgentService service;
    // Whether the engine program is there (it is what the service runs).
    std::function<bool()> isInstalled;
    // Whether the library root is set in the settings; then the agent is left alone.
    std::function<bool()> hasCustomLibraryRoot;
    std::function<void(const std::string&)> log;

    Status status() const;
    bool canUse(const std::string& operation) const;
    // Throws Failure.
    Status registerAgent() const;
    void unregister() const;
    void kickstart() const;
    Status restart() const;

private:
    void write(const std::string& line) const {
        if (log) log(line);
    }
};

}  // namespace brisel
