#pragma once
// Which session a machine folder gets, and the report of a session that could not be made.
#include "machine/session/MachineSession.h"
#include "shared/model/BaseImage.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

namespace brisel {

class VMSession;

// The initialisers of the three session kinds; each may throw, and the error is passed on unchanged.
struct SessionMakers {
    using Make = std::function<std::shared_ptr<VMSession>(const std::filesystem::path& machine, BaseImage base)>;
    Make windows;
    Make machine;
    Make agentOS;
    // The product's: Linux machines get their machine session (a sandbox where the host allows one, else
    // the scripted guest); macOS, Windows and Agent OS machines are not part of this build yet and fail
    // with a message saying so.
    static SessionMakers product();
};

// The machine maker of Linux guests: their machine session, made with the parts given (the product's
// when none); other guests go to `others`.
SessionMakers::Make linuxMachines(SessionMakers::Make others, std::function<MachineSession::Parts()> parts);

// Windows guests get a Windows session; others an Agent OS session when their config.json has an
// Agent OS set-up, else a virtualization-framework session. A base folder whose base.json is missing
// fails with the file error; one that does not decode with BriselError (machineBaseMissing).
std::shared_ptr<VMSession> makeSession(const std::filesystem::path& machine, const std::filesystem::path& base,
                                       const SessionMakers& makers = SessionMakers::product());

// Logs why the machine can't start and, when its config.json reads, posts its report: stopped, or
// suspended when a saved session waits, with the failure as its last error. Never fails.
void reportStartFailure(const std::exception& error, const std::filesystem::path& machine);

}  // namespace brisel
