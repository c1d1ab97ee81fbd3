#pragma once
// How the app posts a command to machine processes: the command notification with the command word,
// the machine's id in upper case (or "*" for every process), a request id when an answer is awaited
// and an argument when the command has one. The machine link's notification centre answers this
// once it is in place; until then, and in tests, a port of the caller's choice does.
#include <memory>
#include <optional>
#include <string>

namespace brisel {

struct MachineCommandPost {
    std::string command;
    std::string machine;
    std::optional<std::string> request;
    std::optional<std::string> argument;
    bool operator==(const MachineCommandPost&) const = default;
};

class MachineLinkPort {
public:
    virtual ~MachineLinkPort();
    virtual void postCommand(const MachineCommandPost& post) = 0;
};

// The process's port; by default one that delivers nothing.
MachineLinkPort& machineLinkPort();
void setMachineLinkPort(std::shared_ptr<MachineLinkPort> port);
// A port that posts on the machine link's command notification (the app's own).
std::shared_ptr<MachineLinkPort> makeLinkNotificationPort();

}  // namespace brisel
