// The link between real processes: this test is the app, LinkMachineSide the machine processes.
#include "shared/link/LinkPosting.h"
#include "shared/link/MachineLinkNames.h"
#include "shared/model/MachineReport.h"
#include "shared/link/ToolRequests.h"
#include "shared/link/tests/LinkTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace brisel {
namespace {

using namespace std::chrono_literals;
using namespace MachineLink;

class MachineSide {
public:
    MachineSide(const std::filesystem::path& folder, const UUID& id) {
        const std::string program = BRISEL_LINK_MACHINE_SIDE;
        const std::string folderText = folder.string(), idText = id.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folderText.c_str()),
                        const_cast<char*>(idText.c_str()), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~MachineSide() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

TEST(LinkBetweenProcesses, CommandsMenusReportsAndToolRequests) {
    testing::LinkCenter link;
    const UUID first = UUID::random(), second = UUID::random();
    std::map<UUID, std::vector<std::string>> heard;  // lastError and failure texts by machine
    auto reports = observeReports([&](const MachineReport& report) {
        if (report.lastError) heard[report.id].push_back(*report.lastError);
        if (report.failure) heard[report.id].push_back(*report.failure);
    });
    ToolRequests requests;
    int handled = 0;
    const size_t librarySize = 6u << 20;
    requests.setHandler("library", [&](const ToolRequest& request, ToolRequests::Respond respond) {
        ++handled;
        EXPECT_EQ(request.machine, first.string());
        // Answer later, from the main queue, as the library tools do.
        dispatch::main().async([respond, id = request.id, librarySize] {
            respond({id, true, std::nullopt, true, std::nullopt, std::vector<uint8_t>(librarySize, '7')});
        });
    });
    auto has = [&](const UUID& id, const std::string& text) {
        const auto& texts = heard[id];
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };

    MachineSide a(link.center->folder(), first), b(link.center->folder(), second);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return has(first, "ready") && has(second, "ready"); }));

    postCommand(Command::report, std::nullopt);  // "*": every machine process
    link.center->post(menuNotification, {{"machine", "*"}, {"item", "pause"}});  // "*" reaches no menu
    postMenuItem(MachineMenuItem::stop, first);
    ASSERT_TRUE(testing::pumpMainUntil([&] {
        return has(first, "command report") && has(second, "command report") && has(first, "menu stop");
    }));
    EXPECT_FALSE(has(first, "menu pause"));
    EXPECT_FALSE(has(second, "menu pause"));
    EXPECT_FALSE(has(second, "menu stop"));

    const UUID request = UUID::random();
    postCommand(Command::registerAgent, first, std::nullopt, request.string());
    ASSERT_TRUE(testing::pumpMainUntil([&] { return has(first, "final " + std::to_string(librarySize) + " acknowledged"); }));
    postCommand(Command::reloadSnapshots, first);
    ASSERT_TRUE(testing::pumpMainUntil([&] { return has(first, "asked again"); }));
    testing::pumpMainFor(200ms);
    EXPECT_EQ(handled, 1);  // a repeated id changes nothing
}

}  // namespace
}  // namespace brisel
