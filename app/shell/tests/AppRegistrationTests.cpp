#include "app/shell/AppRegistration.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace brisel {
namespace {

namespace fs = std::filesystem;

TEST(AppRegistration, AValidEntryAndTheFileTypesWrittenOnlyWhenTheyChange) {
    fs::path root = fs::path(::testing::TempDir()) / "app-registration";
    fs::remove_all(root);
    AppRegistrationPlaces places{root / "applications", root / "mime" / "packages"};
    fs::path executable = "/opt/Brisel 1/Brisel.app/Contents/MacOS/Brisel";
    EXPECT_TRUE(registerApp(executable, places));
    EXPECT_FALSE(registerApp(executable, places));
    std::string command = "desktop-file-validate '" + (places.applications / "com.dravik.Brisel.desktop").string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_TRUE(fs::exists(places.mimePackages / "com.dravik.Brisel.xml"));
    EXPECT_TRUE(registerApp("/elsewhere/Brisel", places));  // a moved app rewrites its entry
}

}  // namespace
}  // namespace brisel
