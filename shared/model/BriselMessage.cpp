#include "shared/model/BriselMessage.h"

namespace brisel {

BriselMessage::BriselMessage(std::string text) : BriselError(text), m_text(std::move(text)) {}
BriselMessage::~BriselMessage() = default;

BriselMessage BriselMessage::newerMacOS(const std::string& name, int64_t version) {
    std::string v = std::to_string(version);
    return BriselMessage("\u201C" + name + "\u201D runs macOS " + v + ". It needs macOS " + v + " or later on this Mac.");
}

BriselMessage BriselMessage::unsupportedMacModel(const std::string& name) {
    return BriselMessage("\u201C" + name + "\u201D needs a Mac model this Mac can't run.");
}

BriselMessage BriselMessage::simulatedBase() {
    return BriselMessage("This is a simulated base for UI testing. It can't boot a virtual machine.");
}

BriselMessage BriselMessage::machineBaseMissing() {
    return BriselMessage("This VM's folder has no base.json, which says what system it runs, so it can't start.");
}

BriselMessage BriselMessage::invalidName() { return BriselMessage("Enter a name for the virtual machine."); }

}  // namespace brisel
