#include "machine/devices/InternetSharingError.h"

#include "hypervisor/network/VmnetInterface.h"

namespace brisel {

std::string internetSharingError(const std::exception& error) {
    // A failure without a status is the service that never answered a start; the process remembers
    // such a start, so a new machine process (or a restarted computer) is what clears it here.
    if (auto failure = dynamic_cast<const korvane::VmnetInterface::Failure*>(&error); failure && !failure->status())
        return "This computer's network sharing for virtual machines isn't answering. Quit the machine and start it "
               "again, or restart your computer.";
    return error.what();
}

}  // namespace brisel
