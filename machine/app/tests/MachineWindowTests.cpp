// The machine window offscreen: full-screen memory, pause before close and Mac shortcuts.
#include "machine/app/MachineWindow.h"
#include "machine/app/SessionConveniences.h"
#include "machine/app/tests/FakeVMSession.h"
#include "machine/app/tests/FakeWindowSession.h"

#include "foundation/tests/TestSupport.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/VirtualClock.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;

class ScreenStandIn : public QWidget, public TakesMacShortcuts {
public:
    ScreenStandIn() { setFocusPolicy(Qt::StrongFocus); }
    std::vector<int> keys;
    int passedOn = 0;
    bool takesShortcut(const QKeyEvent& event) override { return event.key() != Qt::Key_Q; }
    void shortcutPassedOn() override { ++passedOn; }

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class MachineWindowTest : public ::testing::Test {
protected:
    MachineWindowTest() {
        window = std::make_unique<MachineWindow>(machine, windowSession, session, store,
                                                 MachineWindow::Hooks{[this] { ++closes; }, [this] { ++terminations; }});
    }
    void pass(dispatch::Duration duration) {
        QApplication::processEvents();
        clock->advance(duration);
        QApplication::processEvents();
    }
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    testing::TemporaryFolder folder;
    defaults::Store store{folder.path(), "com.dravik.Brisel"};
    UUID machine = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    std::shared_ptr<testing::FakeWindowSession> windowSession = std::make_shared<testing::FakeWindowSession>();
    std::shared_ptr<testing::FakeVMSession> session = std::make_shared<testing::FakeVMSession>();
    std::unique_ptr<MachineWindow> window;
    int closes = 0;
    int terminations = 0;
};

TEST_F(MachineWindowTest, BuiltAtItsSizeWithTheMachinesName) {
    EXPECT_EQ(window->size(), QSize(1440, 900));
    EXPECT_EQ(window->minimumSize(), QSize(640, 400));
    EXPECT_EQ(window->windowTitle(), "Work PC");
    EXPECT_EQ(window->fullScreenDefaultsKey(), "Brisel.E621E1F8-C36C-495A-93FC-0C247A3E6E5F.fullScreen");
}

TEST_F(MachineWindowTest, AWindowClosedInFullScreenComesBackInFullScreen) {
    window->show();
    window->handle()->toggleFullScreen();
    EXPECT_TRUE(window->isFullScreen());
    session->currentStatus = MachineStatus::stopped;
    window->close();
    EXPECT_EQ(store.boolean(*window->fullScreenDefaultsKey()), true);
    EXPECT_EQ(closes, 1);
    window->showNormal();
    EXPECT_FALSE(window->isFullScreen());
    window->restoreFullScreen();
    pass(1ms);
    EXPECT_TRUE(window->isFullScreen());
}

TEST_F(MachineWindowTest, ClosingARunningMachinePausesItThenClosesAndQuits) {
    window->show();
    session->currentStatus = MachineStatus::running;
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->close());  // refused while the pause is under way
    pass(100ms);
    EXPECT_EQ(session->calls, std::vector<std::string>{"pause"});
    pass(400ms);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(terminations, 1);
}

TEST_F(MachineWindowTest, ShortcutsTheScreenTakesNeverReachTheMenus) {
    auto* screen = new ScreenStandIn;  // where the live screen view sits
    screen->setParent(window.get());
    screen->setGeometry(0, 0, 200, 200);
    int menuCopies = 0;
    int menuQuits = 0;
    QMenu* edit = window->menuBar()->addMenu("Edit");
    QAction* copy = edit->addAction("Copy");
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    QObject::connect(copy, &QAction::triggered, [&] { ++menuCopies; });
    QAction* quit = edit->addAction("Quit");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, [&] { ++menuQuits; });
    window->show();
    window->activateWindow();
    screen->setFocus();
    QApplication::processEvents();
    QKeyEvent copyKey(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier, "c");
    QApplication::sendEvent(screen, &copyKey);
    EXPECT_TRUE(copyKey.isAccepted());
    QKeyEvent quitKey(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, "q");
    quitKey.ignore();
    QApplication::sendEvent(screen, &quitKey);
    EXPECT_FALSE(quitKey.isAccepted());
    EXPECT_EQ(screen->passedOn, 1);
}

}  // namespace
}  // namespace brisel
