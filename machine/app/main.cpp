// BriselMachine: the machine process in each of its roles, and the brisel command when started by that name.
#include "machine/app/DesktopWorkspace.h"
#include "machine/app/LibraryServer.h"
#include "machine/app/MachineAppDelegate.h"
#include "machine/app/MachineApp.h"
#include "machine/app/ToolForwarding.h"
#include "machine/cli/HostMCPServer.h"
#include "shared/control/ControlSocket.h"
#include "shared/link/ToolMessages.h"
#include "shared/model/DecodingError.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#ifdef BRISEL_HAS_CONTAINERS
#include "machine/containers/engine/DockerEngine.h"
#endif

namespace {

// The machine app without its window: it starts, forwards or reports as start-up says, and ends when
// asked to terminate.
class HeadlessApplication final : public brisel::MachineApplication {
public:
    std::weak_ptr<brisel::MachineAppDelegate> delegate;
    void terminate() override {
        std::weak_ptr<brisel::MachineAppDelegate> weak = delegate;
        dispatch::main().async([weak] {
            auto self = weak.lock();
            if (!self || self->decideTermination() == brisel::MachineAppDelegate::Termination::now) dispatch::stopMain();
        });
    }
    void replyToTermination(bool terminate) override {
        if (terminate) dispatch::stopMain();
    }
    // Without a window there is nobody to ask: the machine is never turned off unasked.
    dispatch::Task<bool> confirmQuitAnyway(std::string, std::string) override { co_return false; }
    void openMainApp(const std::vector<std::string>& arguments) override {
        auto bundle = brisel::Bundle::main();
        if (!bundle) return;
        brisel::DesktopWorkspace workspace;
        brisel::MainAppOpening(bundle->folder(), workspace).openMainApp(arguments);
    }
    void setDisplayName(const std::string&) override {}
    void sessionReady(const std::shared_ptr<brisel::VMSession>&) override {}
};

// `BriselMachine --mcp <uuid>`: host tools become tool requests to the main app.
int runHostRelay(const std::vector<std::string>& arguments) {
    brisel::HostMCPRelayOptions options;
    options.folder = brisel::MachineLink::controlDirectory();
    // Posting a request to the main app and waiting for its final reply belongs to the command line,
    // which this build lacks: until it comes, host tools answer that the app can't be reached.
    brisel::ToolRequestSender send = [](const brisel::MachineLink::ToolRequest&) -> brisel::MachineLink::ToolReply {
        throw brisel::BriselError::message("Brisel can't be reached from this build: its tool requests aren't built yet.");
    };
    options.brisel = [send](const brisel::UUID& machine, const std::string& action,
                            const std::optional<std::string>& argument) {
        auto [report, message] = brisel::forwardToolRequestToMainApp(action, machine, argument, send);
        return std::pair<std::string, brisel::SnapshotReport>{message, report};
    };
    return brisel::runHostMCPRelay(arguments, options);
}

int runMachineApp(const std::vector<std::string>& arguments) {
    // SIGTERM takes the quit path through a dispatch source: blocked before any thread starts.
    dispatch::blockSignalsForSources({SIGTERM});
    HeadlessApplication application;
    auto delegate = std::make_shared<brisel::MachineAppDelegate>(arguments, application);
    application.delegate = delegate;
    dispatch::main().async([delegate] { delegate->start(); });
    dispatch::runMain();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {

    using namespace brisel;
    std::vector<std::string> arguments(argv, argv + argc);
    MachineProcessRoles roles;
    roles.commandLine = [](const std::vector<std::string>&) { return roleNotBuilt("The brisel command line"); };
#ifdef BRISEL_HAS_CONTAINERS
    roles.containers = [](const std::vector<std::string>& words) { return containers::DockerEngine::main(words); };
#else
    roles.containers = [](const std::vector<std::string>&) { return roleNotBuilt("The container engine"); };
#endif
    roles.mcpRelay = runHostRelay;
    roles.mcpLibrary = runLibraryServerRole;
    roles.computer = [](const UUID&) { return roleNotBuilt("The remote-computer agent"); };
    roles.machineApp = [&arguments] { return runMachineApp(arguments); };
    return machineProcessMain(arguments, roles);
}
