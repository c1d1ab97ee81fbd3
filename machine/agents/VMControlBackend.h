#pragma once
// The only way the agent control server reaches its machine: operations and values that each kind of
// session fills in. Operations are called on the main thread; a session's operations hold it weakly, so
// a record that outlives its session stays safe to call. "Fails" means the operation throws; its
// description reaches the agent as the tool's error text.
#include "machine/agents/AgentMaskState.h"
#include "machine/agents/VMControlKey.h"
#include "machine/agents/wire/GuestExecution.h"
#include "platform/graphics/Image.h"
#include "shared/link/SignInResults.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel {

struct VMControlPoint {
    double x = 0.5, y = 0.5;
    bool operator==(const VMControlPoint&) const = default;
};

struct VMControlBackend {
    using ImageCompletion = std::function<void(std::optional<graphics::Image>)>;

    std::function<bool()> enabled;
    std::function<bool()> available;
    std::function<void()> needsScreen;
    // A text-keyed object; brisel_status starts from it.
    std::function<nlohmann::json()> details;
    std::function<std::optional<graphics::Image>()> screenshot;
    // Point as fractions of the display from its top-left corner, display index, buttons held after the
    // event (bits 1, 2, 4), the single button that changed (none for a move). Fails.
    std::function<void(VMControlPoint, int, int, std::optional<int>)> pointer;
    // Horizontal and vertical wheel steps, point, display, buttons. Fails.
    std::function<void(int, int, VMControlPoint, int, int)> scroll;
    // Key, down. Fails.
    std::function<void(const VMControlKey&, bool)> key;
    bool horizontalScroll = false;
    std::function<bool()> executionAvailable;
    std::function<std::optional<std::string>()> executionUnavailable;
    std::function<bool(const std::string&)> sendExecution;
    std::function<bool()> adminExecutionAvailable;
    std::function<std::optional<std::string>()> adminExecutionUnavailable;
    std::function<bool(const std::string&)> sendAdminExecution;
    // Fails with the text the agent sees.
    std::function<GuestExecutionRequest(const GuestExecutionRequest&)> prepareExecution;
    std::function<bool(bool administrator)> executionStreams;
    std::function<GuestExecutionRequest::Limits(bool administrator)> executionLimits;
    std::function<void(const std::string& user, const std::string& password, std::function<void(AccountCheckResult)>)>
        checkAccount = [](const std::string&, const std::string&, std::function<void(AccountCheckResult)> done) {
            done(AccountCheckResult::uncheckable("Brisel can't check passwords in this VM."));
        };
    std::function<void(const UUID& request, std::optional<std::string> password, std::optional<std::string> failure,
                       std::function<void(TouchIDSignInResult)>)>
        answerTouchID = [](const UUID&, std::optional<std::string>, std::optional<std::string>,
                           std::function<void(TouchIDSignInResult)> done) { done(TouchIDSignInResult::gone); };
    std::function<bool(const std::string& password, std::function<void(TouchIDSignInResult)>)> signInDirectly;
    std::function<void(const std::string& user, std::optional<std::string> password, bool on,
                       std::function<void(AutoSignInResult)>)>
        setAutoSignIn = [](const std::string&, std::optional<std::string>, bool, std::function<void(AutoSignInResult)> done) {
            done(AutoSignInResult::failed("Only Windows VMs sign in by themselves this way."));
        };
    std::function<void(const std::string& password, std::function<void(std::optional<bool>)>)> unlockSession =
        [](const std::string&, std::function<void(std::optional<bool>)> done) { done(std::nullopt); };
    // Optional: asynchronous capture of the main display; the completion may run on any thread.
    std::function<void(ImageCompletion)> capture;
    std::function<std::string()> captureSource;
    std::function<std::optional<long long>()> screenGeneration;  // optional
    std::function<std::vector<int>()> displays = [] { return std::vector<int>{0}; };
    std::function<void(int, ImageCompletion)> displayCapture;         // optional
    std::function<std::optional<long long>(int)> displayGeneration;   // optional
    std::function<std::optional<bool>()> capsLock = [] { return std::optional<bool>(); };
    bool pointerInFrame = false;
    bool wakesStillScreen = false;
    std::function<int()> keyDelay = [] { return 8; };
    std::set<std::string> undeliverableKeys;
    std::function<void(bool)> driving;
    std::function<void(std::function<void(std::optional<bool>)>)> gameHoldsMouse;  // optional
    std::function<void(int, int)> relativePointer;                                // optional; fails
    std::function<void(const AgentMaskState&)> maskChanged;
    // Optional: one screen-tree request's bytes to the guest tools; the completion gets their answer or
    // a failure text.
    std::function<void(std::string, std::function<void(std::optional<std::string> answer, std::string failure)>)>
        screenTree;
    std::function<std::optional<std::string>()> screenTreeUnavailable;
    std::function<std::optional<std::string>()> screenUnavailable;
    // Optional: brisel/copy's work, the params object in and the result object out. Fails.
    std::function<nlohmann::json(const nlohmann::json& params)> copyFiles;
};

}  // namespace brisel
