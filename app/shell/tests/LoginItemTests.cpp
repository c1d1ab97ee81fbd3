#include "app/shell/LoginItem.h"

#include "app/library/Machine.h"
#include "app/library/MachineProcess.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/loginitems/AutostartService.h"

#include <signal.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using Status = loginitems::AutostartService::Status;

class LoginItemTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        autostart = folder() / "autostart";
        auto service = std::make_unique<loginitems::AutostartService>("com.dravik.Brisel.desktop", "/usr/bin/Brisel",
                                                                      std::vector<std::string>{"--launched-at-login"},
                                                                      autostart);
        entry = service->entryPath();
        item = std::make_unique<LoginItem>(std::move(service));
        item->setRelaunchOnLogin = [this](bool relaunch) { relaunches.push_back(relaunch); };
    }
    std::shared_ptr<Machine> machine(const std::string& name, bool startsAtLogin, GuestOS guest = GuestOS::linux) {
        MachineConfig c = config(name, 0, guest);
        c.startsAtLogin = startsAtLogin;
        c.isProvisioned = true;
        return std::make_shared<Machine>(makeBundle(c), c);
    }
    bool registered() { return defaults::mainAppDefaults().boolean("BriselLoginItemRegistered") == true; }
    std::unique_ptr<LoginItem> item;
    fs::path autostart, entry;
    std::vector<bool> relaunches;
};

TEST_F(LoginItemTest, TheEntryFollowsStartsAtLoginAndRemote) {
    auto plain = machine("Plain", false);
    // Nothing wants it and we never registered: a foreign entry of the same name stays.
    fs::create_directories(autostart);
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n";
    item->update({plain});
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_FALSE(registered());
    fs::remove(entry);

    item->setRemoteWanted(true);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(registered());
    EXPECT_EQ(relaunches, std::vector<bool>{false});
    item->setRemoteWanted(false);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(registered());
    EXPECT_EQ(relaunches, (std::vector<bool>{false, true}));

    auto marked = machine("Marked", true);
    item->update({plain, marked});
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(item->problem(), std::nullopt);
    EXPECT_FALSE(item->needsApproval());

    // A folder that can't be written makes a problem, cleared by the next update that succeeds.
    fs::remove(entry);
    fs::remove_all(autostart);
    std::ofstream(autostart) << "not a folder";
    item->update({marked});
    ASSERT_TRUE(item->problem().has_value());
    EXPECT_NE(log.back().find("Login item: "), std::string::npos);
    fs::remove(autostart);
    item->update({marked});
    EXPECT_EQ(item->problem(), std::nullopt);
}

TEST_F(LoginItemTest, ASwitchedOffEntryNeedsApproval) {
    auto marked = machine("Marked", true);
    item->update({marked});
    std::ofstream(entry, std::ios::app) << "X-GNOME-Autostart-enabled=false\n";
    // The user's switch-off in the desktop's startup settings stands and waits for approval.
    item->update({marked});
    EXPECT_TRUE(item->needsApproval());
    EXPECT_EQ(item->problem(), std::nullopt);
    loginitems::AutostartService probe("com.dravik.Brisel.desktop", "/usr/bin/Brisel", {}, autostart);
    EXPECT_EQ(probe.status(), Status::requiresApproval);
    // The user allows it again.
    probe.unregisterService();
    probe.registerService();
    item->update({marked});
    EXPECT_FALSE(item->needsApproval());
}

TEST_F(LoginItemTest, BackgroundHidesWindowsAgainAfterHalfASecond) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    int hides = 0;
    std::vector<bool> policies;
    item->hideVisibleWindows = [&] { ++hides; };
    item->setActivationPolicy = [&](bool accessory) { policies.push_back(accessory); };
    item->enterBackground();
    EXPECT_EQ(hides, 1);
    clock->advance(std::chrono::milliseconds(500));
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(hides, 2);
    item->restoreActivationPolicy();
    item->restoreActivationPolicy();
    EXPECT_EQ(policies, (std::vector<bool>{true, false}));

    item->enterBackground();
    item->restoreActivationPolicy();  // a window shown on purpose within the half second stays
    clock->advance(std::chrono::milliseconds(500));
    for (int i = 0; i < 20; ++i) dispatch::drainMain();
    EXPECT_EQ(hides, 3);
}

TEST_F(LoginItemTest, MarkedMachinesStartOnceWithinTheMacOSLimit) {
    fs::path record = folder() / "launches.txt";
    fs::path program = folder() / "BriselMachine";
    std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\nexec sleep 30\n";
    fs::permissions(program, fs::perms::owner_all);
    setMachineProgramPath(program);

    MachineStore store(paths);
    auto m1 = machine("M1", true, GuestOS::macOS);
    auto m2 = machine("M2", true, GuestOS::macOS);
    auto m3 = machine("M3", true, GuestOS::macOS);
    auto linux = machine("L", true);
    auto running = machine("R", true);
    running->setStatus(MachineStatus::running);
    MachineConfig installing = config("I");
    installing.startsAtLogin = true;
    installing.isProvisioned = true;
    installing.installation = MachineInstallation{};  // isInstalled absent
    auto notInstalled = std::make_shared<Machine>(makeBundle(installing), installing);
    store.add({m1, m2, m3, linux, running, notInstalled});

    item->startMachinesAtLogin(store);
    item->startMachinesAtLogin(store);  // a second ask starts nothing more
    for (int i = 0; i < 200; ++i) dispatch::drainMain();
    EXPECT_EQ(m1->status(), MachineStatus::starting);
    EXPECT_EQ(m2->status(), MachineStatus::starting);
    EXPECT_EQ(m3->status(), MachineStatus::stopped);
    EXPECT_EQ(m3->lastError(), "\u201CM3\u201D didn't start at login: macOS runs two macOS VMs at a time on one Mac.");
    EXPECT_EQ(linux->status(), MachineStatus::starting);
    EXPECT_EQ(notInstalled->status(), MachineStatus::stopped);
    EXPECT_EQ(notInstalled->lastError(), std::nullopt);
    for (const auto& m : {m1, m2, linux}) {
        ASSERT_TRUE(m->process);
        m->process->signal(SIGKILL);
        m->process->reap();
    }
    setMachineProgramPath({});
    // Every launch was in the background.
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) EXPECT_NE(line.find("--in-background"), std::string::npos) << line;
}

}  // namespace
}  // namespace brisel
