#include "app/library/Machine.h"
#include "app/library/MachineStore.h"
#include "app/shell/LibraryWindowController.h"
#include "app/shell/MachineListModel.h"
#include "app/shell/MainMenu.h"

#include "shared/model/KeptPasswords.h"
#include "foundation/AtomicFile.h"
#include "platform/defaults/Defaults.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <cstdlib>

namespace brisel {
namespace {

namespace fs = std::filesystem;

QApplication& application() {
    static int argc = 1;
    static char name[] = "app_shell_tests";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class NoPasswords final : public KeptPasswords::Store {
public:
    void write(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) override {}
    std::optional<std::string> read(const std::string&, const std::string&) override { return std::nullopt; }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = fs::path(::testing::TempDir()) / "shell-window" / info->name();
        fs::remove_all(m_folder);
        fs::create_directories(m_folder / "defaults");
        defaults::setFolder(m_folder / "defaults");
        KeptPasswords::setStore(std::make_shared<NoPasswords>());
        paths = LibraryPaths{m_folder / "root"};
        paths.createFolders();
    }
    void TearDown() override {
        KeptPasswords::setStore(nullptr);
        defaults::setFolder({});
    }
    std::shared_ptr<Machine> machine(const std::string& name) {
        MachineConfig c;
        c.id = UUID::random();
        c.name = name;
        c.guest = GuestOS::linux;
        fs::path bundle = paths.virtualMachines() / (name + ".brisel");
        fs::create_directories(bundle);
        writeFileAtomically(bundle / "config.json", c.encode());
        return std::make_shared<Machine>(bundle, c);
    }
    LibraryPaths paths;
    fs::path m_folder;
};

TEST_F(WindowTest, TheListFollowsTheStore) {
    MachineStore store(paths);
    MachineListModel model(store);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto a = machine("Alpha"), b = machine("Beta");
    store.add({a, b});
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1), Qt::DisplayRole).toString(), "Beta");
    int changed = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& top, const QModelIndex&) {
        changed += top.row() == 0;
    });
    a->setStatus(MachineStatus::running);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(model.data(model.index(0), Qt::ToolTipRole).toString(), "Running");
    store.reorder(a->id(), b->id());
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "Beta");
    store.remove({b});
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.machine(model.index(0)), a);
}

TEST_F(WindowTest, OpeningARowStartsItsMachine) {
    MachineStore store(paths);
    auto a = machine("Alpha");
    store.add({a});
    LibraryWindowController window(store, [] {});
    std::vector<std::shared_ptr<Machine>> opened;
    window.openMachine = [&](std::shared_ptr<Machine> m) { opened.push_back(m); };
    window.showWindow();
    window.select(*a);
    EXPECT_EQ(window.selectedMachine(), a);
    emit window.listView().activated(window.listView().currentIndex());
    EXPECT_EQ(opened, std::vector<std::shared_ptr<Machine>>{a});
    QImage image = window.grab().toImage();
    EXPECT_FALSE(image.isNull());
    window.perform("showHubTab:");
    EXPECT_EQ(window.section(), LibraryWindowController::Section::hub);
    EXPECT_EQ(window.selectedMachine(), nullptr);
    EXPECT_EQ(defaults::mainAppDefaults().string("BriselLibraryTab"), "hub");
    window.resize(700, 500);
    window.close();
    EXPECT_TRUE(window.isClosed());
    EXPECT_TRUE(defaults::mainAppDefaults().data(LibraryWindowController::frameKey));
    // A new window comes back with the section and the frame it had.
    LibraryWindowController again(store, [] {});
    EXPECT_EQ(again.section(), LibraryWindowController::Section::hub);
    EXPECT_EQ(again.size(), QSize(700, 500));
}

class PlainWindow final : public QMainWindow, public MenuResponder {
public:
    bool handles(const std::string& action) const override { return action == "copy:"; }
    void perform(const std::string&) override {}
};

TEST_F(WindowTest, EachWindowsMenuBarShowsWhatItsControllerHandles) {
    MachineStore store(paths);
    MainMenu menu;
    bool quit = false;
    menu.targets["terminate:"] = [&] { quit = true; };
    LibraryWindowController library(store, [] {});
    PlainWindow plain;
    menu.install(&library, &library);
    menu.install(&plain, &plain);
    std::string libraryText = MainMenu::describe(library.menuBar());
    std::string plainText = MainMenu::describe(plain.menuBar());
    EXPECT_NE(libraryText.find("View > Virtual Machines\tCtrl+1\n"), std::string::npos) << libraryText;
    EXPECT_NE(libraryText.find("Edit > Copy\tCtrl+C (off)\n"), std::string::npos);
    EXPECT_NE(libraryText.find("Brisel > Quit Brisel\tCtrl+Q\n"), std::string::npos);
    EXPECT_NE(libraryText.find("Brisel > About Brisel (off)\n"), std::string::npos);
    EXPECT_EQ(libraryText.find("Split Right"), std::string::npos);  // terminal items stay hidden
    EXPECT_EQ(libraryText.find("Services"), std::string::npos);
    EXPECT_EQ(plainText.find("Virtual Machines"), std::string::npos);
    EXPECT_NE(plainText.find("Edit > Copy\tCtrl+C\n"), std::string::npos) << plainText;
    EXPECT_NE(plainText.find("File > Close\tCtrl+W (off)\n"), std::string::npos);
    EXPECT_NE(plainText.find("Help > Show Logs in the File Manager (off)\n"), std::string::npos);
    for (QAction* top : library.menuBar()->actions()) {
        for (QAction* action : top->menu()->actions()) {
            if (action->text() == "Containers") action->trigger();
            if (action->text() == "Quit Brisel") action->trigger();
        }
    }
    EXPECT_EQ(library.section(), LibraryWindowController::Section::containers);
    EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace brisel
