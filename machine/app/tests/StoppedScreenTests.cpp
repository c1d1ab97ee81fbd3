// The stopped screen and its overlay, offscreen.
#include "machine/app/MachineStateOverlay.h"
#include "machine/app/PlayButton.h"
#include "machine/app/tests/FakeWindowSession.h"

#include "platform/dispatch/Queue.h"
#include "shared/views/TruncatingLabel.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace brisel {
namespace {

void pumpEvents() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

class StoppedScreenTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeWindowSession> session = std::make_shared<testing::FakeWindowSession>();
    std::unique_ptr<StoppedScreenView> view;
    void make() {
        view = std::make_unique<StoppedScreenView>(session);
        view->resize(1024, 800);
        view->show();
    }
    MachineStateOverlayView& overlay() { return *view->overlay(); }
};

TEST_F(StoppedScreenTest, StartOrResumeAndRestartOnlyForAFailedRestore) {
    make();
    EXPECT_EQ(overlay().playButton()->toolTip(), "Start");
    EXPECT_FALSE(overlay().restartButton()->isVisibleTo(&overlay()));
    overlay().play();
    pumpEvents();
    EXPECT_EQ(session->calls, std::vector<std::string>{"start"});

    session->statusValue.set(MachineStatus::suspended);
    session->canRestartValue.set(true);
    pumpEvents();
    EXPECT_EQ(overlay().playButton()->toolTip(), "Resume");
    EXPECT_TRUE(overlay().restartButton()->isVisibleTo(&overlay()));
    overlay().restartButton()->click();
    pumpEvents();
    EXPECT_EQ(session->calls.back(), "startFresh");

    session->statusValue.set(MachineStatus::stopped);  // a stopped machine never offers it
    pumpEvents();
    EXPECT_FALSE(overlay().restartButton()->isVisibleTo(&overlay()));
}

TEST_F(StoppedScreenTest, BusyMachinesIgnoreClicksAndShowTheirProgress) {
    session->statusValue.set(MachineStatus::suspended);
    session->canRestartValue.set(true);
    session->progressValue.set(0.42);
    make();
    session->statusValue.set(MachineStatus::starting);
    pumpEvents();
    EXPECT_FALSE(overlay().playButton()->isVisibleTo(&overlay()));
    EXPECT_FALSE(overlay().restartButton()->isVisibleTo(&overlay()));
    EXPECT_EQ(overlay().statusLabel()->text().toStdString(), progressText(title(MachineStatus::starting), 0.42, std::nullopt));
    overlay().play();
    overlay().restartPressed();
    pumpEvents();
    EXPECT_TRUE(session->calls.empty());
}

TEST_F(StoppedScreenTest, NoMessageTakesNoRowAndLongNamesAreCut) {
    make();
    int statusBottom = overlay().statusLabel()->geometry().bottom();
    session->errorValue.set(std::string("The virtual machine couldn't be started: the disk is gone."));
    pumpEvents();
    EXPECT_TRUE(overlay().messageLabel()->isVisibleTo(&overlay()));
    EXPECT_LT(overlay().statusLabel()->geometry().bottom(), statusBottom);  // the stack grew by a row
    session->nameValue.set(std::string(400, 'W'));
    pumpEvents();
    EXPECT_LE(overlay().nameLabel()->geometry().right(), 1024 - 32);
    EXPECT_GE(overlay().nameLabel()->x(), 32);
    EXPECT_TRUE(static_cast<TruncatingLabel*>(overlay().nameLabel())->shownText().endsWith(QChar(0x2026)));
}

TEST_F(StoppedScreenTest, TheSavedPictureShowsUnderTheOverlay) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));
    session->statusValue.set(MachineStatus::suspended);
    session->imageValue.set(picture);
    make();
    EXPECT_EQ(view->image().cacheKey(), picture.cacheKey());
    QImage rendered(view->size(), QImage::Format_ARGB32);
    rendered.fill(Qt::transparent);
    view->render(&rendered);
    // A corner of the picture, darkened by the overlay's black at 80 %: red stays the strongest.
    QColor shown = rendered.pixelColor(100, 400);
    EXPECT_NEAR(shown.red(), 40, 8);
    EXPECT_LT(shown.green(), 15);
    QColor bar = rendered.pixelColor(2, 2);  // the black bar above the fitted picture
    EXPECT_LT(bar.red(), 5);
}

}  // namespace
}  // namespace brisel
