#include "machine/app/SessionChoice.h"

#include "machine/app/MachineVMSession.h"
#include "machine/app/VMSession.h"
#include "machine/windows/WindowsSession.h"
#include "platform/files/Files.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/DecodingError.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineReport.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace brisel {

namespace fs = std::filesystem;

VMSession::~VMSession() = default;

bool VMSession::isActive() const {
    MachineStatus now = status();
    return now != MachineStatus::stopped && now != MachineStatus::suspended;
}

namespace {

std::string readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                       "The file “" + path.filename().string() + "” couldn't be opened");
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw std::system_error(EIO, std::generic_category(), "The file “" + path.string() + "” couldn't be read");
    return text.str();
}

SessionMakers::Make notBuilt(const char* kind) {
    return [kind](const fs::path&, BaseImage) -> std::shared_ptr<VMSession> {
        throw BriselError::message(std::string(kind) + " machines can't run in this build of Brisel yet.");
    };
}

}  // namespace

SessionMakers::Make linuxMachines(SessionMakers::Make others, std::function<MachineSession::Parts()> parts) {
    return [others = std::move(others), parts = std::move(parts)](const fs::path& machine,
                                                                  BaseImage base) -> std::shared_ptr<VMSession> {
        if (base.manifest.guest != GuestOS::linux) return others(machine, std::move(base));
        if (!parts) return MachineVMSession::make(machine, std::move(base));
        return MachineVMSession::make(machine, std::move(base), parts());
    };
}

std::shared_ptr<VMSession> makeSession(const fs::path& machine, const fs::path& base, const SessionMakers& makers) {
    BaseManifest manifest;
    try {
        manifest = BaseManifest::decode(readWhole(BaseManifest::path(base)));
    } catch (const std::exception&) {
        // A missing file is the file's own error; one that reads but does not decode says so.
        readWhole(BaseManifest::path(base));
        throw BriselError::machineBaseMissing("", "");
    }
    BaseImage image{base, manifest};
    if (manifest.guest == GuestOS::windows) return makers.windows(machine, std::move(image));
    std::optional<AgentOSSetup> agentOS;
    try {
        agentOS = MachineConfigFile::read(machine).agentOS;
    } catch (const std::exception&) {
        // Without a readable configuration the machine is taken as an ordinary one.
    }
    if (!agentOS) return makers.machine(machine, std::move(image));
    return makers.agentOS(machine, std::move(image));
}

void reportStartFailure(const std::exception& error, const fs::path& machine) {
    std::fprintf(stderr, "The VM in %s can't start: %s\n", machine.c_str(), error.what());
    MachineConfig config;
    try {
        config = MachineConfigFile::read(machine);
    } catch (const std::exception&) {
        return;
    }
    const bool windows = config.guest == GuestOS::windows;
    std::error_code ignored;
    const bool savedState = fs::exists(machine / (windows ? WindowsSession::savedSessionName : "state.vzvmsave"), ignored);
    MachineReport report;
    report.id = config.id;
    report.processID = int32_t(getpid());
    report.status = savedState ? MachineStatus::suspended : MachineStatus::stopped;
    report.diskUsage = int64_t(files::allocatedSize(machine / config.diskFileName()).value_or(0));
    report.lastActive = MachineReport::distantPast();
    report.lastError = std::string("The virtual machine couldn't be started: ") + error.what();
    MachineLink::postReport(report);
}

SessionMakers SessionMakers::product() {
    SessionMakers makers;
    makers.windows = notBuilt("Windows");
    makers.machine = linuxMachines(notBuilt("macOS"), {});
    makers.agentOS = notBuilt("Agent OS");
    return makers;
}

}  // namespace brisel
