#pragma once
// The host's side of a Windows guest's sign-in port: the guest's credential provider asks for the
// password of the account Brisel keeps (Touch ID on the host) and takes sign-ins that Brisel starts.
// The port's lines carry passwords: they are never traced or logged. Main queue only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/UUID.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TimerSource.h"

namespace korvane {
class AgentChannel;
}

namespace brisel {

class WindowsSignIn : public std::enable_shared_from_this<WindowsSignIn> {
public:
    // How a sign-in ended. TODO(link): becomes the link's TouchIDSignInResult once it lands.
    enum class Outcome { signedIn, refused, failed, cancelled, gone };
    enum class Kind { touchID, given, typed };

    // A Touch ID request of the guest.
    struct Request {
        UUID id;
        std::string account;
        dispatch::Time arrived;
    };

    // The account whose password Brisel keeps for the machine, offered for Touch ID; none when none.
    using AccountProvider = std::function<std::optional<std::string>()>;
    using Completion = std::function<void(Outcome)>;

    static constexpr dispatch::Duration pollInterval = std::chrono::milliseconds(250);
    static constexpr dispatch::Duration touchedWindow = std::chrono::seconds(5);
    static constexpr dispatch::Duration resultTimeout = std::chrono::seconds(60);
    static constexpr const char* noLongerSignsIn = "Brisel no longer signs in to this account with Touch ID.";
    static constexpr const char* touchIDDidNotSignIn = "Touch ID didn't sign in.";

    static std::shared_ptr<WindowsSignIn> make(std::shared_ptr<korvane::AgentChannel> channel, AccountProvider account);
    ~WindowsSignIn();

    // Whether the machine runs: the port is polled only then. False until the owner says so.
    bool isRunning() const { return m_isRunning; }
    void setRunning(bool running);
    bool connected() const { return m_connected; }
    int version() const { return m_version; }
    const std::optional<std::string>& offered() const { return m_offered; }
    const std::optional<Request>& waiting() const { return m_waiting; }
    const std::optional<Request>& request() const { return m_request; }

    std::function<void(const std::optional<Request>&)> onWaiting;
    std::function<void(const std::optional<Request>&)> onRequest;
    std::function<void(const std::string& scenario)> onScreenChange;
    std::function<void(Outcome, Kind)> onSignInEnded;
    std::function<void(const std::optional<std::string>&)> onOfferChange;

    // Offers the account anew when it changed; with none left, a waiting Touch ID request is cancelled.
    void refreshAccount();
    // The user touched Touch ID on the host (the prompt's answer).
    void touched();
    // Answers the guest's Touch ID request: the password, or none (with the tile's reason, else ours).
    void answerTouchID(const UUID& request, const std::string& account, const std::optional<std::string>& password,
                       Completion completion, std::optional<std::string> reason = std::nullopt);
    // A sign-in the host starts (typed: the user's own; given: handed over by the engine or an agent).
    // False at once when the provider isn't connected or speaks a version below 2.
    bool signIn(const std::string& password, const std::string& account, Completion completion);
    // The engine's sign-in with a password an agent gave, for the account Brisel keeps for the machine
    // (else the one last offered); false at once without either.
    bool signInDirectly(const std::string& password, Completion completion);
    void stop();

private:
    struct Pending {
        Kind kind;
        Completion completion;
        uint64_t generation;
    };
    WindowsSignIn(std::shared_ptr<korvane::AgentChannel> channel, AccountProvider account);
    void attach();
    void handleLine(const std::string& line);
    void setConnected(bool connected);
    void startPolling();
    void send(const std::string& line);
    void offer(const std::optional<std::string>& account);
    bool startSignIn(Kind kind, const std::string& password, const std::string& account, Completion completion);
    void end(const UUID& id, Outcome outcome);
    void forget(const UUID& id);

    std::shared_ptr<korvane::AgentChannel> m_channel;
    AccountProvider m_account;
    bool m_isRunning = false;
    bool m_stopped = false;
    bool m_connected = false;
    int m_version = 0;
    std::optional<std::string> m_offered;
    std::optional<Request> m_waiting;
    std::optional<Request> m_request;
    std::optional<dispatch::Time> m_touchedAt;
    std::map<UUID, Pending> m_pending;
    uint64_t m_generation = 0;
    std::optional<dispatch::TimerSource> m_poll;
};

}  // namespace brisel
