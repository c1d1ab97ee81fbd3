#pragma once
// What the desktop tells a running app on behalf of a new start of it: reopen (bring a window
// forward), open (files opened with the app), login (started as a login item) and show main window.
// Each running instance listens on "app-<pid>.sock" in the user's private folder; a delivery waits
// for the instance to acknowledge that it acted.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisel {
class UnixSocketServer;
}

namespace workspace {

struct ActivationEvent {
    enum class Kind { reopen, open, login, showMainWindow };
    Kind kind = Kind::reopen;
    std::vector<std::string> paths;  // for open
    bool operator==(const ActivationEvent&) const = default;
};

std::string encodeActivationEvent(const ActivationEvent& event);
// none for a message that is not one of ours.
std::optional<ActivationEvent> decodeActivationEvent(std::string_view line);
void fuzzActivationEvent(std::span<const uint8_t> input);

std::filesystem::path activationSocket(pid_t pid, const std::filesystem::path& folder);

class ActivationListener {
public:
    using Handler = std::function<void(const ActivationEvent&)>;
    // Listens for this process in `folder` (the private folder by default). Throws FoundationError.
    explicit ActivationListener(Handler handler, std::filesystem::path folder = {});
    ~ActivationListener();
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

    // Readable when a delivery waits; call serve() then.
    int descriptor() const;
    // Takes the waiting deliveries, runs the handler for each and acknowledges them.
    void serve();

private:
    Handler m_handler;
    std::unique_ptr<brisel::UnixSocketServer> m_server;
};

// Delivers the event to the app process `pid` and waits up to `timeout` for its acknowledgement.
// False when nobody listens for that process or no acknowledgement came in time.
bool deliverActivation(pid_t pid, const ActivationEvent& event, std::chrono::milliseconds timeout,
                       std::filesystem::path folder = {});

}  // namespace workspace
