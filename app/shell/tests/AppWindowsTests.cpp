#include "app/shell/AppWindows.h"
#include "app/installs/MachineImports.h"

#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/library/tests/LibraryFixture.h"
#include "app/shell/AppModel.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdlib>

namespace brisel {
namespace {

using testing::LibraryFixture;

void ensureApplication() {
    if (QApplication::instance()) return;
    static int argc = 1;
    static char name[] = "app_shell_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    new QApplication(argc, argv);
}

class AppWindowsTest : public LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        ensureApplication();
        makeBundle(config("One"));
        model = std::make_unique<AppModel>(paths);
        model->machines().load();
        machine = model->machines().machines().at(0);
    }
    void TearDown() override {
        windows.reset();
        model.reset();
        LibraryFixture::TearDown();
    }
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppWindows> windows;
    std::shared_ptr<Machine> machine;
};

TEST_F(AppWindowsTest, ARequestWaitsForTheLibraryAndOpensOneWindow) {
    windows = std::make_unique<AppWindows>(*model);
    EXPECT_EQ(AppWindows::shared(), windows.get());
    model->requestMachineSettings(machine->id(), std::string("snapshots"));
    EXPECT_EQ(windows->machineSettingsCount(), 0u);  // still launching
    model->setPhase(AppModel::Phase::ready);
    ASSERT_NE(windows->machineSettings(machine->id()), nullptr);
    EXPECT_EQ(model->settingsRequest(), std::nullopt);
    EXPECT_EQ(model->requestedSettingsPane().at(machine->id()), "snapshots");
    model->requestMachineSettings(machine->id(), std::nullopt);
    EXPECT_EQ(windows->machineSettingsCount(), 1u);  // brought forward, not made again

    // A request for a machine the library doesn't hold is dropped.
    model->requestMachineSettings(UUID::random(), std::nullopt);
    EXPECT_EQ(model->settingsRequest(), std::nullopt);
    EXPECT_EQ(windows->machineSettingsCount(), 1u);
}

TEST_F(AppWindowsTest, SettingsWindowsKeepTheirFrames) {
    model->setPhase(AppModel::Phase::ready);
    windows = std::make_unique<AppWindows>(*model);
    windows->openMachineSettings(*machine);
    QMainWindow* first = windows->machineSettings(machine->id());
    first->setGeometry(120, 140, 700, 500);
    QApplication::processEvents();
    EXPECT_TRUE(defaults::mainAppDefaults().data(AppWindows::machineSettingsFrameKey).has_value());
    first->close();
    QApplication::processEvents();
    EXPECT_EQ(windows->machineSettingsCount(), 0u);
    windows->openMachineSettings(*machine);
    QMainWindow* second = windows->machineSettings(machine->id());
    EXPECT_EQ(second->size(), QSize(700, 500));

    windows->openSettings(std::string("about"));
    EXPECT_EQ(model->requestedAppSettingsPane(), "about");
    QMainWindow* settings = windows->appSettings();
    ASSERT_NE(settings, nullptr);
    windows->openSettings();
    EXPECT_EQ(windows->appSettings(), settings);
    settings->close();
    QApplication::processEvents();
    EXPECT_EQ(windows->appSettings(), nullptr);

    // Over its disk limit, a machine's settings open at the hardware pane.
    machine->setIsOverDiskLimit(true);
    windows->openMachineSettings(*machine);
    EXPECT_EQ(model->requestedSettingsPane().at(machine->id()), "hardware");
}

TEST_F(AppWindowsTest, AnImportFromParallelsBecomesThePendingImportEvenWhenItFails) {
    windows = std::make_unique<AppWindows>(*model);
    int told = 0;
    auto token = model->observe([&](AppModel::Property property) { told += property == AppModel::Property::machineImport; });
    const std::filesystem::path missing = folder() / "Gone.pvm";
    model->importParallelsMachine(missing, *windows);
    ASSERT_TRUE(model->machineImport());
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(model->machineImport()->result));
    EXPECT_FALSE(model->machineImport()->location);
    model->importParallelsMachine(missing, *windows);
    EXPECT_EQ(told, 2) << "import requests are not compared";
}

}  // namespace
}  // namespace brisel
