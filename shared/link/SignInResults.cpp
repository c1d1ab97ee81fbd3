#include "shared/link/SignInResults.h"

#include <array>

namespace brisel {

namespace {
constexpr std::array<std::string_view, 5> touchIDWords = {"signedIn", "refused", "failed", "cancelled", "gone"};
}

std::string_view AccountCheckResult::word() const {
    switch (kind) {
    case Kind::matches: return "matches";
    case Kind::differs: return "differs";
    case Kind::uncheckable: return "uncheckable";
    }
    return "uncheckable";
}

std::optional<AccountCheckResult> AccountCheckResult::read(std::string_view word, std::optional<std::string> reason) {
    if (word == "matches") return matches();
    if (word == "differs") return differs();
    if (word == "uncheckable") return uncheckable(reason.value_or(""));
    return std::nullopt;
}

std::string_view AutoSignInResult::word() const {
    return kind == Kind::done ? "done" : "failed";
}

std::string_view rawValue(TouchIDSignInResult result) {
    return touchIDWords[size_t(result)];
}

std::optional<TouchIDSignInResult> touchIDSignInResult(std::string_view word) {
    for (size_t i = 0; i < touchIDWords.size(); ++i)
        if (touchIDWords[i] == word) return TouchIDSignInResult(i);
    return std::nullopt;
}

}  // namespace brisel
