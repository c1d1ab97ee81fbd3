#include "app/shell/LogFilesInFinder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / "log-files" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        logs = root / "Logs";
        LogFilesInFinder::openFolder = [this](const fs::path& folder) { opened.push_back(folder); };
        LogFilesInFinder::alert = [this](const std::string& message, const std::string&) { alerts.push_back(message); };
    }
    void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    fs::path root, logs;
    std::vector<fs::path> opened;
    std::vector<std::string> alerts;
};

TEST_F(LogFilesTest, OnlyExistingLogsOfTheNamedMachinesAreShown) {
    touch(logs / "Work-Mac.log");
    touch(logs / "Work-Mac.old.log");
    touch(logs / "Other.log");
    touch(root / "Containers" / "engine.log");
    auto files = LogFilesInFinder::existingLogs({"Work/Mac", "Missing"}, {root / "Containers" / "engine.log", root / "none.log"}, logs);
    EXPECT_EQ(files, (std::vector<fs::path>{logs / "Work-Mac.log", logs / "Work-Mac.old.log", root / "Containers" / "engine.log"}));
    LogFilesInFinder::reveal({"Work/Mac"}, {root / "Containers" / "engine.log"}, logs);
    EXPECT_EQ(opened, (std::vector<fs::path>{logs, root / "Containers"}));
}

TEST_F(LogFilesTest, WithoutLogsTheFolderIsMadeAndOpened) {
    LogFilesInFinder::reveal({"Nobody"}, {}, logs);
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(opened, (std::vector<fs::path>{logs}));
    // A Hub script whose folder doesn't exist: the Hub folder, made.
    opened.clear();
    LogFilesInFinder::revealHubLogs(logs, "0A1B2C3D-0000-0000-0000-000000000000");
    EXPECT_EQ(opened, (std::vector<fs::path>{logs / "Hub"}));
    EXPECT_TRUE(fs::is_directory(logs / "Hub"));
}

TEST_F(LogFilesTest, CrashReportsOrTheAlert) {
    fs::path reports = root / "DiagnosticReports";
    touch(reports / "Other-1.ips");
    touch(reports / "Brisel-2026.txt");
    LogFilesInFinder::revealCrashReports(reports);
    EXPECT_EQ(alerts, (std::vector<std::string>{"There are no crash reports"}));
    touch(reports / "Brisel-2026-12-18-050000-42.ips");
    LogFilesInFinder::revealCrashReports(reports);
    EXPECT_EQ(opened, (std::vector<fs::path>{reports}));
}

}  // namespace
}  // namespace brisel
