// The machine window's content view over a fake session, offscreen and on a virtual clock.
#include "machine/app/GlassBanner.h"
#include "machine/app/MachineContentView.h"
#include "machine/app/MachineStateOverlay.h"
#include "machine/app/SetupCoverView.h"
#include "machine/app/TransferBarView.h"
#include "machine/app/tests/FakeWindowSession.h"

#include "platform/dispatch/VirtualClock.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace brisel {
namespace {

using namespace std::chrono_literals;

class ContentViewTest : public ::testing::Test {
protected:
    ContentViewTest() {
        view = std::make_unique<MachineContentView>(session);
        view->show();
    }
    ~ContentViewTest() override { view->stopObserving(); }
    void pass(dispatch::Duration duration = 300ms) {
        QApplication::processEvents();
        clock->advance(duration);
        QApplication::processEvents();
    }
    int count(const char* className) {
        int found = 0;
        for (QObject* child : view->children()) found += QString(child->metaObject()->className()) == className;
        return found;
    }
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::shared_ptr<testing::FakeWindowSession> session = std::make_shared<testing::FakeWindowSession>();
    std::unique_ptr<MachineContentView> view;
    int machineA = 0;
    int machineB = 0;
};

TEST_F(ContentViewTest, StoppedScreenWhileNoMachineThenTheLiveScreen) {
    EXPECT_NE(view->stopped(), nullptr);
    EXPECT_EQ(view->screen(), nullptr);
    EXPECT_EQ(view->stopped()->geometry(), view->rect());
    session->machineValue.set(&machineA);
    pass();
    EXPECT_EQ(view->stopped(), nullptr);
    ASSERT_NE(view->screen(), nullptr);
    EXPECT_EQ(session->screenViewsMade, 1);
    EXPECT_FALSE(session->calls.empty());  // the screen's input observation ran
    QWidget* first = view->screen();
    session->statusValue.set(MachineStatus::running);  // the same machine: the same screen view
    pass();
    EXPECT_EQ(view->screen(), first);
    session->machineValue.set(&machineB);  // a restart: a new screen view
    pass();
    EXPECT_EQ(session->screenViewsMade, 2);
    session->machineValue.set(nullptr);
    pass();
    EXPECT_EQ(view->screen(), nullptr);
    EXPECT_NE(view->stopped(), nullptr);
}

TEST_F(ContentViewTest, APausedMachineShowsTheStateOverlayAndItsPlayResumes) {
    session->machineValue.set(&machineA);
    session->statusValue.set(MachineStatus::running);
    pass();
    EXPECT_FALSE(view->stateOverlay()->isVisible());
    session->statusValue.set(MachineStatus::paused);
    pass();
    EXPECT_TRUE(view->stateOverlay()->isVisible());
    view->stateOverlay()->play();
    pass();
    EXPECT_EQ(session->calls.back(), "resume");
    session->statusValue.set(MachineStatus::running);
    pass();
    EXPECT_FALSE(view->stateOverlay()->isVisible());
}

TEST_F(ContentViewTest, TheCoverComesWithTheMaskAndGoesAfterItsFade) {
    session->machineValue.set(&machineA);
    session->statusValue.set(MachineStatus::running);
    session->maskValue.set(SetupMask{"Installing Windows", 0.42, "Windows"});
    pass();
    ASSERT_NE(view->cover(), nullptr);
    EXPECT_TRUE(view->cover()->isVisible());
    EXPECT_EQ(view->cover()->geometry(), view->rect());
    EXPECT_TRUE(view->wantsTransparentTitleBar());
    view->cover()->confirmLetMeSee();
    view->cover()->popover()->okButton()->click();
    EXPECT_EQ(session->calls.back(), "liftSetupMask");
    session->needsHelpValue.set(true);
    pass();
    EXPECT_TRUE(view->helpBanner()->isVisible());
    view->helpBanner()->onClose();
    EXPECT_EQ(session->calls.back(), "dismissSetupHelp");
    session->maskValue.set(std::nullopt);
    pass(1s);
    EXPECT_EQ(view->cover(), nullptr);
    EXPECT_EQ(count("brisel::SetupCoverView"), 0);
}

TEST_F(ContentViewTest, ClosingTheAppsBannerHidesThatNoticeOnly) {
    session->machineValue.set(&machineA);
    session->appsValue.set(std::string("Windows apps can't run on the Mac now."));
    pass();
    EXPECT_TRUE(view->appsBanner()->isVisible());
    view->appsBanner()->onClose();
    pass();
    EXPECT_FALSE(view->appsBanner()->isVisible());
    session->appsValue.set(std::string("Sign in to Windows to run its apps on the Mac."));
    pass();
    EXPECT_TRUE(view->appsBanner()->isVisible());
}

TEST_F(ContentViewTest, TransferBarAndRecoveryBannerPlacement) {
    session->machineValue.set(&machineA);
    session->transferValue.set(FileTransfer{"Copying to Windows", 0.5});
    session->recoveryValue.set(std::string("Windows is restarting its display driver."));
    pass();
    EXPECT_TRUE(view->transferBar()->isVisible());
    EXPECT_EQ(view->transferBar()->geometry().bottom() + 1, view->height() - 72);
    EXPECT_EQ(view->recoveryBanner()->y(), 64);
    EXPECT_TRUE(view->recoveryBanner()->isVisible());
    view->transferBar()->onCancel();
    EXPECT_EQ(session->calls.back(), "cancelTransfer");
    session->transferValue.set(std::nullopt);
    session->recoveryValue.set(std::nullopt);
    pass();
    EXPECT_FALSE(view->transferBar()->isVisible());
    EXPECT_FALSE(view->recoveryBanner()->isVisible());
}

}  // namespace
}  // namespace brisel
