#include "platform/loginitems/AutostartService.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace loginitems {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::path(::testing::TempDir()) / "autostart-tests" / name;
    fs::remove_all(folder);
    return folder;
}

std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AutostartService, RegistersUnregistersAndSeesTheUsersSwitchOff) {
    fs::path folder = freshFolder("cycle");
    AutostartService service("com.dravik.Brisel.desktop", "/opt/Brisel.app/Contents/MacOS/Brisel",
                             {"--launched-at-login"}, folder);
    EXPECT_EQ(service.status(), AutostartService::Status::notRegistered);
    service.unregisterService();  // nothing there: no error
    service.registerService();
    EXPECT_EQ(service.status(), AutostartService::Status::enabled);
    EXPECT_NE(read(service.entryPath()).find("Exec=/opt/Brisel.app/Contents/MacOS/Brisel --launched-at-login\n"),
              std::string::npos);
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(off);
        std::ofstream(service.entryPath(), std::ios::app) << off << "\n";
        EXPECT_EQ(service.status(), AutostartService::Status::requiresApproval);
        service.registerService();  // the user's choice stands
        EXPECT_EQ(service.status(), AutostartService::Status::requiresApproval);
        service.unregisterService();
        service.registerService();
        EXPECT_EQ(service.status(), AutostartService::Status::enabled);
    }
    service.unregisterService();
    EXPECT_FALSE(fs::exists(service.entryPath()));
}

TEST(AutostartService, EntriesPassTheDesktopsValidator) {
    const char* programs[] = {"/usr/bin/Brisel", "/home/a b/Brisel's \"app\"/$HOME/100%/back\\slash/Brisel"};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        fs::path folder = freshFolder("validate");
        AutostartService service("com.dravik.Brisel.desktop", program, {"--launched-at-login"}, folder);
        service.registerService();
        std::string command = "desktop-file-validate '" + service.entryPath().string() + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_TRUE(pipe);
        std::string output;
        char buffer[512];
        while (size_t n = ::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << output;
        EXPECT_EQ(output, "");
    }
}

TEST(AutostartService, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    const struct {
        const char* argument;
        const char* exec;
    } cases[] = {
        {"plain", "plain"},
        {"with space", "\"with space\""},
        {"a\"b", "\"a\\\"b\""},
        {"$HOME", "\"\\$HOME\""},
        {"50%", "50%%"},
        {"back\\slash", "\"back\\\\slash\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(execArgument(c.argument), c.exec);
    }
    EXPECT_EQ(desktopEntryString("a\\b\nc"), "a\\\\b\\nc");
}

TEST(AutostartService, WriteErrorsAreThrown) {
    fs::path folder = freshFolder("blocked");
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder should be";
    AutostartService service("com.dravik.Brisel.desktop", "/usr/bin/Brisel", {}, folder);
    EXPECT_THROW(service.registerService(), std::system_error);
}

}  // namespace
}  // namespace loginitems
