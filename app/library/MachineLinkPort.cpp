#include "app/library/MachineLinkPort.h"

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

}  // namespace

MachineLinkPort& machineLinkPort() { return *current(); }

void setMachineLinkPort(std::shared_ptr<MachineLinkPort> port) {
    current() = port ? std::move(port) : std::make_shared<SilentPort>();
}

}  // namespace brisel
