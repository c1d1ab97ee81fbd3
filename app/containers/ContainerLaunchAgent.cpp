#include "app/containers/ContainerLaunchAgent.h"

#include "app/containers/ContainerChild.h"
#include "app/containers/ContainerPaths.h"

namespace brisel {

ContainerLaunchAgent::Failure ContainerLaunchAgent::Failure::refused(const std::string& reason) {
    return {Kind::refused, reason,
            "macOS didn't let Brisel run containers in the background (" + reason +
                "). Click Try Again. If that doesn't help, check Brisel in System Settings \xE2\x80\xBA General \xE2\x80\xBA Login Items."};
}

ContainerLaunchAgent::Failure ContainerLaunchAgent::Failure::missing() {
    return {Kind::missing, "", "Brisel's container engine is missing. Reinstall Brisel, then try again."};
}

ContainerLaunchAgent::ContainerLaunchAgent()
    : service(label, {ContainerChild::engineProgram().string(), "--containers", "--service"}),
      isInstalled([] { return std::filesystem::exists(ContainerChild::engineProgram()); }),
      hasCustomLibraryRoot([] { return brisel::hasCustomLibraryRoot(); }) {}

ContainerLaunchAgent::Status ContainerLaunchAgent::status() const {
    Status status = service.status();
    if (status == Status::enabled || status == Status::requiresApproval) return status;
    if (status == Status::notFound) return isInstalled() ? Status::notRegistered : Status::notFound;
    return Status::notRegistered;
}

bool ContainerLaunchAgent::canUse(const std::string& operation) const {
    if (!hasCustomLibraryRoot()) return true;
    write("Containers launch agent: would " + operation + " (not for a test library)");
    return false;
}

ContainerLaunchAgent::Status ContainerLaunchAgent::registerAgent() const {
    if (!canUse("register")) return Status::notRegistered;
    if (!isInstalled()) throw Failure::missing();
    if (status() == Status::enabled) return Status::enabled;
    try {
        service.registerService();
        return status();
    } catch (const launchagents::Failure& failure) {
        Status now = status();
        if (now == Status::requiresApproval || now == Status::enabled) return now;
        write(std::string("Containers launch agent: ") + failure.what());
        throw Failure::refused(failure.what());
    }
}

void ContainerLaunchAgent::unregister() const {
    if (!canUse("unregister")) return;
    try {
        service.unregister();
    } catch (const launchagents::Failure& failure) {
        Status now = status();
        if (now == Status::notRegistered || now == Status::notFound) return;
        write(std::string("Containers launch agent: ") + failure.what());
        throw Failure::refused(failure.what());
    }
}

void ContainerLaunchAgent::kickstart() const {
    try {
        service.kickstart();
    } catch (const launchagents::Failure& failure) {
        throw Failure::refused(failure.what());
    }
}

ContainerLaunchAgent::Status ContainerLaunchAgent::restart() const {
    if (!canUse("restart")) return Status::notRegistered;
    if (status() != Status::enabled) return registerAgent();
    try {
        kickstart();
        return Status::enabled;
    } catch (const Failure& failure) {
        write(std::string("Containers launch agent: ") + failure.what() + ", registering it again");
    }
    if (!canUse("register again")) return Status::notRegistered;
    unregister();
    return registerAgent();
}

}  // namespace brisel
