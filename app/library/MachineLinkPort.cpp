#include "app/library/MachineLinkPort.h"

#include "shared/link/LinkPosting.h"
#include "shared/link/MachineCommand.h"

namespace brisel {

MachineLinkPort::~MachineLinkPort() = default;

namespace {

class SilentPort final : public MachineLinkPort {
public:
    void postCommand(const MachineCommandPost&) override {}
};

std::shared_ptr<MachineLinkPort>& current() {
    static std::shared_ptr<MachineLinkPort> port = std::make_shared<SilentPort>();
    return port;
}

class LinkNotificationPort final : public MachineLinkPort {
public:
    void postCommand(const MachineCommandPost& post) override {
        auto command = MachineLink::command(post.command);
        if (!command) return;  // a word the link doesn't carry reaches no process
        std::optional<UUID> machine;
        if (post.machine != "*") {
            machine = UUID::parse(post.machine);
            if (!machine) return;
        }
        std::optional<UUID> request;
        if (post.request) request = UUID::parse(*post.request);
        MachineLink::postCommand(*command, machine, request, post.argument);
    }
};

}  // namespace

std::shared_ptr<MachineLinkPort> makeLinkNotificationPort() { return std::make_shared<LinkNotificationPort>(); }

MachineLinkPort& machineLinkPort() { return *current(); }

void setMachineLinkPort(std::shared_ptr<MachineLinkPort> port) {
    current() = port ? std::move(port) : std::make_shared<SilentPort>();
}

}  // namespace brisel
