#include "app/library/Machine.h"
#include "app/library/MachineLinkPort.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineSettings.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"

#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <sys/stat.h>
#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

class MachineEditsTest : public LibraryFixture {
protected:
};

TEST_F(MachineEditsTest, SettingsReachTheConfigurationByTheirRules) {
    const struct {
        const char* name;
        GuestOS guest;
        bool provisioned;
    } cases[] = {{"mac", GuestOS::macOS, false}, {"linux", GuestOS::linux, true}, {"windows", GuestOS::windows, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig saved = config(c.name, 0, c.guest);
        saved.isProvisioned = c.provisioned;
        saved.account.name = "anna";
        Machine machine(makeBundle(saved), saved);
        MachineSettings settings(saved);
        settings.memoryMB = 4096;
        settings.diskLimitGB = 64;
        settings.frameRateLimit = FrameRateLimit::sixty;
        settings.renderScale = RenderScale::half;
        settings.signsInAutomatically = true;
        settings.account.name = "bob";
        settings.name = "  Renamed \n";
        machine.applySettings(settings);
        MachineConfig file = MachineConfigFile::read(machine.folder());
        EXPECT_EQ(file, machine.config());
        EXPECT_EQ(file.name, "Renamed");
        EXPECT_EQ(file.memorySize, 4294967296ull);
        EXPECT_EQ(file.diskLimit, 64000000000);
        EXPECT_EQ(file.frameRateLimit, c.guest == GuestOS::macOS ? FrameRateLimit::off : FrameRateLimit::sixty);
        EXPECT_EQ(file.renderScale, c.guest == GuestOS::windows ? RenderScale::half : RenderScale::full);
        EXPECT_EQ(file.signsInAutomatically, c.guest == GuestOS::windows);
        EXPECT_EQ(file.account.name, c.provisioned ? "anna" : "bob");
    }
    EXPECT_TRUE(port->posts.empty());  // no process attached
}

TEST_F(MachineEditsTest, UnchangedSettingsWriteNothingAndAFailedSaveRestores) {
    MachineConfig saved = config("Same");
    saved.direct3D12 = false;  // a Linux machine's settings read it as off
    fs::path bundle = makeBundle(saved);
    Machine machine(bundle, saved);
    machine.process = MachineProcess::open(::getpid());
    struct stat before {};
    ::stat((bundle / "config.json").c_str(), &before);
    machine.applySettings(MachineSettings(saved));
    struct stat after {};
    ::stat((bundle / "config.json").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(port->posts.empty());

    MachineSettings edited(saved);
    edited.cpuCount = 3;
    machine.applySettings(edited);
    EXPECT_EQ(port->commands(), std::vector<std::string>{"reloadSettings"});

    // A config.json that can't be replaced (a folder with something in it, which stops root too).
    fs::remove(bundle / "config.json");
    fs::create_directories(bundle / "config.json" / "inside");
    edited.cpuCount = 4;
    EXPECT_ANY_THROW(machine.applySettings(edited));
    EXPECT_EQ(machine.config().cpuCount, 3);
    EXPECT_EQ(port->posts.size(), 1u);
}

TEST_F(MachineEditsTest, AgentStartCommandsKeepTheirSpacesOrVanish) {
    MachineConfig saved = config("Agent");
    saved.agentOS = AgentOSSetup{true, "old", {{"image", "\"agentos\""}}};
    Machine machine(makeBundle(saved), saved);
    MachineSettings settings(saved);
    settings.agentStartCommand = "   ";
    settings.agentInternet = false;
    machine.applySettings(settings);
    ASSERT_TRUE(machine.config().agentOS);
    EXPECT_EQ(machine.config().agentOS->startCommand, std::nullopt);
    EXPECT_FALSE(machine.config().agentOS->internet);
    EXPECT_EQ(machine.config().agentOS->otherFields.at("image"), "\"agentos\"");
    settings.agentStartCommand = " run it ";
    machine.applySettings(settings);
    EXPECT_EQ(machine.config().agentOS->startCommand, " run it ");
}

TEST_F(MachineEditsTest, TheFolderFollowsTheNameWithoutReplacingAnything) {
    MachineConfig other = config("a-b-c");
    makeBundle(other);
    MachineConfig saved = config("Ubuntu");
    Machine machine(makeBundle(saved), saved);
    MachineConfig renamed = saved;
    renamed.name = " a/b:c ";
    machine.setConfig(renamed);
    machine.rename();
    EXPECT_EQ(machine.folder(), paths.virtualMachines() / "a-b-c 2.brisel");
    EXPECT_TRUE(fs::exists(paths.virtualMachines() / "a-b-c.brisel" / "config.json"));
    machine.rename();  // already named so
    EXPECT_EQ(machine.folder(), paths.virtualMachines() / "a-b-c 2.brisel");

    renamed.name = "ubuntu";
    machine.setConfig(renamed);
    machine.setStatus(MachineStatus::running);
    machine.rename();  // a running machine keeps its folder
    EXPECT_EQ(machine.folder(), paths.virtualMachines() / "a-b-c 2.brisel");
    machine.setStatus(MachineStatus::suspended);
    machine.rename();
    EXPECT_EQ(machine.folder(), paths.virtualMachines() / "ubuntu.brisel");

    renamed.name = "   ";
    machine.setConfig(renamed);
    machine.rename();
    EXPECT_EQ(machine.folder(), paths.virtualMachines() / "ubuntu.brisel");
}

TEST_F(MachineEditsTest, RevealRestartAndDrop) {
    MachineConfig saved = config("T");
    saved.isTerminalOnly = true;
    saved.isProvisioned = true;
    Machine machine(makeBundle(saved), saved);
    machine.reveal(true);
    machine.drop({"/tmp/a"}, false);
    EXPECT_TRUE(port->posts.empty());  // no process, no drops

    machine.process = MachineProcess::open(::getpid());
    int tabs = 0;
    machine.showTerminalTab = [&] {
        ++tabs;
        return true;
    };
    machine.setStatus(MachineStatus::paused);
    machine.reveal(false);
    machine.reveal(true);
    EXPECT_EQ(tabs, 2);
    EXPECT_EQ(port->commands(), std::vector<std::string>{"resume"});

    machine.showTerminalTab = {};
    port->posts.clear();
    machine.setCanDrop(true);
    machine.drop({}, true);
    machine.drop({"/tmp/a \"b\"", "/tmp/c"}, true);
    EXPECT_EQ(port->commands(), (std::vector<std::string>{"drop [\"/tmp/a \\\"b\\\"\",\"/tmp/c\"]", "show"}));

    port->posts.clear();
    machine.setStatus(MachineStatus::running);
    dispatch::spawn(dispatch::main(), machine.restart(true));
    for (int i = 0; i < 100 && port->posts.empty(); ++i) dispatch::drainMain();
    ASSERT_EQ(port->posts.size(), 1u);
    EXPECT_EQ(port->posts[0].command, "restart");
    EXPECT_EQ(port->posts[0].argument, "--by-agent");
    EXPECT_TRUE(port->posts[0].request.has_value());
}

TEST_F(MachineEditsTest, MoveProblems) {
    MachineConfig saved = config("M");
    Machine machine(makeBundle(saved), saved);
    EXPECT_EQ(machine.moveProblem(), std::nullopt);
    machine.setStatus(MachineStatus::suspended);
    EXPECT_EQ(machine.moveProblem(), "Shut \u201CM\u201D down to move it.");
    machine.setStatus(MachineStatus::stopped);
    machine.process = MachineProcess::open(::getpid());
    EXPECT_EQ(machine.moveProblem(), "Close \u201CM\u201D's window to move it.");
}

class SaveSettingsTest : public MachineEditsTest {};

TEST_F(SaveSettingsTest, LoginItemAndPasswordCheckFollowTheirSettings) {
    MachineConfig a = config("A");
    a.account.name = "anna";
    MachineConfig w = config("W", 1, GuestOS::windows);
    MachineStore store(paths);
    makeBundle(a);
    makeBundle(w);
    store.load();
    ASSERT_EQ(store.machines().size(), 2u);
    int loginUpdates = 0, checks = 0;
    store.neighbours.updateLoginItem = [&](const auto&) { ++loginUpdates; };
    store.neighbours.checkAccount = [&](Machine&) { ++checks; };
    Machine& machine = *store.machine(a.id);
    MachineSettings settings(machine.config());
    settings.name = "B";
    EXPECT_EQ(store.saveSettings(settings, machine), SettingsProblems{});
    EXPECT_EQ(machine.config().name, "B");
    EXPECT_EQ(loginUpdates + checks, 0);
    settings.startsAtLogin = true;
    store.saveSettings(settings, machine);
    EXPECT_EQ(loginUpdates, 1);
    Machine& windows = *store.machine(w.id);
    MachineSettings ws(windows.config());
    ws.signsInAutomatically = true;
    ws.name = " ";
    SettingsProblems problems = store.saveSettings(ws, windows);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(problems.name, "Enter a name for the virtual machine.");
    EXPECT_EQ(windows.config().name, "W");
}

TEST_F(SaveSettingsTest, AgentOSLimitsAndMachinesWithoutABase) {
    const struct {
        int64_t limit;
        bool grows;
        InclusiveRange disk;
    } cases[] = {{30000000000, false, {30, 30}}, {30000000000, true, {30, 1000}}, {10000000000, false, {20, 20}}};
    for (const auto& c : cases) {
        MachineConfig saved = config("Agent" + std::to_string(c.limit) + (c.grows ? "g" : ""));
        saved.diskLimit = c.limit;
        saved.agentOS = AgentOSSetup{};
        if (c.grows) saved.agentOS->otherFields["growsDisk"] = "true";
        Machine machine(makeBundle(saved), saved);
        auto limits = machine.limits();
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->diskGB, c.disk);
    }
    MachineConfig plain = config("NoBase");
    fs::path bundle = makeBundle(plain);
    fs::remove(bundle / "base.json");
    EXPECT_EQ(Machine(bundle, plain).limits(), std::nullopt);
}

}  // namespace
}  // namespace brisel
