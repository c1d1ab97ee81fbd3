#include "app/shell/AppModel.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "platform/dispatch/MainLoop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brisel {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using Tab = AppModel::LibraryTab;

class AppModelTest : public LibraryFixture {
protected:
    defaults::Store& settings() { return defaults::mainAppDefaults(); }
};

TEST_F(AppModelTest, SectionAndSidebarsAreKept) {
    const struct {
        const char* stored;
        Tab tab;
    } cases[] = {{"settings", Tab::machines}, {"hub", Tab::hub}, {"containers", Tab::containers}};
    for (const auto& c : cases) {
        settings().set("BriselLibraryTab", std::string(c.stored));
        EXPECT_EQ(AppModel(paths).libraryTab(), c.tab) << c.stored;
    }
    settings().set("BriselCollapsedSidebars", std::string(R"(["remote","foo","remote"])"));
    AppModel model(paths);
    EXPECT_EQ(model.collapsedSidebars(), std::set<Tab>{Tab::remote});
    model.setCollapsedSidebars({Tab::remote, Tab::hub});
    EXPECT_EQ(settings().string("BriselCollapsedSidebars"), R"(["hub","remote"])");

    int heard = 0;
    auto token = model.observe([&](AppModel::Property) { ++heard; });
    settings().remove("BriselLibraryTab");
    model.setLibraryTab(model.libraryTab());  // the same tab: nobody hears it, the setting is written
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(settings().string("BriselLibraryTab"), AppModel::rawValue(model.libraryTab()));
}

TEST_F(AppModelTest, SettingsRequests) {
    AppModel model(paths);
    UUID machine = UUID::random();
    model.requestMachineSettings(machine, std::string("Hardware"));
    EXPECT_TRUE(model.requestedSettingsPane().empty());
    EXPECT_EQ(model.settingsRequest(), machine);
    model.requestMachineSettings(machine, std::string("hardware"));
    EXPECT_EQ(model.requestedSettingsPane().at(machine), "hardware");
}

TEST_F(AppModelTest, OpenedFoldersAreAddedOnceReadyAndFailuresDontStopThePass) {
    AppModel model(paths);
    fs::path elsewhere = folder() / "Elsewhere";
    fs::path first = makeBundle(config("First"), elsewhere);
    fs::path broken = elsewhere / "Broken.brisel";
    fs::create_directories(broken);
    MachineConfig thirdConfig = config("Third", 1);
    thirdConfig.macAddress = "52:54:00:00:00:03";
    fs::path third = makeBundle(thirdConfig, elsewhere);
    // Dated back, as bundles that finished copying long ago.
    for (const fs::path& bundle : {first, broken, third}) {
        timespec old[2];
        ::clock_gettime(CLOCK_REALTIME, &old[0]);
        old[0].tv_sec -= 3600;
        old[1] = old[0];
        for (const auto& entry : fs::recursive_directory_iterator(bundle))
            ::utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
        ::utimensat(AT_FDCWD, bundle.c_str(), old, 0);
    }
    model.foldersToAdd = {first, broken, third, folder() / "Moved.BRISELVM"};
    model.addPendingFolders();  // still launching: nothing happens
    EXPECT_FALSE(model.isAddingMachines);
    model.machines().load();
    model.setPhase(AppModel::Phase::ready);
    model.addPendingFolders();
    for (int i = 0; i < 2000 && model.isAddingMachines; ++i)
        if (!dispatch::drainMain()) ::usleep(200);
    EXPECT_FALSE(model.isAddingMachines);
    EXPECT_EQ(model.machines().machines().size(), 2u);
    EXPECT_EQ(model.addedMachine(), thirdConfig.id);
    // The transfer file (extension in capitals) went to the transfers, which can't open it yet.
    EXPECT_EQ(model.additionError(), "Brisel can't open transfer files yet.");
}

}  // namespace
}  // namespace brisel
