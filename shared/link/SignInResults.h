#pragma once
// The answers of a guest-account check and of the sign-ins a machine makes for the app, shared by the
// app and the machine process. Their words are what the control socket carries.
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// Whether a password is the guest account's current one.
struct AccountCheckResult {
    enum class Kind { uncheckable, matches, differs };
    Kind kind = Kind::uncheckable;
    std::string reason;  // why the check was not possible (uncheckable only)

    static AccountCheckResult uncheckable(std::string reason) { return {Kind::uncheckable, std::move(reason)}; }
    static AccountCheckResult matches() { return {Kind::matches, {}}; }
    static AccountCheckResult differs() { return {Kind::differs, {}}; }
    // "matches", "differs" or "uncheckable".
    std::string_view word() const;
    static std::optional<AccountCheckResult> read(std::string_view word, std::optional<std::string> reason);
    friend bool operator==(const AccountCheckResult&, const AccountCheckResult&) = default;
};

// Switching automatic sign-in in the guest.
struct AutoSignInResult {
    enum class Kind { failed, done };
    Kind kind = Kind::done;
    std::string reason;  // why it failed (failed only)

    static AutoSignInResult failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
    static AutoSignInResult done() { return {Kind::done, {}}; }
    std::string_view word() const;  // "failed" or "done"
    friend bool operator==(const AutoSignInResult&, const AutoSignInResult&) = default;
};

// A sign-in the machine makes directly, in this order.
enum class TouchIDSignInResult { signedIn, refused, failed, cancelled, gone };
std::string_view rawValue(TouchIDSignInResult result);
std::optional<TouchIDSignInResult> touchIDSignInResult(std::string_view word);

}  // namespace brisel
