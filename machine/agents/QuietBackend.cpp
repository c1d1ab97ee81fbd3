#include "machine/agents/QuietBackend.h"

namespace brisel {

VMControlBackend quietBackend() {
    VMControlBackend b;
    b.enabled = [] { return true; };
    b.available = [] { return true; };
    b.needsScreen = [] {};
    b.details = [] { return nlohmann::json::object(); };
    b.screenshot = [] { return std::optional<graphics::Image>(); };
    b.pointer = [](VMControlPoint, int, int, std::optional<int>) {};
    b.scroll = [](int, int, VMControlPoint, int, int) {};
    b.key = [](const VMControlKey&, bool) {};
    b.executionAvailable = [] { return false; };
    b.executionUnavailable = [] { return std::optional<std::string>(); };
    b.sendExecution = [](const std::string&) { return false; };
    b.adminExecutionAvailable = [] { return false; };
    b.adminExecutionUnavailable = [] { return std::optional<std::string>(); };
    b.sendAdminExecution = [](const std::string&) { return false; };
    b.prepareExecution = [](const GuestExecutionRequest& r) { return r; };
    b.executionStreams = [](bool) { return true; };
    b.executionLimits = [](bool) { return GuestExecutionRequest::Limits::linux(); };
    b.signInDirectly = [](const std::string&, std::function<void(TouchIDSignInResult)>) { return false; };
    b.captureSource = [] { return std::string("none"); };
    b.driving = [](bool) {};
    b.maskChanged = [](const AgentMaskState&) {};
    b.screenTreeUnavailable = [] { return std::optional<std::string>(); };
    b.screenUnavailable = [] { return std::optional<std::string>(); };
    return b;
}

}  // namespace brisel
