#include "shared/link/MachineCommand.h"
#include "shared/link/SignInResults.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/SnapshotReport.h"
#include "shared/model/MachineReport.h"
#include "shared/model/MachineStatus.h"
#include "shared/model/SharedFoldersDrive.h"
#include "shared/link/ToolMessages.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONRecord.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;
const UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(LinkWords, CommandsAndMenuItemsByPosition) {
    EXPECT_EQ(int(MachineLink::Command::show), 0);
    EXPECT_EQ(int(MachineLink::Command::restartToApply), 11);
    EXPECT_EQ(int(MachineLink::Command::showTerminal), 31);
    for (int i = 0; i < MachineLink::commandCount; ++i)
        EXPECT_EQ(MachineLink::command(MachineLink::rawValue(MachineLink::Command(i))), MachineLink::Command(i));
    EXPECT_EQ(MachineLink::rawValue(MachineLink::Command::dockClick), "dockClick");
    EXPECT_EQ(MachineLink::command("Report"), std::nullopt);
    EXPECT_EQ(MachineLink::command(""), std::nullopt);

    EXPECT_EQ(int(MachineMenuItem::reinstallTools), 3);
    EXPECT_EQ(rawValue(MachineMenuItem::fillScreens), "fillScreens");
    for (int i = 0; i < machineMenuItemCount; ++i)
        EXPECT_EQ(machineMenuItem(rawValue(MachineMenuItem(i))), MachineMenuItem(i));
    EXPECT_EQ(machineMenuItem("show"), std::nullopt);
}

TEST(LinkWords, StatusTitlesAndProgress) {
    const char* titles[] = {"Stopped", "Suspended", "Starting…", "Running", "Paused",
                            "Saving…", "Stopping…", "Taking Snapshot…", "Reverting…"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(title(MachineStatus(i)), titles[i]);
        EXPECT_EQ(machineStatus(rawValue(MachineStatus(i))), MachineStatus(i));
    }
    EXPECT_EQ(machineStatus("Running"), std::nullopt);

    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    EXPECT_EQ((InstallStatus{"Installing macOS…", 0.4, std::nullopt}.percentText()), "Installing macOS… 40%");
    EXPECT_EQ((InstallStatus{"Installing macOS…", 0.4, "12 MB of 30 MB"}.percentText()),
              "Installing macOS… 12 MB of 30 MB");
    EXPECT_EQ((InstallStatus{"Preparing…", std::nullopt, std::nullopt}.percentText()), "Preparing…");
    icu::Locale::setDefault(icu::Locale("fr_FR"), status);
    // The user's locale writes the percentage (a no-break space before the sign in French).
    EXPECT_EQ((InstallStatus{"Installation…", 0.4, std::nullopt}.percentText()), "Installation… 40\u00A0%");
    icu::Locale::setDefault(previous, status);
}

MachineReport fullReport() {
    MachineReport report;
    report.id = machine;
    report.processID = 4242;
    report.status = MachineStatus::takingSnapshot;
    report.diskUsage = int64_t(1) << 40;
    report.lastActive = Date(std::chrono::milliseconds(1797550329250));
    report.lastError = "Oops.";
    report.canRestart = true;
    report.completed = *UUID::parse("11111111-2222-3333-4444-555555555555");
    report.quitting = false;
    report.canReinstallTools = true;
    report.fullScreen = false;
    report.failure = "It failed.";
    report.snapshotsRevision = 7;
    report.canDrop = true;
    report.agentConfiguration = CodingAgentConfiguration{"claude", {"--x", "y"}};
    report.installing = InstallStatus{"Installing…", 0.25, std::nullopt};
    report.progress = 0.5;
    report.canChangeAgents = true;
    report.agentApprovalNeeded = false;
    report.agentStatus = CodingAgentStatus{{"claude", "codex"}, {"codex"}};
    report.canCheckAccount = true;
    report.dropsThroughSpice = false;
    report.internetAddress = "192.168.64.3";
    report.localAddress = "fe80::1";
    report.toolsConnected = true;
    report.guestUser = GuestToolsUser{"anna", "Anna K"};
    report.usbDevices = std::vector<std::string>{"Key"};
    report.bluetoothDevices = std::vector<std::string>{};
    report.touchIDRequest = TouchIDRequest{*UUID::parse("AAAAAAAA-2222-3333-4444-555555555555"), "anna"};
    report.settingUpOffline = false;
    report.terminalReady = true;
    report.settingUp = false;
    report.terminalItems = std::vector<std::string>{"showTerminal"};
    report.ownWindow = true;
    report.appsOnMac = AppsOnMacReport{true, false, "noTools", "Notepad", {{"1", "Doc"}, {"2", "Ünïcode"}}};
    report.displays = DisplaysReport{true, std::nullopt, false, "One screen."};
    report.sharedFoldersDrive = SharedFoldersDrive{SharedFoldersDrive::State::failed, "2.0",
                                                   SharedFoldersDrive::Problem::busy,
                                                   Date(std::chrono::milliseconds(1797550400000)), "busy"};
    return report;
}

TEST(MachineReportCoding, RoundTripsEveryFieldWithTheFieldNamesAsKeys) {
    const MachineReport report = fullReport();
    const std::string text = report.encode();
    EXPECT_EQ(MachineReport::decode(text), report);
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json.size(), 37u);
    EXPECT_EQ(json["id"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json["status"], "takingSnapshot");
    EXPECT_EQ(json["lastActive"], "2026-12-17T23:32:09.250Z");
    EXPECT_EQ(json["guestUser"]["fullName"], "Anna K");
    EXPECT_EQ(json["sharedFoldersDrive"]["problem"], "busy");
    // Pretty-printed with sorted keys.
    EXPECT_LT(text.find("\"canCheckAccount\""), text.find("\"diskUsage\""));
    EXPECT_NE(text.find("\n  \""), std::string::npos);
}

TEST(MachineReportCoding, StartFailureReportLeavesOutWhatItLacksAndKeepsTheDistantPast) {
    MachineReport report;
    report.id = machine;
    report.processID = 12;
    report.status = MachineStatus::stopped;
    report.diskUsage = 0;
    report.lastActive = MachineReport::distantPast();
    report.lastError = "It didn't start.";
    const std::string text = report.encode();
    EXPECT_EQ(nlohmann::json::parse(text).size(), 6u);
    EXPECT_NE(text.find("\"0001-01-01T00:00:00.000Z\""), std::string::npos);
    EXPECT_EQ(MachineReport::decode(text), report);
    EXPECT_EQ(MachineReport::decode(std::string(text).replace(text.find("0001-01-01T00:00:00.000Z"), 24,
                                                              "0001-01-01T00:00:00Z"))
                  .lastActive,
              MachineReport::distantPast());
}

TEST(MachineReportCoding, AWrongTypeFailsTheRecord) {
    const std::string base =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","processID":1,"status":"running","diskUsage":5,)"
        R"("lastActive":"2026-12-17T19:32:09Z")";
    EXPECT_NO_THROW(MachineReport::decode(base + "}"));
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"fractional disk usage", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","processID":1,"status":"running","diskUsage":5.5,"lastActive":"2026-12-17T19:32:09Z"})"},
        {"process id too large", R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","processID":4294967296,"status":"running","diskUsage":5,"lastActive":"2026-12-17T19:32:09Z"})"},
        {"unknown status", base + R"(,"status":"sleeping"})"},
        {"Boolean as a number", base + R"(,"canRestart":1})"},
        {"text as a number", base + R"(,"lastError":5})"},
        {"bad completed id", base + R"(,"completed":"nope"})"},
        {"list of numbers", base + R"(,"usbDevices":[1]})"},
        {"window without a title", base + R"(,"appsOnMac":{"on":true,"showing":false,"windows":[{"id":"1"}]}})"},
        {"bad drive state", base + R"(,"sharedFoldersDrive":{"state":"happy"}})"},
        {"missing id", R"({"processID":1,"status":"running","diskUsage":5,"lastActive":"2026-12-17T19:32:09Z"})"},
        {"bad date", base + R"(,"lastActive":"yesterday"})"},
        {"not an object", "[]"},
        {"not JSON", "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(MachineReport::decode(c.json), std::exception);
    }
}

TEST(ToolMessagesCoding, RequestsAndRepliesRoundTrip) {
    MachineLink::ToolRequest request{machine, "library", machine.string(), "arg", true,
                                     std::vector<uint8_t>{'{', '}'}, true, std::nullopt};
    EXPECT_EQ(MachineLink::ToolRequest::decode(request.encode()), request);
    EXPECT_EQ(nlohmann::json::parse(request.encode())["library"], "e30=");
    EXPECT_FALSE(nlohmann::json::parse(request.encode()).contains("keepsPassword"));

    SnapshotReport::Snapshot taken{machine, "Before the update", Date(std::chrono::milliseconds(1'700'000'000'250)),
                                   true, "agent"};
    MachineLink::ToolReply reply{machine, true, "Done.", true,
                                 SnapshotReport{"Work", "running", {taken, {taken.id, "Plain", taken.createdAt, false, {}}}, taken},
                                 std::vector<uint8_t>(3 << 20, 'x')};
    EXPECT_EQ(MachineLink::ToolReply::decode(reply.encode()), reply);
    const auto encoded = nlohmann::json::parse(reply.encode())["snapshots"];
    EXPECT_FALSE(encoded["snapshots"][1].contains("takenBy"));
    EXPECT_EQ(encoded["snapshot"]["hasSession"], true);
    for (const char* broken : {R"({"name":"W","state":"running"})", R"({"name":"W","state":"running","snapshots":{}})",
                               R"({"name":"W","state":1,"snapshots":[]})",
                               R"({"name":"W","state":"s","snapshots":[{"id":"x","name":"n","createdAt":"2026-01-01T00:00:00Z","hasSession":true}]})",
                               R"({"name":"W","state":"s","snapshots":[],"snapshot":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","createdAt":"2026-01-01T00:00:00Z","hasSession":1}})"})
        EXPECT_THROW(SnapshotReport::decode(broken), std::exception) << broken;

    EXPECT_THROW(MachineLink::ToolRequest::decode(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","action":"x","machine":"m","agent":"yes"})"),
                 std::exception);
    EXPECT_THROW(MachineLink::ToolReply::decode(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ok":true,"isFinal":true,"library":"@@"})"),
                 std::exception);
}

TEST(SharedFoldersDriveTexts, ExplainEachState) {
    using State = SharedFoldersDrive::State;
    using Problem = SharedFoldersDrive::Problem;
    const Date now = Date(std::chrono::hours(24 * 365 * 57));
    const struct {
        const char* name;
        SharedFoldersDrive drive;
        bool networkOn, hostOnly;
        std::optional<std::string> starts;
    } cases[] = {
        {"ready", {State::ready, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false, std::nullopt},
        {"waiting, update", {State::waiting, "1.9", std::nullopt, std::nullopt, std::nullopt}, true, false,
         "Brisel Tools in Windows update WinFsp for the Brisel drive as soon as Windows is online."},
        {"waiting, online", {State::waiting, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false, "Shared folders need an internet connection once. Brisel"},
        {"waiting, host-only", {State::waiting, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, true, "Shared folders need an internet connection once, and Host-only"},
        {"waiting, offline", {State::waiting, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, false, "Shared folders need an internet connection once. Turn on"},
        {"restart", {State::restart, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false, "Restart Windows to finish installing WinFsp for the Brisel drive."},
        {"installer", {State::failed, std::nullopt, Problem::installer, std::nullopt, "code 1603"}, true, false,
         "Brisel Tools in Windows couldn't install WinFsp for the Brisel drive: code 1603. They try again at "},
        {"other without detail", {State::failed, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false,
         "Brisel Tools in Windows couldn't set up WinFsp for the Brisel drive: other. They try again at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = c.drive.footerText(c.networkOn, c.hostOnly, now);
        if (!c.starts) {
            EXPECT_EQ(text, std::nullopt);
            continue;
        }
        ASSERT_TRUE(text);
        EXPECT_EQ(text->rfind(*c.starts, 0), 0u) << *text;
    }
    SharedFoldersDrive download{State::failed, "1.9", Problem::download, std::nullopt, std::nullopt};
    auto text = *download.footerText(true, false, now);
    EXPECT_NE(text.find(", and as soon as Windows' network changes."), std::string::npos);
    EXPECT_NE(text.find("winfsp.dev"), std::string::npos);
    EXPECT_TRUE(text.ends_with("The drive works meanwhile, with an older WinFsp."));

    auto entry = download.reportEntry(true, false, true, now);
    EXPECT_EQ(entry["state"], "failed");
    EXPECT_EQ(entry["winFsp"], "1.9");
    EXPECT_EQ(entry["problem"], "download");
    EXPECT_EQ(entry["nextTry"], formatISO8601(now));  // a past or missing next try is now
    EXPECT_NE(entry["next"]->find("brisel_send_files"), std::string::npos);
    EXPECT_EQ(SharedFoldersDrive{}.reportEntry(true, false, false, now).size(), 2u);
}


TEST(SignInResults, WordsAndOrder) {
    const TouchIDSignInResult all[] = {TouchIDSignInResult::signedIn, TouchIDSignInResult::refused,
                                       TouchIDSignInResult::failed, TouchIDSignInResult::cancelled,
                                       TouchIDSignInResult::gone};
    const char* words[] = {"signedIn", "refused", "failed", "cancelled", "gone"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(size_t(all[i]), i);
        EXPECT_EQ(rawValue(all[i]), words[i]);
        EXPECT_EQ(touchIDSignInResult(words[i]), all[i]);
    }
    EXPECT_EQ(touchIDSignInResult("SignedIn"), std::nullopt);

    EXPECT_EQ(AccountCheckResult::read("uncheckable", "Brisel Tools are too old."),
              AccountCheckResult::uncheckable("Brisel Tools are too old."));
    EXPECT_EQ(AccountCheckResult::read("differs", std::nullopt)->word(), "differs");
    EXPECT_EQ(AccountCheckResult::read("fine", std::nullopt), std::nullopt);
    EXPECT_EQ(AutoSignInResult::failed("Only Windows VMs sign in by themselves this way.").word(), "failed");
    EXPECT_EQ(AutoSignInResult::done().word(), "done");
}

TEST(MachineConfigDisk, FileNameByGuestAndAgentOS) {
    MachineConfig config;
    config.guest = GuestOS::windows;
    EXPECT_EQ(config.diskFileName(), "disk.qcow2");
    config.guest = GuestOS::linux;
    EXPECT_EQ(config.diskFileName(), "disk.asif");
    config.guest = GuestOS::macOS;
    EXPECT_EQ(config.diskFileName(), "disk.asif");
    config.agentOS = AgentOSSetup{};
    EXPECT_EQ(config.diskFileName(), "disk.img");
}

}  // namespace
}  // namespace brisel
