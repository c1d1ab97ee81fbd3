#include "app/shell/AppDelegate.h"
#include "app/shell/Diagnostics.h"
#include "app/shell/DockApp.h"
#include "app/shell/EntryRules.h"
#include "app/shell/HandOff.h"
#include "app/shell/LibraryLock.h"

#include "foundation/tests/FuzzReplay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using Mode = EntryDecision::Mode;

TEST(Entry, TheFirstMatchingRuleDecides) {
    const struct { const char* name; std::vector<std::string> arguments; Mode mode; std::vector<std::string> rest; } cases[] = {
        {"link fifth", {"Brisel", "a", "b", "c", "--link", "x", "y"}, Mode::link, {"x", "y"}},
        {"link last", {"Brisel", "--link"}, Mode::link, {}},
        {"link in the program path's place", {"--link", "q"}, Mode::link, {"q"}},
        {"askpass", {"Brisel", "--askpass", "Password:"}, Mode::askpass, {"Password:"}},
        {"link proxy", {"Brisel", "--link-proxy", "host", "22"}, Mode::linkProxy, {"host", "22"}},
        {"askpass later", {"Brisel", "run", "--askpass"}, Mode::commandLineRefusal, {}},
        {"link proxy later, flag first", {"Brisel", "-x", "--link-proxy"}, Mode::app, {}},
        {"help", {"Brisel", "help"}, Mode::commandLineRefusal, {}},
        {"library root", {"Brisel", "-BriselLibraryRoot"}, Mode::app, {}},
        {"terminal tab", {"Brisel", "--terminal-tab", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, Mode::app, {}},
        {"nothing", {"Brisel"}, Mode::app, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EntryDecision decision = decideEntry(c.arguments);
        EXPECT_EQ(decision.mode, c.mode);
        EXPECT_EQ(decision.arguments, c.rest);
    }
}

TEST(Entry, MessagesNameTheMachineProgramAndEndInOneLineFeed) {
    std::string hint = commandLineHint("/opt/Brisel.app");
    const std::string program = "\"/opt/Brisel.app/Contents/Helpers/BriselMachine.app/Contents/MacOS/BriselMachine\"";
    EXPECT_EQ(hint, "Brisel's executable isn't its command line, and Brisel is opened from the file manager or the "
                    "application menu. Run commands with " + program + " --cli, for example: " + program + " --cli help\n");
    std::string display = noDisplayMessage();
    EXPECT_EQ(display.find('\n'), display.size() - 1);
    EXPECT_EQ(appBundleFolder("/opt/Brisel.app/Contents/MacOS/Brisel"), fs::path("/opt/Brisel.app"));
    EXPECT_EQ(appBundleFolder("/build/bin/Brisel"), fs::path("/build/bin"));
}

TEST(Entry, TheDisplayCheckConnectsToTheServer) {
    EXPECT_TRUE(windowServerReachable({{"QT_QPA_PLATFORM", "offscreen"}}));
    EXPECT_FALSE(windowServerReachable({}));
    EXPECT_FALSE(windowServerReachable({{"DISPLAY", ":987"}}));
    EXPECT_FALSE(windowServerReachable({{"DISPLAY", "garbage"}}));
    // A Wayland compositor is a socket in the runtime folder that accepts connections.
    fs::path runtime = fs::path(::testing::TempDir()) / "wayland-runtime";
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    std::map<std::string, std::string> environment = {{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", runtime.string()}};
    EXPECT_FALSE(windowServerReachable(environment));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (runtime / "wayland-9").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(windowServerReachable(environment));
    ::close(fd);
}

TEST(Entry, LaunchOptions) {
    LaunchOptions options = parseLaunchOptions({"Brisel", "-BriselLibraryRoot", "/r", "--open", "/a.brisel", "/b.briselvm",
                                                "--launched-at-login"});
    EXPECT_EQ(options.openPaths, (std::vector<std::string>{"/a.brisel", "/b.briselvm"}));
    EXPECT_TRUE(options.launchedAtLogin);
    EXPECT_FALSE(parseLaunchOptions({"Brisel"}).launchedAtLogin);
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    LaunchOptions settings = parseLaunchOptions({"Brisel", "--open-settings", id, "hardware"});
    ASSERT_TRUE(settings.settingsMachine);
    EXPECT_EQ(settings.settingsMachine->string(), id);
    EXPECT_EQ(settings.settingsPane, "hardware");
    EXPECT_FALSE(parseLaunchOptions({"Brisel", "--open-settings", id, "--launched-at-login"}).settingsPane);
    EXPECT_FALSE(parseLaunchOptions({"Brisel", "--open-settings", "not-an-id"}).settingsMachine);
}

TEST(LibraryLock, OneHolderPerRootAndTheKernelNamesIt) {
    fs::path root = fs::path(::testing::TempDir()) / "lock-root" / "nested";
    fs::remove_all(root.parent_path());
    ASSERT_TRUE(acquireLibraryLock(root, {3, std::chrono::milliseconds(1), {}}));
    EXPECT_TRUE(fs::is_directory(root));
    int asked = 0;
    EXPECT_FALSE(acquireLibraryLock(root, {3, std::chrono::milliseconds(1), [&] { ++asked; return false; }}));
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(acquireLibraryLock(root, {30, std::chrono::milliseconds(1), [&] { ++asked; return true; }}));
    EXPECT_EQ(asked, 4);  // the holder took over at once
    EXPECT_EQ(lockHolders(root), std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(lockHolders(root.parent_path()).empty());
    // A folder that can't be opened starts without a lock.
    fs::path file = root.parent_path() / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_TRUE(acquireLibraryLock(file, {1, std::chrono::milliseconds(1), {}}));
}

TEST(LibraryLock, ReadsTheKernelsTable) {
    const char* table =
        "1: FLOCK  ADVISORY  WRITE 4711 fe:01:1234 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 4712 fe:01:1234 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 99 fe:01:1234 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 77 fe:01:1235 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 78 08:01:1234 0 EOF\n"
        "5: FLOCK ADVISORY WRITE x zz:01:1\n"
        "6: FLOCK  ADVISORY  WRITE 4713 fe:01:1234 0 EOF";
    EXPECT_EQ(lockHolders(table, makedev(0xfe, 1), 1234), (std::vector<pid_t>{4711, 4713}));
}

TEST(HandOff, ChoosesTheLockHolderFirst) {
    std::vector<RunningInstance> running = {{10, fs::path("/other/Brisel.app")}, {20, fs::path("/mine/Brisel.app")}, {30, std::nullopt}};
    const struct { const char* name; std::vector<pid_t> holders; std::vector<RunningInstance> running; std::optional<pid_t> chosen; } cases[] = {
        {"holder of this library", {30}, running, 30},
        {"holder not listed as an app", {40}, running, 40},
        {"no holder: own bundle", {}, running, 20},
        {"no holder, no own bundle", {}, {{10, fs::path("/other/Brisel.app")}}, 10},
        {"nobody", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = chooseInstance(c.holders, c.running, fs::path("/mine/Brisel.app"));
        EXPECT_EQ(chosen ? std::optional<pid_t>(chosen->pid) : std::nullopt, c.chosen);
    }
    EXPECT_EQ(alreadyOpenMessage(4711), "Brisel is already open (process 4711) with this library, so this copy quits.\n");
    EXPECT_EQ(alreadyOpenMessage(std::nullopt), "Brisel is already open with this library, so this copy quits.\n");
}

TEST(Shell, SavedFuzzInputs) {
    testing::replayFuzzInputs(BRISEL_SHELL_FUZZ_INPUTS,
                              {{"proc-locks", fuzzProcLocks},
                               {"redaction", Diagnostics::fuzzRedaction},
                               {"dock-app-info", DockApp::fuzzInfoPlist}});
}

}  // namespace
}  // namespace brisel
