#include "machine/app/SessionChoice.h"

#include "foundation/tests/TestSupport.h"
#include "machine/app/tests/FakeVMSession.h"
#include "shared/link/tests/LinkTestSupport.h"
#include "shared/model/DecodingError.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/MachineReport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

namespace brisel {
namespace {

namespace fs = std::filesystem;

SessionMakers recordingMakers() {
    auto maker = [](const char* kind) {
        return [kind](const fs::path&, BaseImage) -> std::shared_ptr<VMSession> { return std::make_shared<testing::FakeVMSession>(kind); };
    };
    return {maker("windows"), maker("machine"), maker("agentOS")};
}

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void writeBase(const fs::path& folder, GuestOS guest) {
    BaseManifest manifest;
    manifest.guest = guest;
    manifest.build = "1";
    manifest.version = "1";
    manifest.write(folder);
}

enum class Config { none, garbage, plain, agentOS };

void writeConfig(const fs::path& folder, Config kind, GuestOS guest = GuestOS::linux) {
    if (kind == Config::none) return;
    if (kind == Config::garbage) return writeText(folder / "config.json", "{ not json");
    MachineConfig config;
    config.name = "Box";
    config.guest = guest;
    if (kind == Config::agentOS) config.agentOS = AgentOSSetup{};
    MachineConfigFile::write(folder, config);
}

TEST(SessionChoice, TheBaseAndTheConfigurationChooseTheKind) {
    const struct {
        const char* name;
        GuestOS guest;
        Config config;
        const char* kind;
    } cases[] = {
        {"Windows, no configuration", GuestOS::windows, Config::none, "windows"},
        {"Windows, unreadable configuration", GuestOS::windows, Config::garbage, "windows"},
        {"Windows with an Agent OS set-up still", GuestOS::windows, Config::agentOS, "windows"},
        {"Linux, unreadable configuration", GuestOS::linux, Config::garbage, "machine"},
        {"Linux", GuestOS::linux, Config::plain, "machine"},
        {"macOS", GuestOS::macOS, Config::plain, "machine"},
        {"Agent OS", GuestOS::linux, Config::agentOS, "agentOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryFolder machine;
        testing::TemporaryFolder base;
        writeBase(base.path(), c.guest);
        writeConfig(machine.path(), c.config);
        auto session = makeSession(machine.path(), base.path(), recordingMakers());
        EXPECT_EQ(static_cast<testing::FakeVMSession&>(*session).kind, c.kind);
    }
}

TEST(SessionChoice, AMissingBaseIsTheFileErrorAndABadOneSaysSo) {
    testing::TemporaryFolder machine;
    testing::TemporaryFolder base;
    try {
        makeSession(machine.path(), base.path(), recordingMakers());
        ADD_FAILURE() << "made a session without base.json";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    for (const char* text : {"not json", "{\"guest\": \"beos\"}", "[]"}) {
        SCOPED_TRACE(text);
        writeText(base.path() / "base.json", text);
        try {
            makeSession(machine.path(), base.path(), recordingMakers());
            ADD_FAILURE() << "made a session";
        } catch (const BriselError& error) {
            EXPECT_EQ(error.kind(), BriselError::Kind::machineBaseMissing);
            EXPECT_EQ(std::string(error.what()),
                      "This VM's folder has no base.json, which says what system it runs, so it can't start.");
        }
    }
}

TEST(SessionChoice, AMakersFailureIsPassedOn) {
    testing::TemporaryFolder machine;
    testing::TemporaryFolder base;
    writeBase(base.path(), GuestOS::macOS);
    try {
        makeSession(machine.path(), base.path());
        ADD_FAILURE() << "made a session of a kind this build lacks";
    } catch (const BriselError& error) {
        EXPECT_EQ(error.kind(), BriselError::Kind::message);
    }
}

TEST(StartFailure, TheReportSaysSuspendedExactlyWhenASavedSessionWaits) {
    const struct {
        const char* name;
        GuestOS guest;
        const char* saved;
        MachineStatus status;
    } cases[] = {
        {"Windows, saved", GuestOS::windows, "Suspended Session", MachineStatus::suspended},
        {"Windows, none", GuestOS::windows, nullptr, MachineStatus::stopped},
        {"Windows, the other kind's file", GuestOS::windows, "state.vzvmsave", MachineStatus::stopped},
        {"Linux, saved", GuestOS::linux, "state.vzvmsave", MachineStatus::suspended},
        {"Linux, the Windows file", GuestOS::linux, "Suspended Session", MachineStatus::stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LinkCenter link;
        std::optional<MachineReport> report;
        auto reports = MachineLink::observeReports([&](const MachineReport& posted) { report = posted; });
        testing::TemporaryFolder machine;
        writeConfig(machine.path(), Config::plain, c.guest);
        if (c.saved) fs::create_directories(machine.path() / c.saved);
        ::testing::internal::CaptureStderr();
        reportStartFailure(std::runtime_error("the disk is gone"), machine.path());
        std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, "The VM in " + machine.path().string() + " can't start: the disk is gone\n");
        ASSERT_TRUE(testing::pumpMainUntil([&] { return report.has_value(); }));
        EXPECT_EQ(report->id, MachineConfigFile::read(machine.path()).id);
        EXPECT_EQ(report->status, c.status);
        EXPECT_EQ(report->processID, getpid());
        EXPECT_EQ(report->lastActive, MachineReport::distantPast());
        EXPECT_EQ(report->lastError, "The virtual machine couldn't be started: the disk is gone");
        EXPECT_FALSE(report->canRestart || report->quitting || report->progress);
    }
}

TEST(StartFailure, WithoutAConfigurationItOnlyLogs) {
    testing::LinkCenter link;
    int reports = 0;
    auto observer = MachineLink::observeReports([&](const MachineReport&) { ++reports; });
    testing::TemporaryFolder machine;
    ::testing::internal::CaptureStderr();
    reportStartFailure(std::runtime_error("no"), machine.path());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("can't start: no"), std::string::npos);
    testing::pumpMainFor(std::chrono::milliseconds(200));
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace brisel
