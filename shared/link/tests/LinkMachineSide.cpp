// The machine side of the link's two-process tests. Arguments: the notification folder and the
// machine's id. It answers as a machine process would and says what reached it in its reports'
// "lastError" (commands and menu items) and "failure" (tool replies).
#include "platform/dispatch/MainLoop.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/MachineReport.h"
#include "shared/link/ToolRequests.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace brisel;
using namespace brisel::MachineLink;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    NotificationCenter center(argv[1]);
    useCenter(&center);
    const auto id = UUID::parse(argv[2]);
    if (!id) return 2;

    auto report = [&](std::optional<std::string> lastError, std::optional<std::string> failure = {}) {
        MachineReport r;
        r.id = *id;
        r.processID = int32_t(::getpid());
        r.status = MachineStatus::running;
        r.lastError = std::move(lastError);
        r.failure = std::move(failure);
        postReport(r);
    };
    std::unique_ptr<ToolReplyWait> wait;
    std::optional<ToolRequest> asked;

    auto commands = observeCommands(*id, [&](Command command, const std::optional<UUID>&,
                                             const std::optional<std::string>& argument) {
        if (command == Command::registerAgent && argument) {
            // Ask the app a library question and report its final reply.
            asked = ToolRequest{*UUID::parse(*argument), "library", id->string(), std::nullopt, true,
                                std::vector<uint8_t>{'{', '}'}, std::nullopt, std::nullopt};
            wait = std::make_unique<ToolReplyWait>(asked->id, [&] {
                if (!wait->finalReply()) return;
                const auto& final = *wait->finalReply();
                report(std::nullopt, "final " + std::to_string(final.library ? final.library->size() : 0) +
                                         (wait->acknowledged() ? " acknowledged" : " unacknowledged"));
            });
            postToolRequest(*asked);
            return;
        }
        if (command == Command::reloadSnapshots && asked) {
            postToolRequest(*asked);  // the same id again
            report(std::nullopt, "asked again");
            return;
        }
        if (command == Command::close) {
            dispatch::stopMain();
            return;
        }
        report("command " + std::string(rawValue(command)));
    });
    auto menus = observeMenuItems(*id, [&](MachineMenuItem item, const std::optional<std::string>&) {
        report("menu " + std::string(rawValue(item)));
    });
    report("ready");
    dispatch::runMain();
    return 0;
}
