#pragma once
// Local authentication of the user at this computer, in place of the Mac's Touch ID prompt: the
// system's authority (polkit) asks the user for their own password, or their fingerprint where the
// desktop's login stack has one, for Brisel's own action "com.dravik.Brisel.authenticate". Brisel
// never sees what the user types. Without an authority, without the action or without an agent to ask,
// biometry counts as not available, so the callers' "no Touch ID" paths apply.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace touchid {

// The policies a caller may ask for; all are served by the same check here.
enum class Policy : int {
    deviceOwnerAuthenticationWithBiometrics = 1,
    deviceOwnerAuthentication = 2,
    deviceOwnerAuthenticationWithBiometricsOrCompanion = 4,
};

// The platform's error codes.
enum class Error : int {
    authenticationFailed = -1,
    userCancel = -2,
    userFallback = -3,
    systemCancel = -4,
    passcodeNotSet = -5,
    biometryNotAvailable = -6,
    biometryNotEnrolled = -7,
    biometryLockout = -8,
    appCancel = -9,
    invalidContext = -10,
};

inline constexpr const char* actionID = "com.dravik.Brisel.authenticate";

// One authentication context. evaluate() answers once, on a background thread; invalidate() cancels
// an evaluation under way (it answers appCancel) and makes later ones answer invalidContext.
class Context {
public:
    // `systemBus`: the bus address; empty for DBUS_SYSTEM_BUS_ADDRESS, else the system's bus socket.
    explicit Context(std::string systemBus = {});
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Whether an authority answers on the system bus; otherwise `error` gets biometryNotAvailable.
    bool canEvaluate(Policy policy, std::optional<Error>* error = nullptr);
    // `reason` is shown by the authority's agent where it shows one.
    void evaluate(Policy policy, const std::string& reason, std::function<void(bool success, std::optional<Error>)> reply);
    void invalidate();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace touchid
