#include "app/shell/CrashReportSetup.h"

#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

TEST(CrashReportSetup, TurnedOffStartsNothingAndEarlierReportsAreSymbolicatedOnce) {
    fs::path root = fs::path(::testing::TempDir()) / "crash-setup";
    fs::remove_all(root);
    fs::create_directories(root / "defaults");
    defaults::setFolder(root / "defaults");
    fs::path folder = root / "DiagnosticReports";
    fs::create_directories(folder);
    std::ofstream(folder / "Brisel-2026-01-01-000000-1.ips") << "Brisel crash report\nframes:\n  0 0x10\nmaps:\n";
    std::ofstream(folder / "Other.ips") << "not ours";

    defaults::mainAppDefaults().set("BriselCrashReportsDisabled", true);
    EXPECT_FALSE(startCrashReports(defaults::mainAppDefaults(), folder));
    std::ifstream before(folder / "Brisel-2026-01-01-000000-1.ips");
    std::stringstream text;
    text << before.rdbuf();
    EXPECT_EQ(text.str().find("symbolicated"), std::string::npos);

    symbolicateReports(folder);
    symbolicateReports(folder);
    std::ifstream after(folder / "Brisel-2026-01-01-000000-1.ips");
    std::stringstream again;
    again << after.rdbuf();
    std::string report = again.str();
    EXPECT_EQ(report.find("symbolicated: yes"), report.rfind("symbolicated: yes"));
    EXPECT_NE(report.find("symbolicated: yes"), std::string::npos);
    std::ifstream other(folder / "Other.ips");
    std::stringstream untouched;
    untouched << other.rdbuf();
    EXPECT_EQ(untouched.str(), "not ours");
    defaults::setFolder({});
}

}  // namespace
}  // namespace brisel
